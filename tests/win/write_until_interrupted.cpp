// Holds a temporary output open for writing, as the converter does, until a
// console control event ends the process:
//
//   write_until_interrupted.exe TARGET [close | break]
//
// Prints "writing NAME" once the temporary file NAME holds part of its data
// and is still open, then waits on standard input, which the test never
// writes: only the event, or the end of the input (exit 1), ends the wait.
// With close or break the event comes from here, the way the console
// delivers every event: a new thread at the system's CtrlRoutine with the
// event's number (closing the console window has no other way in under a
// test).

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/Classes.h"
#include "platform/TemporaryFile.h"

using namespace nivellum;

namespace {

bool DeliverConsoleEvent(DWORD event) {
  const HMODULE kernel = GetModuleHandleW(L"kernelbase.dll");
  if (kernel == nullptr) return false;
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "CtrlRoutine")));
  if (routine == nullptr) return false;
  const HANDLE thread = CreateThread(nullptr, 0, routine,
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(event)), 0,
                                     nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  DWORD event = 0;
  if (argc == 3) {
    if (std::strcmp(argv[2], "close") == 0)
      event = CTRL_CLOSE_EVENT;
    else if (std::strcmp(argv[2], "break") == 0)
      event = CTRL_BREAK_EVENT;
    else
      return 2;
  }
  TTemporaryFile::RemoveAllOnInterrupt();
  TTemporaryFile temporary(argv[1]);
  TFileStream stream(temporary.Path(), fmCreate);
  stream.WriteBuffer("part of a picture", 17);
  std::printf("writing %s\n", temporary.Path().c_str());
  std::fflush(stdout);
  if (argc == 3 && !DeliverConsoleEvent(event)) {
    std::printf("cannot deliver the event: error %lu\n", GetLastError());
    return 3;
  }
  char unused = 0;
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &unused, 1, &read, nullptr) && read == 1) {
  }
  return 1;
}
