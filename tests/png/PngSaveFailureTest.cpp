// Saves that are refused or fail change nothing: an earlier file stays byte
// for byte and nothing else is left beside it; a stream gets no byte of a
// refused write. A failure may come as late as the file's close.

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
  FailingClose,  // the close reports a write that failed late
};

struct FailureCase {
  const char* name;
  std::function<void(TPngImage&)> prepare;
  std::string message;
  Disk disk;
};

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
  std::string message;
  std::string named;  // the file a write error names beside its message
  {
    std::optional<testsupport::FailingCloses> failing;
    if (c.disk == Disk::FailingClose) failing.emplace(roomy.Path().string());
    try {
      image.SaveToFile(target);
    } catch (const EWriteError& e) {
      message = e.what();
      named = e.FileName();
    } catch (const Exception& e) {
      message = e.what();
    }
    if (failing) ASSERT_GT(failing->Failed(), 0) << "no close of the save was made to fail";
  }
  EXPECT_EQ(message, c.message);
  // The target, never the temporary file the stream was writing.
  if (c.disk != Disk::Roomy) EXPECT_EQ(named, target);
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

TEST(PngSaveFile, ReplacesTheEarlierFileAndLeavesNothingElse) {
  testsupport::TempDir dir;
  const std::string target = dir.File("picture.png");
  WriteFile(target, EarlierFile());
  TPngImage image;
  MakeSmallImage(image);
  image.SaveToFile(target);
  const Decoded saved = PlainDecode(ReadFile(target));
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.width, 16u);
  EXPECT_EQ(saved.height, 8u);
  EXPECT_EQ(saved.Rows(), PlainDecode(Write(image)).Rows());
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"picture.png"});
}

}  // namespace
