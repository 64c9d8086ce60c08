#pragma once

#include <string>
#include <vector>

namespace nivellum::convert {

// A pattern on the command line that names no file.
struct UnmatchedPattern {
  std::string pattern;
};

// The converter's arguments as UTF-8. On Windows, where shells hand '*' and
// '?' over unexpanded, each unquoted pattern is replaced by the names it
// matches, sorted; one matching nothing throws UnmatchedPattern. Elsewhere
// the shell has expanded them already and the arguments stand as given.
std::vector<std::string> ConverterArguments(int argc, char** argv);

}  // namespace nivellum::convert
