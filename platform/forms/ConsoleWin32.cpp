// A GUI program starts without a console; its options still answer in the
// console it was started from.

#include <cstdio>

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

}  // namespace

void UseParentConsole() {
  const bool output = Usable(STD_OUTPUT_HANDLE);
  const bool error = Usable(STD_ERROR_HANDLE);
  if (output && error) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  // The C runtime set its streams up at start, without a console: point the
  // ones that had nowhere to go at the console now attached.
  FILE* stream = nullptr;
  if (!output && freopen_s(&stream, "CONOUT$", "w", stdout) == 0)
    setvbuf(stdout, nullptr, _IONBF, 0);
  if (!error && freopen_s(&stream, "CONOUT$", "w", stderr) == 0)
    setvbuf(stderr, nullptr, _IONBF, 0);
}

}  // namespace nivellum
