#pragma once

#include <functional>

namespace nivellum {

// How a run without options opens the window: in this process, or, in the
// Windows console twin nivellum.com, by handing the run to the GUI program
// nivellum.exe beside it and waiting for it. The window then lives in a
// process of its own, with the same close paths and exit code, and a console
// closed under the prompt cannot end it before the card is written.
int RunPlainWindow(const std::function<int()>& inThisProcess);

}  // namespace nivellum
