// Programs inherit their parent's terminal here, and their arguments come as
// the system gives them: nothing to do.

#include "platform/forms/Console.h"

namespace nivellum {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

void UseParentConsole() {}

}  // namespace nivellum
