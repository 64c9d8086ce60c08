#pragma once

namespace nivellum {

// Where a program without a console of its own (a Windows GUI program) has
// its standard output and error go to the console of the process that
// started it, when there is one and they are not redirected already. Does
// nothing where programs always inherit their parent's terminal.
void UseParentConsole();

}  // namespace nivellum
