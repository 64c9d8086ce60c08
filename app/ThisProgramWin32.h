#pragma once

// Windows only: the running program's own file.

#include <string>

namespace nivellum {

// The full path of this process's .exe or .com, however long; empty when
// Windows does not say.
std::wstring ThisProgramPath();

}  // namespace nivellum
