// The wide command line split as the C runtime splits argv, so that quoting
// works the same, but without the trip through the ANSI code page.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/ProgramArguments.h"
#include "platform/Win32Text.h"

namespace nivellum {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    if (argc <= 0) return {};
    return std::vector<std::string>(argv + 1, argv + argc);
  }
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::Narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace nivellum
