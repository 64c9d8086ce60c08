// Programs inherit their parent's terminal here: nothing to attach.

#include "platform/forms/Console.h"

namespace nivellum {

void UseParentConsole() {}

}  // namespace nivellum
