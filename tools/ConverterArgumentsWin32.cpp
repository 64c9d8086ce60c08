// Windows shells leave '*' and '?' to the program, and the quotes that tell
// a pattern from a name are gone from argv: the raw wide command line is
// split here, and each unquoted pattern is looked up with FindFirstFileExW.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/Win32Text.h"
#include "tools/CommandLineWords.h"
#include "tools/ConverterArguments.h"

namespace nivellum::convert {

namespace {

std::wstring Upper(std::wstring text) {
  if (!text.empty()) CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// The names pattern matches, each with the folder part as typed.
std::vector<std::wstring> Expand(const std::wstring& pattern) {
  const size_t cut = pattern.find_last_of(L"\\/:");
  const std::wstring folder = cut == std::wstring::npos ? std::wstring() : pattern.substr(0, cut + 1);
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return {};
  do {
    const std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &data));
  FindClose(search);
  // Matched again on the long names: the system also matches the short 8.3
  // ones, so that "*.htm" would find "page.html".
  std::vector<std::wstring> matching = MatchingNames(pattern.substr(folder.size()), names, Upper);
  for (std::wstring& name : matching) name.insert(0, folder);
  return matching;
}

}  // namespace

std::vector<std::string> ConverterArguments(int, char**) {
  std::vector<std::string> arguments;
  for (const CommandWord& word : SplitCommandLine(GetCommandLineW())) {
    if (!word.pattern) {
      arguments.push_back(win32::Narrow(word.text));
      continue;
    }
    const std::vector<std::wstring> names = Expand(word.text);
    if (names.empty()) throw UnmatchedPattern{win32::Narrow(word.text)};
    for (const std::wstring& name : names) arguments.push_back(win32::Narrow(name));
  }
  return arguments;
}

}  // namespace nivellum::convert
