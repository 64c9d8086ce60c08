// SaveBitmapAsPng, checked by reading its files back with libpng and zlib
// driven directly (the tests' shared PNG helper).

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"
#include "tests/png/PngTestSupport.h"

namespace nivellum {
namespace {

namespace fs = std::filesystem;

using pngtest::Bytes;

// A file that does not decode throws with libpng's own message, so callers never look at a
// half-filled result; googletest reports the exception as a failure of the running test.
pngtest::Decoded ReadWithLibpng(const fs::path& file) {
  pngtest::Decoded png = pngtest::PlainDecode(pngtest::ReadFile(file.string()));
  if (!png.ok) throw std::runtime_error("libpng failed on " + file.string() + ": " + png.error);
  return png;
}

// Keyed by keyword, so a comparison ignores the order of the texts in the file, and a repeated
// keyword would count once.
std::map<std::string, std::string> TextsOf(const pngtest::Decoded& png) {
  return {png.texts.begin(), png.texts.end()};
}

// The filter type byte of every row, from the inflated IDAT data.
std::vector<int> RowFilterTypes(const fs::path& file, size_t rowBytes, uint32_t height) {
  const Bytes raw = pngtest::InflateIdat(pngtest::ReadFile(file.string()));
  // Each row inflates to one filter byte plus its samples: for the card (400 + 1) * 450 = 180450
  // bytes. Without this check a short stream would make the loop below read past the end.
  if (raw.size() != (rowBytes + 1) * height)
    throw std::runtime_error("IDAT does not inflate to the image size");
  std::vector<int> types;
  // Row y starts at y * (rowBytes + 1), so with 400-byte rows the filter bytes sit at offsets 0,
  // 401, 802 and so on.
  for (uint32_t y = 0; y < height; ++y) types.push_back(raw[y * (rowBytes + 1)]);
  return types;
}

// The card's rows encoded by libpng driven directly: 8-bit grey, the card's
// filters None, Sub and Paeth, and the given zlib level.
Bytes ReferenceIdat(const TBitmap& card, int level) {
  pngtest::Encoding encoding;
  encoding.width = static_cast<uint32_t>(card.GetWidth());
  encoding.height = static_cast<uint32_t>(card.GetHeight());
  encoding.bitDepth = 8;
  encoding.colorType = PNG_COLOR_TYPE_GRAY;
  encoding.compressionLevel = level;
  encoding.filters = PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH;
  std::vector<const uint8_t*> rows;
  // These are pointers into the card's own pixels, not copies, so the card must stay alive and
  // unchanged until LibpngEncode returns.
  for (int y = 0; y < card.GetHeight(); ++y) rows.push_back(card.ScanLine(y));
  return pngtest::IdatBytes(pngtest::LibpngEncode(encoding, rows));
}

class SaveBitmapAsPngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests running in parallel out of each other's files; a
    // directory left by an earlier process with the same id is cleared first.
    Dir = fs::temp_directory_path() /
          ("nivellum-savepng-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    // The label font's height follows this resolution, so it must be set before DrawTestCard runs,
    // whatever an earlier test left behind.
    SetScreenPixelsPerInch(96);
    Card.SetWidth(400);
    Card.SetHeight(450);
    Card.SetPixelFormat(TPixelFormat::pf8bit);
    Card.SetGreyPalette();
    DrawTestCard(Card);
  }
  void TearDown() override { fs::remove_all(Dir); }

  // The four strings are passed in the order author, description, software, title.
  bool SaveCard(const fs::path& file, const TProgressEvent& onProgress = nullptr) {
    return SaveBitmapAsPng(Card, file.string(), "Velmorin", "Nivellum testcard",
                           "https://nivellum.example/", "Nivellum", onProgress);
  }

