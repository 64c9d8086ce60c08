// The converter splits its own command line, to tell quoted patterns from
// unquoted ones; on ordinary lines its words must be the system's own
// (CommandLineToArgvW, which the other programs use).

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Win32Text.h"
#include "tools/CommandLineWords.h"

namespace {

std::vector<std::wstring> SystemWords(const std::wstring& line) {
  int count = 0;
  wchar_t** words = CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::wstring> result;
  if (words == nullptr) return result;
  for (int i = 1; i < count; ++i) result.emplace_back(words[i]);
  LocalFree(words);
  return result;
}

TEST(CommandLineToArgv, SameWordsAsTheSystem) {
  const wchar_t* lines[] = {
      L"nivellum-convert.exe a.png b.bmp",
      L"\"C:\\Program Files\\Nivellum\\nivellum-convert.exe\" --to bmp *.png",
      L"nivellum-convert \"my pictures\\a b.png\"   c.bmp",
      L"nivellum-convert -o \"C:\\out dir\\\\\" x.png",
      L"nivellum-convert a\\\\\\\"b \"c\\\\\"",
      L"nivellum-convert a\"b c\"d\te",
      L"nivellum-convert \"\" x",
      L"nivellum-convert \"*.png\" ?.bmp \"my pics\"\\*.png",
      L"nivellum-convert \u0416\u0401.png \u039a\u03b5.bmp",
  };
  for (const wchar_t* line : lines) {
    SCOPED_TRACE(nivellum::win32::Narrow(line));
    std::vector<std::wstring> ours;
    for (const auto& word : nivellum::convert::SplitCommandLine(line)) ours.push_back(word.text);
    EXPECT_EQ(ours, SystemWords(line));
  }
}

}  // namespace
