// Saves that are refused or fail change nothing: an earlier file stays byte
// for byte and nothing else is left beside it; a stream gets no byte of a
// refused write. A failure may come as late as the file's close, flush or
// rename, and a failed save never tells its handler it ended; a save that
// ends tells it once the file is in place.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"
#include "tests/support/FailingClose.h"
#include "tests/support/FailingCommit.h"
#include "tests/support/FileContent.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

using testsupport::NamesIn;

// A PNG written by libpng itself: what an earlier run left in the file.
Bytes EarlierFile() {
  const uint8_t row[2] = {7, 9};
  Encoding encoding;
  encoding.width = 2;
  encoding.height = 1;
  return LibpngEncode(encoding, {row});
}

// 256 x 256 RGB, stored uncompressed: about 197,000 bytes, more than the
// small disk holds.
void MakeLargeImage(TPngImage& image) {
  MakeImage(image, 256, 256, 8, 2, 3);
  image.FCompressionLevel = 0;
}

void MakeSmallImage(TPngImage& image) {
  MakeImage(image, 16, 8, 8, 0, 1);
}

void ThrowAtStart(TPngImage& image) {
  image.FOnProgress = [](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                         const std::string&) {
    if (stage == psStarting) throw HandlerFailure("handler stops the write");
  };
}

// Where the target lies.
enum class Disk {
  Roomy,
  Full,          // too small for the file
  FailingClose,   // the close reports a write that failed late
  FailingLock,    // the temporary file's stream cannot lock it
  FailingFsync,   // the flush to the disk fails once the file is closed
  FailingRename,  // the move onto the target fails
};

struct FailureCase {
  const char* name;
  std::function<void(TPngImage&)> prepare;
  std::string message;  // "%s" stands for the target's path (never the temporary's)
  Disk disk;
};

const char* const kCreateError = "Cannot create file \"%s\". ";

const FailureCase kFailures[] = {
    {"FilterFiveIsRefused",
     [](TPngImage& image) {
       MakeSmallImage(image);
       image.FRowFilters = 5;
     },
     "Unknown PNG row filter", Disk::Roomy},
    {"FilterSevenInTheLowByteIsRefused",
     [](TPngImage& image) {
       MakeSmallImage(image);
       image.FRowFilters = 0x107;
     },
     "Unknown PNG row filter", Disk::Roomy},
    {"LevelTenIsRefused",
     [](TPngImage& image) {
       MakeSmallImage(image);
       image.FCompressionLevel = 10;
     },
     "PNG compression level outside -1 to 9", Disk::Roomy},
    {"LevelMinusFiveIsRefused",
     [](TPngImage& image) {
       MakeSmallImage(image);
       image.FCompressionLevel = -5;
     },
     "PNG compression level outside -1 to 9", Disk::Roomy},
    {"HandlerThrowsAtTheStart",
     [](TPngImage& image) {
       MakeSmallImage(image);
       ThrowAtStart(image);
     },
     "handler stops the write", Disk::Roomy},
    {"HandlerMakesTheImageAPaletteWithoutEntries",
     [](TPngImage& image) {
       MakeSmallImage(image);
       image.FOnProgress = [&image](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                                    const std::string&) {
         if (stage == psStarting) image.FColorType = 3;
       };
     },
     "PNG palette image without palette entries", Disk::Roomy},
    {"DiskFullHalfwayThroughTheRows", MakeLargeImage, "Stream write error", Disk::Full},
    {"CloseReportsALateWriteError", MakeSmallImage, "Stream write error", Disk::FailingClose},
    {"TemporaryFileCannotBeLocked", MakeSmallImage,
     std::string(kCreateError) + "Resource temporarily unavailable", Disk::FailingLock},
    {"FlushToTheDiskFails", MakeSmallImage, std::string(kCreateError) + "Input/output error",
     Disk::FailingFsync},
    {"RenameOntoTheTargetFails", MakeSmallImage,
     std::string(kCreateError) + "Invalid cross-device link", Disk::FailingRename},
};

class PngSaveFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(PngSaveFailure, LeavesTheEarlierFileAsItWas) {
  const FailureCase& c = GetParam();
  testsupport::TempDir roomy;
  testsupport::SmallDisk small(64 * 1024);
  if (c.disk == Disk::Full && !small.Mounted()) GTEST_SKIP() << small.Reason();
  const std::string target =
      c.disk == Disk::Full ? small.File("picture.png") : roomy.File("picture.png");
  const Bytes earlier = EarlierFile();
  WriteFile(target, earlier);