  fs::path Dir;
  TExtBitmap Card;
};

TEST_F(SaveBitmapAsPngTest, CardBecomesGreyPngWithItsIndicesAsSamples) {
  const fs::path file = Dir / "grey.png";
  ASSERT_TRUE(SaveCard(file));
  const pngtest::Decoded png = ReadWithLibpng(file);
  EXPECT_EQ(png.width, 400u);
  EXPECT_EQ(png.height, 450u);
  EXPECT_EQ(png.bitDepth, 8);
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY);
  EXPECT_TRUE(png.palette.empty());
  // ASSERT stops at the first row that differs, where EXPECT could report up to 450 of them.
  for (uint32_t y = 0; y < 450; ++y) {
    const uint8_t* row = Card.ScanLine(static_cast<int>(y));
    ASSERT_EQ(png.Row(y), Bytes(row, row + 400)) << "row " << y;
  }
}

TEST_F(SaveBitmapAsPngTest, WritesTheFourTexts) {
  const fs::path file = Dir / "grey.png";
  SaveCard(file);
  const std::map<std::string, std::string> want{{"Author", "Velmorin"},
                                                {"Description", "Nivellum testcard"},
                                                {"Software", "https://nivellum.example/"},
                                                {"Title", "Nivellum"}};
  EXPECT_EQ(TextsOf(ReadWithLibpng(file)), want);
}

TEST_F(SaveBitmapAsPngTest, RowsUseOnlyNoneSubAndPaeth) {
  const fs::path file = Dir / "grey.png";
  SaveCard(file);
  // In PNG, 0 is None, 1 is Sub and 4 is Paeth; Up (2) and Average (3) must not occur.
  for (const int type : RowFilterTypes(file, 400, 450))
    ASSERT_TRUE(type == 0 || type == 1 || type == 4) << "filter type " << type;
}

// Same rows and filters, so the compressed stream is libpng's at level 4 to
// the byte; level 3, the default, gives another stream for the card.
TEST_F(SaveBitmapAsPngTest, CompressesAtLevelFour) {
  const fs::path file = Dir / "grey.png";
  // Saved through SaveTestCardFiles rather than SaveCard, so the level checked is the one that
  // function produces.
  SaveTestCardFiles(Card, file.string(), (Dir / "grey.bmp").string());
  const Bytes levelFour = ReferenceIdat(Card, 4);
  ASSERT_NE(ReferenceIdat(Card, 3), levelFour) << "the card cannot tell level 3 from level 4";
  EXPECT_EQ(pngtest::IdatBytes(pngtest::ReadFile(file.string())), levelFour);
}

TEST_F(SaveBitmapAsPngTest, ReplacesAnExistingFile) {
  // The old content is no PNG and the inner block closes its stream before the save, so decoding
  // succeeds only if the old leading bytes are gone.
  const fs::path file = Dir / "grey.png";
  { std::ofstream(file) << std::string(100000, 'x'); }
  SaveCard(file);
  EXPECT_EQ(ReadWithLibpng(file).width, 400u);
}

TEST_F(SaveBitmapAsPngTest, HandsProgressToTheCallersHandler) {
  // Only a count above zero is required, so the test does not depend on how often progress is
  // reported.
  int notifications = 0;
  SaveCard(Dir / "grey.png", [&](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                                 const std::string&) { ++notifications; });
  EXPECT_GT(notifications, 0);
}

TEST_F(SaveBitmapAsPngTest, UnsupportedFormatCreatesNoFile) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf16bit);
  bitmap.SetSize(4, 4);
  const fs::path file = Dir / "out.png";
  EXPECT_THROW(SaveBitmapAsPng(bitmap, file.string(), "", "", "", "", nullptr), Exception);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SaveBitmapAsPngTest, TrueColourBitmapBecomesRgbAndBlankTextsAreLeftOut) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(3, 2);
  // Three different channel values reveal a wrong byte order: with red and blue swapped the first
  // pixel would read 30, 20, 10.
  bitmap.Canvas().SetPixel(0, 0, RGB(10, 20, 30));
  const fs::path file = Dir / "rgb.png";
  ASSERT_TRUE(SaveBitmapAsPng(bitmap, file.string(), "Someone", "", "", "", nullptr));
  const pngtest::Decoded png = ReadWithLibpng(file);
  EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(TextsOf(png), (std::map<std::string, std::string>{{"Author", "Someone"}}));
  const Bytes first = png.Row(0);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 3), (Bytes{10, 20, 30}));
}

}  // namespace
}  // namespace nivellum
