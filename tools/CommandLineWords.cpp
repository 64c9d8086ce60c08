/*
 * Turns a raw command line into words and finds the names a wildcard word stands for.
 * SplitCommandLine walks the line once with a single index and flags words that hold an unquoted
 * wildcard. MatchingNames folds the pattern and the names, filters them through MatchesPattern and
 * sorts what is left. The calls share no state.
 */
#include "tools/CommandLineWords.h"

#include <algorithm>
#include <utility>

namespace nivellum::convert {

namespace {

bool IsBlank(wchar_t ch) { return ch == L' ' || ch == L'\t'; }

bool MatchesExactly(std::wstring_view pattern, std::wstring_view name) {
  // Greedy with one point to go back to: the last '*' seen.
  size_t p = 0, n = 0, starP = std::wstring_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::wstring_view::npos) {
      // The last star takes one more character and matching resumes just after it. With "*ab"
      // against "aab", 'b' fails on the second 'a', so the star takes the first 'a' and "ab" then
      // fits.
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<CommandWord> SplitCommandLine(std::wstring_view line) {
  size_t at = 0;
  // The program's name ends at the first blank, or is quoted whole; no
  // backslash rules apply to it.
  if (at < line.size() && line[at] == L'"') {
    // Without a closing quote the name takes the whole line, and no words follow.
    const size_t end = line.find(L'"', at + 1);
    at = end == std::wstring_view::npos ? line.size() : end + 1;
  }
  while (at < line.size() && !IsBlank(line[at])) ++at;

  std::vector<CommandWord> words;
  for (;;) {
    while (at < line.size() && IsBlank(line[at])) ++at;
    if (at == line.size()) return words;
    CommandWord word;
    bool quoted = false;
    while (at < line.size() && (quoted || !IsBlank(line[at]))) {
      // Backslashes are counted first, because their meaning depends on whether a quote follows
      // the run.
      size_t backslashes = 0;
      while (at < line.size() && line[at] == L'\\') {
        ++backslashes;
        ++at;
      }
      if (at < line.size() && line[at] == L'"') {
        word.text.append(backslashes / 2, L'\\');
        if (backslashes % 2 == 1) {
          word.text += L'"';
        } else if (quoted && at + 1 < line.size() && line[at + 1] == L'"') {
          word.text += L'"';
          // Steps over the first quote of the pair; the shared step below takes the second, and
          // quoting stays on.
          ++at;
        } else {
          quoted = !quoted;
        }
        ++at;
        continue;
      }
      word.text.append(backslashes, L'\\');
      // The loop condition must be checked again: the run may have reached the end of the line or
      // a blank that ends the word.
      if (backslashes > 0) continue;
      const wchar_t ch = line[at++];
      if (!quoted && (ch == L'*' || ch == L'?')) word.pattern = true;
      word.text += ch;
    }
    // A bare "" arrives here with empty text and still counts as a word.
    words.push_back(std::move(word));
  }
}

bool MatchesPattern(std::wstring_view pattern, std::wstring_view name) {
  if (MatchesExactly(pattern, name)) return true;
  // "*.*" is every name, "a.*" also "a", as cmd's dir has it.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == L".*" &&
      name.find(L'.') == std::wstring_view::npos)
    return MatchesExactly(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

std::vector<std::wstring> MatchingNames(std::wstring_view pattern, std::vector<std::wstring> names,
                                        std::wstring (*fold)(std::wstring)) {
  const std::wstring folded = fold(std::wstring(pattern));
  std::vector<std::pair<std::wstring, std::wstring>> found;
  for (std::wstring& name : names) {
    std::wstring key = fold(name);
    if (MatchesPattern(folded, key)) found.emplace_back(std::move(key), std::move(name));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::wstring> matching;
  for (auto& item : found) matching.push_back(std::move(item.second));
  return matching;
}

}  // namespace nivellum::convert