  TPngImage image;
  c.prepare(image);
  // Every notification is heard, beside the case's own handler.
  std::vector<std::string> heard;
  image.FOnProgress = [&heard, own = image.FOnProgress](
                          TObject* sender, TProgressStage stage, uint8_t percent, bool redraw,
                          const TRect& rect, const std::string& msg) {
    heard.push_back(msg);
    if (own) own(sender, stage, percent, redraw, rect, msg);
  };
  std::string message;
  std::string named;  // the file a write error names beside its message
  {
    std::optional<testsupport::FailingCloses> failingClose;
    std::optional<testsupport::FailingCommits> failingCommit;
    const std::string folder = roomy.Path().string();
    if (c.disk == Disk::FailingClose) failingClose.emplace(folder);
    if (c.disk == Disk::FailingLock)
      failingCommit.emplace(folder, testsupport::FailingCommits::Step::LockTemporary);
    if (c.disk == Disk::FailingFsync)
      failingCommit.emplace(folder, testsupport::FailingCommits::Step::Fsync);
    if (c.disk == Disk::FailingRename)
      failingCommit.emplace(folder, testsupport::FailingCommits::Step::Rename);
    try {
      image.SaveToFile(target);
    } catch (const EWriteError& e) {
      message = e.what();
      named = e.FileName();
    } catch (const Exception& e) {
      message = e.what();
    }
    if (failingClose) ASSERT_GT(failingClose->Failed(), 0) << "no close of the save failed";
    if (failingCommit) ASSERT_GT(failingCommit->Failed(), 0) << "no step of the commit failed";
  }
  std::string expected = c.message;
  if (const size_t at = expected.find("%s"); at != std::string::npos)
    expected.replace(at, 2, target);
  EXPECT_EQ(message, expected);
  EXPECT_EQ(std::count(heard.begin(), heard.end(), "Ended PNG write"), 0);
  // A write error names the target, never the temporary file the stream was
  // writing (the other failures name it in their message).
  if (c.disk == Disk::Full || c.disk == Disk::FailingClose) EXPECT_EQ(named, target);
  EXPECT_EQ(ReadFile(target), earlier);
  EXPECT_EQ(NamesIn(std::filesystem::path(target).parent_path()),
            std::vector<std::string>{"picture.png"});
}

INSTANTIATE_TEST_SUITE_P(Cases, PngSaveFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusals, every row on a roomy disk (a memory stream has no disk to
// fill and no close): they come before the first byte of a stream too.
std::vector<FailureCase> Refusals() {
  std::vector<FailureCase> refusals;
  std::copy_if(std::begin(kFailures), std::end(kFailures), std::back_inserter(refusals),
               [](const FailureCase& c) { return c.disk == Disk::Roomy; });
  return refusals;
}

class PngSaveRefusal : public testing::TestWithParam<FailureCase> {};

TEST_P(PngSaveRefusal, GivesAStreamNoByte) {
  const FailureCase& c = GetParam();
  TPngImage image;
  c.prepare(image);
  TMemoryStream out;
  std::string message;
  try {
    image.SaveToStream(out);
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, c.message);
  EXPECT_EQ(out.GetSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PngSaveRefusal, testing::ValuesIn(Refusals()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every filter set and level libpng takes is still written, and libpng reads
// the result back.
TEST(PngSaveSettings, EveryValueLibpngTakesIsWritten) {
  TPngImage image;
  MakeSmallImage(image);
  for (int filters : {0, 1, 2, 3, 4, 8, 0xF8, 0x100, -1}) {
    image.FRowFilters = filters;
    EXPECT_TRUE(PlainDecode(Write(image)).ok) << "filters " << filters;
  }
  image.FRowFilters = 56;
  for (int level = -1; level <= 9; ++level) {
    image.FCompressionLevel = level;
    EXPECT_TRUE(PlainDecode(Write(image)).ok) << "level " << level;
  }
}

// The ending notification comes with the file in place: the target holds the
// whole new PNG, and the temporary file is gone.
TEST(PngSaveFile, ReplacesTheEarlierFileAndLeavesNothingElse) {
  testsupport::TempDir dir;
  const std::string target = dir.File("picture.png");
  WriteFile(target, EarlierFile());
  TPngImage image;
  MakeSmallImage(image);
  const std::vector<Bytes> rows = PlainDecode(Write(image)).Rows();
  int endings = 0;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string& msg) {
    if (stage != psEnding) return;
    ++endings;
    EXPECT_EQ(msg, "Ended PNG write");
    const Decoded inPlace = PlainDecode(ReadFile(target));
    ASSERT_TRUE(inPlace.ok) << inPlace.error;
    EXPECT_EQ(inPlace.Rows(), rows);
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picture.png"});
  };
  image.SaveToFile(target);
  EXPECT_EQ(endings, 1);
  const Decoded saved = PlainDecode(ReadFile(target));
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.width, 16u);
  EXPECT_EQ(saved.height, 8u);
  EXPECT_EQ(saved.Rows(), rows);
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picture.png"});
}

}  // namespace
