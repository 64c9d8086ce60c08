// The system hands the arguments over as the bytes they are.

#include "platform/ProgramArguments.h"

namespace nivellum {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  if (argc <= 0) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace nivellum
