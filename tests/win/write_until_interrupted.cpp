// Holds a temporary output open for writing, as the converter does, until a
// console control event ends the process:
//
//   write_until_interrupted.exe TARGET
//
// Prints "writing NAME" once the temporary file NAME holds part of its data
// and is still open, then waits on standard input, which the test never
// writes: only the event, or the end of the input (exit 1), ends the wait.

#include <windows.h>

#include <cstdio>

#include "platform/Classes.h"
#include "platform/TemporaryFile.h"

using namespace nivellum;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  TTemporaryFile::RemoveAllOnInterrupt();
  TTemporaryFile temporary(argv[1]);
  TFileStream stream(temporary.Path(), fmCreate);
  stream.WriteBuffer("part of a picture", 17);
  std::printf("writing %s\n", temporary.Path().c_str());
  std::fflush(stdout);
  char unused = 0;
  DWORD read = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &unused, 1, &read, nullptr) && read == 1) {
  }
  return 1;
}
