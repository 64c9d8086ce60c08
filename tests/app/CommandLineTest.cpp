// The program's options and the export without a window.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/CardExport.h"
#include "app/CommandLine.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "tests/png/PngTestSupport.h"
#include "tests/support/FileContent.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

using testsupport::ReadAll;

namespace fs = std::filesystem;
using testsupport::TempDir;

// One accepted command line. Argument stays empty for a mode that takes none, and the test
// compares it too, so a leftover value on such a mode counts as a failure.
struct ParseCase {
  const char* Name;
  // The words after the program name, already split as a shell would pass them; the program name
  // itself is not in the list.
  std::vector<std::string> Arguments;
  TProgramMode Mode;
  std::string Argument;
};

class ParseAccepts : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseAccepts, GivesTheModeAndArgument) {
  const TCommandLine line = ParseCommandLine(GetParam().Arguments);
  EXPECT_EQ(line.Mode, GetParam().Mode);
  EXPECT_EQ(line.Argument, GetParam().Argument);
}

// Two cases fix how a directory is read. "--export=a=b" is cut at the first equals sign only,
// giving "a=b". After a bare "--export" the next word is taken as it stands, so "--help" there is
// a directory and not a second option.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseAccepts,
    ::testing::Values(
        ParseCase{"NoArgumentsOpenTheWindow", {}, TProgramMode::Window, ""},
        ParseCase{"Help", {"--help"}, TProgramMode::Help, ""},
        ParseCase{"Version", {"--version"}, TProgramMode::Version, ""},
        ParseCase{"ExportWithSeparateDir", {"--export", "out"}, TProgramMode::Export, "out"},
        ParseCase{"ExportWithEquals", {"--export=a=b"}, TProgramMode::Export, "a=b"},
        ParseCase{"ExportDirLookingLikeAnOption",
                  {"--export", "--help"},
                  TProgramMode::Export,
                  "--help"}),
    [](const auto& info) { return std::string(info.param.Name); });

// One refused command line. Message is compared whole, so a change of wording in the parser has to
// be made here as well.
struct RefusalCase {
  const char* Name;
  std::vector<std::string> Arguments;
  std::string Message;
};

class ParseRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ParseRefuses, WithOneLine) {
  try {
    ParseCommandLine(GetParam().Arguments);
    // Reached only when the parser threw nothing. An exception of a type other than EUsageError
    // passes the handler below and is reported by GoogleTest as a failure.
    FAIL() << "accepted";
  } catch (const EUsageError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().Message);
  }
}

