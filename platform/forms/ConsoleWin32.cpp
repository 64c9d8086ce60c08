// A GUI program starts without a console; its options still answer in the
// console it was started from.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/Win32Text.h"
#include "platform/forms/Console.h"
#include "platform/forms/Win32Api.h"

namespace nivellum {

namespace {

// Whether the handle already leads somewhere (a file, a pipe, a console
// handed down), in which case it stays as it is.
bool Usable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points descriptor number, and the C stream on it, at the console. A stream
// that started without a handle has no descriptor to reopen (freopen refuses
// it on some runtimes), so the descriptor is set in place and the stream is
// given it.
void UseConsoleFor(FILE* stream, int number, DWORD which) {
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
  if (descriptor < 0) {
    CloseHandle(console);
    return;
  }
  std::fflush(stream);
  if (_dup2(descriptor, number) == 0) {
    if (_fileno(stream) != number) stream->_file = number;
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(number)));
  }
  _close(descriptor);
}

}  // namespace

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

void UseParentConsole() {
  const bool output = Usable(STD_OUTPUT_HANDLE);
  const bool error = Usable(STD_ERROR_HANDLE);
  if (output && error) return;
  // Access denied: the process has a console already (some systems hand a
  // GUI program its parent's); its streams still need pointing at it.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!output) UseConsoleFor(stdout, 1, STD_OUTPUT_HANDLE);
  if (!error) UseConsoleFor(stderr, 2, STD_ERROR_HANDLE);
}

}  // namespace nivellum
