#pragma once

#include <string>
#include <vector>

namespace nivellum {

// A program's arguments after its name, as UTF-8, the encoding of names
// inside the library. Windows hands main() its arguments in the ANSI code
// page, which cannot hold most names; they are taken from the wide command
// line there.
std::vector<std::string> ProgramArguments(int argc, char** argv);

}  // namespace nivellum
