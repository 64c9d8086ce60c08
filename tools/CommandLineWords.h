#pragma once

// The converter's command line as Windows hands it over: one string, which
// the program splits itself. Plain functions of strings, so that they are
// tested on every system; only Windows uses them.

#include <string>
#include <string_view>
#include <vector>

namespace nivellum::convert {

struct CommandWord {
  std::wstring text;
  // A '*' or '?' outside quotes: the word is a pattern to expand. A quoted
  // one is taken as typed.
  bool pattern = false;
};

// The words after the program's name, split by the C runtime's rules: blanks
// and tabs between words, double quotes group, 2n backslashes before a quote
// give n and the quote groups, 2n+1 give n and a literal quote, other
// backslashes stand as they are, and "" inside quotes is a literal quote.
std::vector<CommandWord> SplitCommandLine(std::wstring_view line);

// Whether name matches pattern, where '*' stands for any run of characters
// and '?' for any one, compared as given (the caller folds case). As on
// Windows, a pattern ending in ".*" also matches names without a dot.
bool MatchesPattern(std::wstring_view pattern, std::wstring_view name);

// Of names (a folder's, in the system's order), those that pattern matches
// once both are folded by fold, sorted by their folded forms, then as they
// are: the order of an NTFS folder, whatever order the system gave.
std::vector<std::wstring> MatchingNames(std::wstring_view pattern, std::vector<std::wstring> names,
                                        std::wstring (*fold)(std::wstring));

}  // namespace nivellum::convert
