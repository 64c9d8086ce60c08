// nivellum.com, the console twin: cmd and PowerShell pick it before
// nivellum.exe, wait for it and take its exit code. The options run here; a
// plain window run goes to the GUI program.

#include <string>

#include "app/PlainRun.h"
#include "app/ThisProgramWin32.h"
#include "platform/SysUtils.h"
#include "platform/Win32Text.h"
#include "platform/forms/Console.h"
#include "platform/forms/Win32Api.h"

namespace nivellum {

namespace {

constexpr int kExitFailure = 1;

// A stream that leads to a file or a pipe is handed on, so that the window's
// warnings still reach it; a console is not, since the window must not
// depend on one.
HANDLE HandedOn(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
  const DWORD type = GetFileType(handle);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) return nullptr;
  HANDLE inheritable = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &inheritable, 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return nullptr;
  return inheritable;
}

}  // namespace

int RunPlainWindow(const std::function<int()>&) {
  // Opened from Explorer or a shortcut, Windows gave this console program a
  // console of its own, which nobody reads: it goes before the window comes,
  // rather than stand empty behind it. A prompt's console is shared and stays.
  DWORD attached[2];
  if (GetConsoleProcessList(attached, 2) == 1) FreeConsole();
  std::wstring program = ThisProgramPath();
  const size_t dot = program.find_last_of(L'.');
  if (dot != std::wstring::npos && program.find_first_of(L"\\/", dot) == std::wstring::npos)
    program.erase(dot);
  program += L".exe";
  std::wstring commandLine = L"\"" + program + L"\"";

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = HandedOn(STD_OUTPUT_HANDLE);
  startup.hStdError = HandedOn(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &process);
  const DWORD error = GetLastError();
  if (startup.hStdOutput != nullptr) CloseHandle(startup.hStdOutput);
  if (startup.hStdError != nullptr) CloseHandle(startup.hStdError);
  if (!started) {
    WriteStd(TStdStream::Error, "nivellum: cannot start " + win32::Narrow(program) + ": " +
                                    SysErrorMessage(static_cast<int>(error)) + "\n");
    return kExitFailure;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = kExitFailure;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
}

}  // namespace nivellum
