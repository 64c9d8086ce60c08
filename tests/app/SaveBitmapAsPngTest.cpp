// SaveBitmapAsPng, checked by reading its files back with libpng and zlib
// driven directly.

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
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

namespace nivellum {
namespace {

namespace fs = std::filesystem;

struct DecodedPng {
  uint32_t Width = 0, Height = 0;
  int BitDepth = 0, ColorType = -1;
  bool HasPalette = false;
  std::map<std::string, std::string> Texts;
  std::vector<std::vector<uint8_t>> Rows;
};

DecodedPng ReadWithLibpng(const fs::path& file) {
  DecodedPng out;
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) throw std::runtime_error("cannot open " + file.string());
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    throw std::runtime_error("libpng failed on " + file.string());
  }
  png_init_io(png, f);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out.Width = png_get_image_width(png, info);
  out.Height = png_get_image_height(png, info);
  out.BitDepth = png_get_bit_depth(png, info);
  out.ColorType = png_get_color_type(png, info);
  out.HasPalette = png_get_valid(png, info, PNG_INFO_PLTE) != 0;
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count; ++i)
    out.Texts[texts[i].key] = std::string(texts[i].text, texts[i].text_length);
  const png_bytepp rows = png_get_rows(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  for (uint32_t y = 0; y < out.Height; ++y) out.Rows.emplace_back(rows[y], rows[y] + rowBytes);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(f);
  return out;
}

// The filter type byte of every row, from the inflated IDAT data.
std::vector<uint8_t> IdatData(const std::vector<uint8_t>& bytes);

std::vector<int> RowFilterTypes(const fs::path& file, size_t rowBytes, uint32_t height) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> idat = IdatData({(std::istreambuf_iterator<char>(in)), {}});
  std::vector<uint8_t> raw((rowBytes + 1) * height);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, idat.data(), idat.size()) != Z_OK || rawSize != raw.size())
    throw std::runtime_error("IDAT does not inflate to the image size");
  std::vector<int> types;
  for (uint32_t y = 0; y < height; ++y) types.push_back(raw[y * (rowBytes + 1)]);
  return types;
}

// The IDAT payload of a PNG file, all IDAT chunks joined.
std::vector<uint8_t> IdatData(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> idat;
  for (size_t pos = 8; pos + 12 <= bytes.size();) {
    const uint32_t length = (uint32_t(bytes[pos]) << 24) | (uint32_t(bytes[pos + 1]) << 16) |
                            (uint32_t(bytes[pos + 2]) << 8) | bytes[pos + 3];
    if (std::string(bytes.begin() + pos + 4, bytes.begin() + pos + 8) == "IDAT")
      idat.insert(idat.end(), bytes.begin() + pos + 8, bytes.begin() + pos + 8 + length);
    pos += 12 + length;
  }
  return idat;
}

void AppendToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// The card's rows encoded by libpng driven directly: 8-bit grey, the card's
// filters None, Sub and Paeth, and the given zlib level.
std::vector<uint8_t> ReferenceIdat(const TBitmap& card, int level) {
  std::vector<uint8_t> file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng failed on the reference encode");
  }
  png_set_write_fn(png, &file, AppendToVector, nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, card.GetWidth(), card.GetHeight(), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH);
  png_write_info(png, info);
  for (int y = 0; y < card.GetHeight(); ++y)
    png_write_row(png, const_cast<png_bytep>(card.ScanLine(y)));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return IdatData(file);
}

class SaveBitmapAsPngTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir = fs::temp_directory_path() /
          ("nivellum-savepng-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(Dir);
    fs::create_directories(Dir);
    SetScreenPixelsPerInch(96);
    Card.SetWidth(400);
    Card.SetHeight(450);
    Card.SetPixelFormat(TPixelFormat::pf8bit);
    Card.SetGreyPalette();
    DrawTestCard(Card);
  }
  void TearDown() override { fs::remove_all(Dir); }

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
  const DecodedPng png = ReadWithLibpng(file);
  EXPECT_EQ(png.Width, 400u);
  EXPECT_EQ(png.Height, 450u);
  EXPECT_EQ(png.BitDepth, 8);
  EXPECT_EQ(png.ColorType, PNG_COLOR_TYPE_GRAY);
  EXPECT_FALSE(png.HasPalette);
  for (int y = 0; y < 450; ++y) {
    const uint8_t* row = Card.ScanLine(y);
    ASSERT_EQ(png.Rows[y], std::vector<uint8_t>(row, row + 400)) << "row " << y;
  }
}

TEST_F(SaveBitmapAsPngTest, WritesTheFourTexts) {
  const fs::path file = Dir / "grey.png";
  SaveCard(file);
  const std::map<std::string, std::string> want{{"Author", "Velmorin"},
                                                {"Description", "Nivellum testcard"},
                                                {"Software", "https://nivellum.example/"},
                                                {"Title", "Nivellum"}};
  EXPECT_EQ(ReadWithLibpng(file).Texts, want);
}

TEST_F(SaveBitmapAsPngTest, RowsUseOnlyNoneSubAndPaeth) {
  const fs::path file = Dir / "grey.png";
  SaveCard(file);
  for (const int type : RowFilterTypes(file, 400, 450))
    ASSERT_TRUE(type == 0 || type == 1 || type == 4) << "filter type " << type;
}

// Same rows and filters, so the compressed stream is libpng's at level 4 to
// the byte; level 3, the default, gives another stream for the card.
TEST_F(SaveBitmapAsPngTest, CompressesAtLevelFour) {
  const fs::path file = Dir / "grey.png";
  SaveTestCardFiles(Card, file.string(), (Dir / "grey.bmp").string());
  std::ifstream in(file, std::ios::binary);
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(in)), {});
  const std::vector<uint8_t> levelFour = ReferenceIdat(Card, 4);
  ASSERT_NE(ReferenceIdat(Card, 3), levelFour) << "the card cannot tell level 3 from level 4";
  EXPECT_EQ(IdatData(written), levelFour);
}

TEST_F(SaveBitmapAsPngTest, ReplacesAnExistingFile) {
  const fs::path file = Dir / "grey.png";
  { std::ofstream(file) << std::string(100000, 'x'); }
  SaveCard(file);
  EXPECT_EQ(ReadWithLibpng(file).Width, 400u);
}

TEST_F(SaveBitmapAsPngTest, HandsProgressToTheCallersHandler) {
  int notifications = 0;
  SaveCard(Dir / "grey.png", [&](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                                 const std::string&) { ++notifications; });
  EXPECT_GT(notifications, 0);
}

TEST_F(SaveBitmapAsPngTest, DirectoryInTheWayFailsWithThePlatformsMessage) {
  const fs::path file = Dir / "grey.png";
  fs::create_directory(file);
  try {
    SaveCard(file);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + file.string() + "\". Is a directory");
  }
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
  bitmap.Canvas().SetPixel(0, 0, RGB(10, 20, 30));
  const fs::path file = Dir / "rgb.png";
  ASSERT_TRUE(SaveBitmapAsPng(bitmap, file.string(), "Someone", "", "", "", nullptr));
  const DecodedPng png = ReadWithLibpng(file);
  EXPECT_EQ(png.ColorType, PNG_COLOR_TYPE_RGB);
  EXPECT_EQ(png.Texts, (std::map<std::string, std::string>{{"Author", "Someone"}}));
  EXPECT_EQ(png.Rows[0][0], 10);
  EXPECT_EQ(png.Rows[0][1], 20);
  EXPECT_EQ(png.Rows[0][2], 30);
}

}  // namespace
}  // namespace nivellum
