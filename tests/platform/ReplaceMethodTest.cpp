// Which way a save replaces a file: by rename unless that would lose
// something, on every system.

#include <gtest/gtest.h>

#include "platform/TemporaryFile.h"

namespace nivellum {
namespace {

// Feeds a table of file facts to ChooseReplaceMethod: a target that does not exist yet is renamed
// into place whatever its folder says, and an existing one is written in place as soon as one fact
// speaks against a rename.
TEST(ReplaceMethod, InPlaceOnlyWhereARenameWouldLoseSomething) {
  const struct {
    const char* name;
    // Filled by position, so the order matters: exists, number of names, folder refuses, owner can
    // be kept.
    TReplaceFacts facts;
    TReplaceMethod method;
  } cases[] = {
      {"a new file", {false, 1, false, true}, TReplaceMethod::Rename},
      {"a new file in a folder that refuses (the creation fails)",
       {false, 1, true, true},
       TReplaceMethod::Rename},
      {"a plain file of one's own", {true, 1, false, true}, TReplaceMethod::Rename},
      {"a file with a second name", {true, 2, false, true}, TReplaceMethod::InPlace},
      {"a file with many names", {true, 7, false, true}, TReplaceMethod::InPlace},
      {"a writable file in a folder that refuses", {true, 1, true, true}, TReplaceMethod::InPlace},
      {"an owner a new file cannot take", {true, 1, false, false}, TReplaceMethod::InPlace},
      {"all of these", {true, 3, true, false}, TReplaceMethod::InPlace},
  };
  for (const auto& c : cases) {
    // Names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseReplaceMethod(c.facts), c.method);
  }
}

}  // namespace
}  // namespace nivellum
