#pragma once

#include <string>

namespace nivellum {

// Why path cannot be used as a directory to put files in: the system's
// message for a missing path or one that is not a directory, or empty when
// it is a directory. Whether files can be created in it shows only when they
// are.
std::string DirectoryProblem(const std::string& path);

}  // namespace nivellum
