#pragma once

#include <string>
#include <vector>

namespace nivellum {

// The program's arguments after its name, as UTF-8, the encoding of names
// inside the program. Windows hands main() its arguments in the ANSI code
// page; they are taken from the wide command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Where a program without a console of its own (a Windows GUI program) has
// its standard output and error go to the console of the process that
// started it, when there is one and they are not redirected already. Does
// nothing where programs always inherit their parent's terminal.
void UseParentConsole();

}  // namespace nivellum
