// Starts a program from a console of its own and copies what the console
// shows into a file.
//
//   console_parent.exe OUTPUT PROGRAM [ARGUMENT]
//       without handing the program any standard handles: whatever it prints
//       through the console it attached to
//   console_parent.exe OUTPUT --shell COMMAND_LINE
//       COMMAND_LINE as it stands (say, cmd /c "nivellum --version"), with the
//       console's handles, as a console window's shell starts a program
//   console_parent.exe OUTPUT --detached PROGRAM [ARGUMENT]
//       as Explorer or Win+R start a GUI program: no console and no standard
//       handles; OUTPUT gets only "exit=CODE"
//   console_parent.exe OUTPUT --new-console PROGRAM [ARGUMENT]
//       as Explorer opens a console program: Windows gives it a console of
//       its own; OUTPUT gets only "exit=CODE"
//   exit code: the program's, or 250 when this tool could not do its part

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 250;

std::string Narrow(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                      nullptr, nullptr);
  return result;
}

}  // namespace

int main() {
  // The wide command line: names outside the ANSI code page pass unharmed.
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return kFailed;
  // The report goes to a file named on the command line, opened before the
  // console changes.
  std::FILE* out = _wfopen(argv[1], L"wb");
  if (out == nullptr) return kFailed;
  const std::wstring mode = argv[2];
  const bool shell = mode == L"--shell";
  const bool newConsole = mode == L"--new-console";
  const bool detached = mode == L"--detached" || newConsole;
  const int first = shell || detached ? 3 : 2;
  if (argc <= first) return kFailed;
  FreeConsole();
  if (!detached && !AllocConsole()) {
    std::fprintf(out, "error=AllocConsole\n");
    std::fclose(out);
    return kFailed;
  }
  std::wstring command;
  if (shell) {
    command = argv[first];
  } else {
    command = L"\"" + std::wstring(argv[first]) + L"\"";
    for (int i = first + 1; i < argc; ++i) command += L" \"" + std::wstring(argv[i]) + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!shell) {
    // No standard handles at all: the program must find a console itself.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                      newConsole ? CREATE_NEW_CONSOLE : detached ? DETACHED_PROCESS : 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(out, "error=CreateProcess %lu\n", GetLastError());
    std::fclose(out);
    return kFailed;
  }
  // The caller's time limit ends a program that hangs.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = kFailed;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  if (detached) {
    std::fprintf(out, "exit=%lu\n", code);
    std::fclose(out);
    return static_cast<int>(code);
  }

  const HANDLE screen =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
    std::fprintf(out, "error=screen buffer\n");
    std::fclose(out);
    return kFailed;
  }
  // Each row of the buffer up to the cursor, trailing blanks dropped.
  const int width = info.dwSize.X;
  std::vector<wchar_t> row(static_cast<size_t>(width));
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(width), COORD{0, y}, &read);
    std::wstring line(row.data(), read);
    while (!line.empty() && (line.back() == L' ' || line.back() == L'\0')) line.pop_back();
    std::fprintf(out, "%s\n", Narrow(line).c_str());
  }
  std::fclose(out);
  return static_cast<int>(code);
}
