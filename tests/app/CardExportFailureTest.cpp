// The card's two files on a disk that runs out of room: a file that cannot be
// written whole keeps the earlier run's bytes, and nothing else is left.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"
#include "tests/png/PngTestSupport.h"
#include "tests/support/FileContent.h"
#include "tests/support/SmallDisk.h"

namespace nivellum {
namespace {

using pngtest::Bytes;

using testsupport::NamesIn;

struct DiskCase {
  const char* name;
  size_t diskBytes;
  bool pngReplaced;  // grey.png fits, grey.bmp (181,078 bytes) does not
};

class CardExportOnFullDisk : public testing::TestWithParam<DiskCase> {};

TEST_P(CardExportOnFullDisk, KeepsTheEarlierFileThatCouldNotBeWritten) {
  const DiskCase& c = GetParam();
  testsupport::SmallDisk disk(c.diskBytes);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string png = disk.File("grey.png");
  const std::string bmp = disk.File("grey.bmp");
  const Bytes earlierPng = {'o', 'l', 'd', ' ', 'p', 'n', 'g'};
  const Bytes earlierBmp = {'o', 'l', 'd', ' ', 'b', 'm', 'p'};
  pngtest::WriteFile(png, earlierPng);
  pngtest::WriteFile(bmp, earlierBmp);

  TExtBitmap card;
  SetUpTestCardBitmap(card);
  DrawTestCard(card);
  std::string message;
  try {
    SaveTestCardFiles(card, png, bmp);
  } catch (const Exception& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Stream write error");
  EXPECT_EQ(pngtest::ReadFile(bmp), earlierBmp);
  if (c.pngReplaced) {
    const pngtest::Decoded written = pngtest::PlainDecode(pngtest::ReadFile(png));
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_EQ(written.width, 400u);
    EXPECT_EQ(written.height, 450u);
  } else {
    EXPECT_EQ(pngtest::ReadFile(png), earlierPng);
  }
  EXPECT_EQ(NamesIn(std::filesystem::path(png).parent_path()),
            (std::vector<std::string>{"grey.bmp", "grey.png"}));
}

// The two earlier files take a page each, so 8 KiB leaves no room at all.
INSTANTIATE_TEST_SUITE_P(Cases, CardExportOnFullDisk,
                         testing::Values(DiskCase{"NoRoomForEither", 8 * 1024, false},
                                         DiskCase{"RoomForThePngOnly", 96 * 1024, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nivellum
