// Names of one file compare equal, whichever way they reach it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/FileIdentity.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

namespace fs = std::filesystem;

// Each pair of names is judged by whether their identities are equal. Besides links to existing
// files, it covers names with no file behind them: d1/new.bmp is not created, yet must equal
// d2/new.bmp because d2 leads to the same folder.
TEST(FileIdentity, NamesOfOneFileAreEqualAndOfOthersNot) {
  testsupport::TempDir dir;
  fs::create_directory(dir.Path() / "d1");
  // The target of a relative link is read from the folder holding the link, so "d1" means the
  // sibling directory.
  fs::create_directory_symlink("d1", dir.Path() / "d2");
  // The temporary stream closes at the end of the statement, so the file exists before the hard
  // link to it is made.
  std::ofstream(dir.File("d1/a.png")) << "a";
  std::ofstream(dir.File("d1/b.png")) << "b";
  fs::create_hard_link(dir.Path() / "d1" / "a.png", dir.Path() / "hard.png");
  fs::create_symlink("d1/a.png", dir.Path() / "soft.png");
  const struct {
    const char* name;
    std::string one, other;
    bool same;
  } cases[] = {
      {"a linked folder", dir.File("d1/a.png"), dir.File("d2/a.png"), true},
      {"a hard link", dir.File("d1/a.png"), dir.File("hard.png"), true},
      {"a symbolic link", dir.File("soft.png"), dir.File("d1/a.png"), true},
      {"dots in the path", dir.File("d1/../d2/./a.png"), dir.File("d1/a.png"), true},
      {"two files", dir.File("d1/a.png"), dir.File("d1/b.png"), false},
      {"a name not yet taken, through a linked folder", dir.File("d1/new.bmp"),
       dir.File("d2/new.bmp"), true},
      {"two names not yet taken", dir.File("d1/new.bmp"), dir.File("d1/other.bmp"), false},
      // Linux compares names by their bytes.
      {"another case", dir.File("d1/new.bmp"), dir.File("d1/NEW.bmp"), false},
      {"a name not yet taken and a file", dir.File("d1/new.bmp"), dir.File("d1/a.png"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileIdentityOf(c.one) == FileIdentityOf(c.other), c.same);
  }
}

}  // namespace
}  // namespace nivellum
