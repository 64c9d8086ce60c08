// Programs inherit their parent's terminal here, and text goes out as the
// bytes it is.

#include <cstdio>

#include "platform/forms/Console.h"

namespace nivellum {

namespace {

std::FILE* StreamOf(TStdStream stream) {
  return stream == TStdStream::Output ? stdout : stderr;
}

}  // namespace

void UseParentConsole() {}

bool StdStreamOpen(TStdStream) {
  return true;
}

bool WriteStd(TStdStream stream, const std::string& text) {
  std::FILE* file = StreamOf(stream);
  return std::fputs(text.c_str(), file) != EOF && std::fflush(file) == 0;
}

void ShowTextBox(const std::string&, const std::string& text, bool) {
  std::fputs(text.c_str(), stderr);
}

}  // namespace nivellum
