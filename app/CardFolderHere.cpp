// The card goes where the program was started: a desktop launcher names the
// folder itself (the home folder, by the desktop's own rules).

#include "app/CardFolder.h"

namespace nivellum {

std::string EnterCardFolder() { return {}; }

}  // namespace nivellum
