// Running Debian's Python (with Pillow) from a test: Linux only, so the
// helper's other parts also build for the Windows tests.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "PngTestSupport.h"

namespace pngtest {

std::string RunPython(const std::string& script, int& exitCode) {
  const std::string path = TempDir() + "/script.py";
  {
    std::ofstream out(path);
    out << script;
  }
  FILE* pipe = ::popen(("/usr/bin/python3 " + path + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string output;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return output;
}

}  // namespace pngtest
