// Starts a program as a console window's shell would, from a console of its
// own and without handing it any standard handles, then copies what the
// console shows into a file: whatever the program printed through the
// console it attached to.
//
//   console_parent.exe OUTPUT PROGRAM [ARGUMENT]
//   exit code: the program's, or 250 when this tool could not do its part

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kFailed = 250;

std::wstring Widen(const char* text) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), length);
  result.resize(static_cast<size_t>(length > 0 ? length - 1 : 0));
  return result;
}

std::string Narrow(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                      nullptr, nullptr);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return kFailed;
  // The report goes to a file named on the command line, opened before the
  // console changes.
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) return kFailed;
  FreeConsole();
  if (!AllocConsole()) {
    std::fprintf(out, "error=AllocConsole\n");
    std::fclose(out);
    return kFailed;
  }
  std::wstring command = L"\"" + Widen(argv[2]) + L"\"";
  for (int i = 3; i < argc; ++i) command += L" \"" + Widen(argv[i]) + L"\"";
  // No standard handles at all: the program must find the console itself.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = startup.hStdOutput = startup.hStdError = nullptr;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(out, "error=CreateProcess %lu\n", GetLastError());
    std::fclose(out);
    return kFailed;
  }
  WaitForSingleObject(process.hProcess, 60000);
  DWORD code = kFailed;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);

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
