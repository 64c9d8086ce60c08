#pragma once

#include <string>

namespace nivellum {

// The directory --export writes into, as a full path ending in the system's
// separator. Raises Exception with a one-line message naming directory when
// it is missing, is not a directory or cannot be written into (where the
// system can tell beforehand).
std::string ExportDirectory(const std::string& directory);

}  // namespace nivellum
