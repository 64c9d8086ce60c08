// The converter's own split of a Windows command line and its pattern match.
// Expected words worked out by hand from the C runtime's documented rules
// ("Parsing C command-line arguments").

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "tools/CommandLineWords.h"

namespace {

using nivellum::convert::CommandWord;
using nivellum::convert::MatchesPattern;
using nivellum::convert::MatchingNames;
using nivellum::convert::SplitCommandLine;

// The words expected after the program's name, which is left out. patterns needs one entry for
// each word, as the loop indexes both alike and checks only the number of words.
struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> words;
  std::vector<bool> patterns;
};

TEST(CommandLineWords, SplitsAsTheCRuntime) {
  // Backslashes count in pairs only before a quote: two and a quote give one backslash and open or
  // close the quoting, three and a quote give one backslash and a literal quote. A word is a
  // pattern when a wildcard stands outside quotes, so "a*"b? is one through its ?, though the
  // quoted * looks the same in the text.
  const SplitCase cases[] = {
      {L"prog", {}, {}},
      {L"prog   ", {}, {}},
      {L"prog a b\tc", {L"a", L"b", L"c"}, {false, false, false}},
      {L"\"C:\\Program Files\\n.exe\" a", {L"a"}, {false}},
      // The program's name takes no backslash rules: \" does not escape.
      {L"\"C:\\dir\\\" a", {L"a"}, {false}},
      {L"prog \"a b\" c", {L"a b", L"c"}, {false, false}},
      {L"prog a\"b c\"d", {L"ab cd"}, {false}},
      {L"prog a\\\\b", {L"a\\\\b"}, {false}},
      {L"prog a\\\\\"b c\"", {L"a\\b c"}, {false}},
      {L"prog a\\\"b", {L"a\"b"}, {false}},
      {L"prog a\\\\\\\"b", {L"a\\\"b"}, {false}},
      {L"prog \"a\"\"b\"", {L"a\"b"}, {false}},
      {L"prog \"\"", {L""}, {false}},
      {L"prog dir\\ x", {L"dir\\", L"x"}, {false, false}},
      {L"prog \"dir\\\\\" x", {L"dir\\", L"x"}, {false, false}},
      {L"prog *.png", {L"*.png"}, {true}},
      {L"prog \"*.png\"", {L"*.png"}, {false}},
      {L"prog \"my pics\"\\*.png", {L"my pics\\*.png"}, {true}},
      {L"prog \"a*\"b?", {L"a*b?"}, {true}},
      {L"prog --to bmp \"x?.png\" y?.png", {L"--to", L"bmp", L"x?.png", L"y?.png"},
       {false, false, false, true}},
      {L"prog \"unclosed *.png", {L"unclosed *.png"}, {false}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "line " << std::string(c.line, c.line + wcslen(c.line)));
    const std::vector<CommandWord> words = SplitCommandLine(c.line);
    // Stops here on a wrong count, as the loop would otherwise read past the expected words.
    ASSERT_EQ(words.size(), c.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i]) << "word " << i;
      EXPECT_EQ(words[i].pattern, c.patterns[i]) << "word " << i;
    }
  }
}

TEST(CommandLineWords, MatchesPatterns) {
  struct MatchCase {
    const wchar_t* pattern;
    const wchar_t* name;
    bool matches;
  };
  // Patterns and names are both in upper case, so folding plays no part here. ABCBC matches A*B*C
  // only if the last * takes in more than the first C allows: A, B, then CB, then C. *.* and
  // GREY.* also match names without a dot, but GREYISH shows that the dot still ends the stem.
  const MatchCase cases[] = {
      {L"*.PNG", L"A.PNG", true},
      {L"*.PNG", L".PNG", true},
      {L"*.PNG", L"A.PNGX", false},
      {L"*.PNG", L"A.BMP", false},
      {L"*.PNG", L"A.PNG.BMP", false},
      {L"*.PNG", L"A.B.PNG", true},
      {L"?.BMP", L"A.BMP", true},
      {L"?.BMP", L"AB.BMP", false},
      {L"?.BMP", L".BMP", false},
      {L"A*B*C", L"AXXBYYC", true},
      {L"A*B*C", L"AXXBYY", false},
      {L"A*B*C", L"ABCBC", true},
      {L"*", L"ANYTHING", true},
      {L"**?", L"", false},
      {L"*.*", L"README", true},
      {L"*.*", L"A.PNG", true},
      {L"GREY.*", L"GREY", true},
      {L"GREY.*", L"GREYISH", false},
      {L"\u0416*.PNG", L"\u0416\u0401.PNG", true},
  };
  for (const MatchCase& c : cases)
    EXPECT_EQ(MatchesPattern(c.pattern, c.name), c.matches)
        << std::string(c.pattern, c.pattern + wcslen(c.pattern)) << " against "
        << std::string(c.name, c.name + wcslen(c.name));
}

// The folding handed to MatchingNames: only a to z change, so digits, dots and "_" keep their
// order.
std::wstring AsciiUpper(std::wstring text) {
  for (wchar_t& ch : text)
    if (ch >= L'a' && ch <= L'z') ch = static_cast<wchar_t>(ch - L'a' + L'A');
  return text;
}

// In a folder's order, which need not be sorted; folded to upper case as
// NTFS orders names, so "_" (0x5F) comes after every letter.
TEST(CommandLineWords, MatchingNamesAreSortedAsFolded) {
  const std::vector<std::wstring> folder = {L"z4.png", L"notes.txt", L"_5.png", L"B2.png",
                                            L"a1.PNG", L"page.pngx", L"c3.png", L"C3.png"};
  // a1.PNG is found through folding, yet comes back as spelled in the folder. Sorted unfolded,
  // B2.png would come first and "_5.png" before a1.PNG. C3.png and c3.png fold alike, and the
  // capital is expected first although the folder lists it last.
  EXPECT_EQ(MatchingNames(L"*.png", folder, AsciiUpper),
            (std::vector<std::wstring>{L"a1.PNG", L"B2.png", L"C3.png", L"c3.png", L"z4.png",
                                       L"_5.png"}));
  EXPECT_EQ(MatchingNames(L"?3.*", folder, AsciiUpper),
            (std::vector<std::wstring>{L"C3.png", L"c3.png"}));
  EXPECT_TRUE(MatchingNames(L"*.gif", folder, AsciiUpper).empty());
}

}  // namespace
