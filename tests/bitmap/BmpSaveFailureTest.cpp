// A bitmap saved onto a disk that runs out of room, onto a file system that
// reports a failed write only when the file is closed, or through a temporary
// file that cannot be locked: the earlier file stays byte for byte, no other
// file is left and the error names the target, whichever way the save is
// reached.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"
#include "tests/support/FailingClose.h"
#include "tests/support/FailingCommit.h"
#include "tests/support/FileContent.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

using testsupport::NamesIn;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Saves a bitmap over an existing file while the save is made to fail, once for each way of
// reaching it and each kind of failure. Every test writes "earlier bitmap" to the target, builds a
// TExtBitmap, runs the route's save under the failure and keeps the exception's text. It then
// checks that text, the target's content and the list of names in the folder. The routes are
// shared by the three suites, so a new entry in kRoutes is tested against all the failures.
struct RouteCase {
  const char* name;
  std::function<void(TExtBitmap&, const std::string&)> save;
};

const RouteCase kRoutes[] = {
    {"ExtBitmapSaveToFile",
     [](TExtBitmap& bitmap, const std::string& file) { bitmap.SaveToFile(file); }},
    {"GraphicSaveToFile",
     [](TExtBitmap& bitmap, const std::string& file) {
       TBitmap plain;
       plain.Assign(&bitmap);
       plain.SaveToFile(file);
     }},
    {"PictureSaveToFile",
     [](TExtBitmap& bitmap, const std::string& file) {
       TPicture picture;
       picture.SetGraphic(&bitmap);
       picture.SaveToFile(file);
     }},
};

class BmpSaveOnFullDisk : public testing::TestWithParam<RouteCase> {};

TEST_P(BmpSaveOnFullDisk, KeepsTheEarlierFile) {
  testsupport::SmallDisk disk(64 * 1024);
  // Where the small disk cannot be mounted the test is skipped with the reason, not failed.
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string target = disk.File("picture.bmp");
  WriteAll(target, "earlier bitmap");
  // 400 x 450 at 8 bits: 181,078 bytes, more than the disk holds.
  TExtBitmap bitmap;
  bitmap.SetWidth(400);
  bitmap.SetHeight(450);
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  // The 256 palette entries take 1,024 bytes, which with 54 bytes of headers and 400 * 450 =
  // 180,000 pixels make up the size above, against a disk of 65,536 bytes.
  bitmap.SetGreyPalette();
  // Stays empty if the save throws nothing, so a save that wrongly reports success fails the
  // comparison below.
  std::string message;
  try {
    GetParam().save(bitmap, target);
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Stream write error");
  EXPECT_EQ(ReadAll(target), "earlier bitmap");
  // Comparing the whole list shows that no partly written temporary file remains beside the
  // target.
  EXPECT_EQ(NamesIn(disk.File("")), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Routes, BmpSaveOnFullDisk, testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

class BmpSaveWithFailingClose : public testing::TestWithParam<RouteCase> {};

TEST_P(BmpSaveWithFailingClose, KeepsTheEarlierFile) {
  testsupport::TempDir dir;
  const std::string target = dir.File("picture.bmp");
  WriteAll(target, "earlier bitmap");
  TExtBitmap bitmap;
  bitmap.SetWidth(40);
  bitmap.SetHeight(30);
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  std::string message;
  {
    // The failure lasts only for this block. The checks after it open and close files in the same
    // folder and must do so undisturbed.
    const testsupport::FailingCloses failing(dir.Path().string());
    try {
      GetParam().save(bitmap, target);
    } catch (const Exception& e) {
      message = e.what();
    }
    // Without this, a save that closed no file in the folder would not have met the failure being
    // tested.
    ASSERT_GT(failing.Failed(), 0) << "no close of the save was made to fail";
  }
  EXPECT_EQ(message, "Stream write error");
  EXPECT_EQ(ReadAll(target), "earlier bitmap");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Routes, BmpSaveWithFailingClose, testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

class BmpSaveWithUnlockableTemporary : public testing::TestWithParam<RouteCase> {};

TEST_P(BmpSaveWithUnlockableTemporary, NamesTheTargetNotTheTemporaryFile) {
  testsupport::TempDir dir;
  const std::string target = dir.File("picture.bmp");
  WriteAll(target, "earlier bitmap");
  TExtBitmap bitmap;
  bitmap.SetWidth(4);
  bitmap.SetHeight(3);
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  std::string message;
  {
    // Only the locking of the temporary file is made to fail, so the error arises while a file
    // other than the target is being handled.
    const testsupport::FailingCommits failing(dir.Path().string(),
                                              testsupport::FailingCommits::Step::LockTemporary);
    try {
      GetParam().save(bitmap, target);
    } catch (const Exception& e) {
      message = e.what();
    }
    ASSERT_GT(failing.Failed(), 0) << "no lock of the save was made to fail";
  }
  // The message has to quote the path the caller passed, as the temporary file's name would mean
  // nothing to the user. The ending is the system's text for a lock that is already held.
  EXPECT_EQ(message, "Cannot create file \"" + target + "\". Resource temporarily unavailable");
  EXPECT_EQ(ReadAll(target), "earlier bitmap");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picture.bmp"});
}

INSTANTIATE_TEST_SUITE_P(Routes, BmpSaveWithUnlockableTemporary, testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivellum
