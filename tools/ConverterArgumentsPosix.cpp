// The shell has expanded the patterns.

#include "platform/ProgramArguments.h"
#include "tools/ConverterArguments.h"

namespace nivellum::convert {

std::vector<std::string> ConverterArguments(int argc, char** argv) {
  return ProgramArguments(argc, argv);
}

}  // namespace nivellum::convert