// Options must be spelled in full: "--exp" is not taken for "--export". A dash with a letter after
// it counts as an option, a lone dash as a plain word. With "--export a b" the directory is "a",
// and "b" is what gets refused.
INSTANTIATE_TEST_SUITE_P(
    Options, ParseRefuses,
    ::testing::Values(
        RefusalCase{"UnknownOption", {"--colour"}, "unknown option '--colour'"},
        RefusalCase{"ShortOption", {"-h"}, "unknown option '-h'"},
        RefusalCase{"PrefixOfAnOption", {"--exp", "out"}, "unknown option '--exp'"},
        RefusalCase{"PlainWord", {"out"}, "unexpected argument 'out'"},
        RefusalCase{"LoneDash", {"-"}, "unexpected argument '-'"},
        RefusalCase{"ExportWithoutDir", {"--export"}, "option '--export' needs an argument DIR"},
        RefusalCase{"ValueForAFlag", {"--help=yes"}, "option '--help' takes no argument"},
        RefusalCase{"TwoOptions", {"--version", "--help"}, "only one option at a time"},
        RefusalCase{"ArgumentAfterExport", {"--export", "a", "b"}, "unexpected argument 'b'"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(UsageText, ListsEveryOptionOnItsOwnLine) {
  const std::string usage = UsageText();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(usage.rfind("Usage: nivellum [OPTION]\n", 0), 0u) << usage;
  for (const TOptionSpec& option : ProgramOptions()) {
    // The newline and two spaces tie the name to the start of a line, so a mention inside another
    // option's description does not count.
    std::string head = "\n  " + std::string(option.Name);
    if (!option.Argument.empty()) head += " " + std::string(option.Argument);
    // The space added here ends the name or its argument; without it a longer name with the same
    // beginning would also match.
    EXPECT_NE(usage.find(head + " "), std::string::npos) << option.Name;
  }
  EXPECT_EQ(usage.back(), '\n');
}

TEST(VersionText, NamesTheProgramAndItsVersion) {
  EXPECT_EQ(VersionText(), "nivellum 1.3.0.3");
}

TEST(ExportTestCard, WritesBothFilesAndNamesThemInFull) {
  TempDir dir;
  const TExportedFiles files = ExportTestCard(dir.Path().string());
  // The returned names are expected with symbolic links resolved, so the temporary directory's own
  // path, which may run through a link, is resolved before comparing.
  const std::string folder = fs::canonical(dir.Path()).string();
  EXPECT_EQ(files.Png, folder + "/grey.png");
  EXPECT_EQ(files.Bmp, folder + "/grey.bmp");
  // A PNG signature has one non-text byte before these three letters, hence the start at 1.
  EXPECT_EQ(ReadAll(files.Png).substr(1, 3), "PNG");
  // One byte per pixel, and a width of 400 is a multiple of four, so rows need no padding: 1078 +
  // 180000 = 181078 bytes.
  EXPECT_EQ(fs::file_size(files.Bmp), 1078u + 400u * 450u);
}

// The export has no screen: a screen's DPI left over in the process must not
// change the label font.
TEST(ExportTestCard, SetsTheLabelsAt96DpiWhateverTheScreenSays) {
  // Separate directories keep the second export from replacing the first before the two are
  // compared.
  TempDir at96, at144;
  SetScreenPixelsPerInch(96);
  const TExportedFiles reference = ExportTestCard(at96.Path().string());
  SetScreenPixelsPerInch(144);
  const TExportedFiles other = ExportTestCard(at144.Path().string());
  // The setting outlives this test within the process, so it is put back to 96 for whatever runs
  // next.
  SetScreenPixelsPerInch(96);
  EXPECT_EQ(ReadAll(other.Bmp), ReadAll(reference.Bmp));
  // tIME differs from run to run.
  EXPECT_EQ(pngtest::WithoutTime(pngtest::ReadFile(other.Png)),
            pngtest::WithoutTime(pngtest::ReadFile(reference.Png)));
}

// One failing export. Prepare is a plain function pointer, so the lambdas below can capture
// nothing and receive the fresh directory as their parameter.
struct ExportRefusal {
  const char* Name;
  // Prepares the case inside a fresh directory; returns the directory to export to.
  std::string (*Prepare)(const fs::path& root);
  // The message, with {} standing for the export directory as given.
  std::string Message;
  // What the refusal leaves at out/grey.png and out/grey.bmp: nothing, the
  // file written, or the directory planted there, still a directory.
  fs::file_type PngLeft;
  fs::file_type BmpLeft;
};

class ExportTestCardRefuses : public ::testing::TestWithParam<ExportRefusal> {};

TEST_P(ExportTestCardRefuses, WithOneLineNamingTheCause) {
  TempDir root;
  const std::string target = GetParam().Prepare(root.Path());
  std::string want = GetParam().Message;
  // Fills in every {}. The search restarts from the front each time, so the target itself must not
  // contain {}. An empty target simply leaves a pair of quotes with nothing between them.
  for (size_t at; (at = want.find("{}")) != std::string::npos;) want.replace(at, 2, target);
  try {
    ExportTestCard(target);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), want);
    EXPECT_EQ(e.Message().find('\n'), std::string::npos);
  }
  // A missing path gives not_found here instead of throwing, also when "out" is a regular file or
  // was never created. Links are not followed, so one left behind would not pass for a regular
  // file.
  EXPECT_EQ(fs::symlink_status(root.Path() / "out" / "grey.png").type(), GetParam().PngLeft);
  EXPECT_EQ(fs::symlink_status(root.Path() / "out" / "grey.bmp").type(), GetParam().BmpLeft);
}

// The first three cases fail on the directory itself, before either file exists. The last two get
// past that and fail on one file, whose full name then appears in the message.
INSTANTIATE_TEST_SUITE_P(
    Causes, ExportTestCardRefuses,
    ::testing::Values(ExportRefusal{"MissingDirectory",
                                    [](const fs::path& root) { return (root / "out").string(); },
                                    "cannot export to \"{}\": No such file or directory",
                                    fs::file_type::not_found, fs::file_type::not_found},
                      ExportRefusal{"EmptyName", [](const fs::path&) { return std::string(); },
                                    "cannot export to \"{}\": No such file or directory",
                                    fs::file_type::not_found, fs::file_type::not_found},
                      ExportRefusal{"FileInsteadOfDirectory",
                                    [](const fs::path& root) {
                                      // The unnamed stream is destroyed at the end of this
                                      // statement, so the file is closed before the export looks
                                      // at it.
                                      std::ofstream(root / "out") << "x";
                                      return (root / "out").string();
                                    },
                                    "cannot export to \"{}\": Not a directory",
                                    fs::file_type::not_found, fs::file_type::not_found},
                      ExportRefusal{"DirectoryInThePlaceOfGreyPng",
                                    [](const fs::path& root) {
                                      // Creates "out" as well. The PNG is written first, so its
                                      // refusal ends the export with no BMP begun.
                                      fs::create_directories(root / "out" / "grey.png");
                                      return (root / "out").string();
                                    },
                                    "Cannot create file \"{}/grey.png\". Is a directory",
                                    fs::file_type::directory, fs::file_type::not_found},
                      ExportRefusal{"DirectoryInThePlaceOfGreyBmp",
                                    [](const fs::path& root) {
                                      // Here the PNG is already complete when the BMP is refused,
                                      // and it is kept: a regular file beside the planted
                                      // directory.
                                      fs::create_directories(root / "out" / "grey.bmp");
                                      return (root / "out").string();
                                    },
                                    "Cannot create file \"{}/grey.bmp\". Is a directory",
                                    fs::file_type::regular, fs::file_type::directory}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace nivellum
