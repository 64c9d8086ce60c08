// The BMP files TBitmap and TExtBitmap write: byte layout and what an
// independent reader (Pillow) sees in them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "BmpTestUtil.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"

using namespace nivellum;
using namespace bmptest;

namespace {

// The test card's shape: left half black, right half white, grey palette.
void MakeCard(TExtBitmap& card) {
  card.SetWidth(400);
  card.SetHeight(450);
  card.SetPixelFormat(TPixelFormat::pf8bit);
  // SetGreyPalette leaves a bitmap alone unless it is 8-bit and has a palette, so it comes after
  // SetPixelFormat. With the ramp in place a pixel's index equals its grey level, which lets the
  // layout test compare raw file bytes with 0, 17 and 255.
  card.SetGreyPalette();
  card.Canvas().Brush().Color = clBlack;
  card.Canvas().FillRect(TRect{0, 0, 200, 450});
  card.Canvas().Brush().Color = clWhite;
  card.Canvas().FillRect(TRect{200, 0, 400, 450});
  card.Canvas().Brush().Color = RGB(17, 17, 17);
  card.Canvas().FillRect(TRect{20, 20, 60, 40});
}

}  // namespace

TEST(BmpWriter, TestCardFileLayout) {
  TExtBitmap card;
  MakeCard(card);
  const auto path = TestDir() / "grey.bmp";
  card.SaveToFile(path.string());
  const Bytes file = ReadFileBytes(path);
  // 1078 is the 14-byte file header, the 40-byte information header and 256 table entries of 4
  // bytes. A row of 400 one-byte pixels is already a multiple of 4, so 450 rows give exactly
  // 180000 bytes without padding.
  ASSERT_EQ(file.size(), 1078u + 180000u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(Le32(file, 2), 181078u);
  EXPECT_EQ(Le32(file, 6), 0u);
  EXPECT_EQ(Le32(file, 10), 1078u);
  EXPECT_EQ(Le32(file, 14), 40u);
  EXPECT_EQ(Le32(file, 18), 400u);
  EXPECT_EQ(Le32(file, 22), 450u);
  EXPECT_EQ(Le16(file, 26), 1u);
  EXPECT_EQ(Le16(file, 28), 8u);
  EXPECT_EQ(Le32(file, 30), 0u);
  EXPECT_EQ(Le32(file, 34), 180000u);
  EXPECT_EQ(Le32(file, 38), 0u);
  EXPECT_EQ(Le32(file, 42), 0u);
  EXPECT_EQ(Le32(file, 46), 256u);
  EXPECT_EQ(Le32(file, 50), 0u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(file[54 + 4 * i], i);
    EXPECT_EQ(file[55 + 4 * i], i);
    EXPECT_EQ(file[56 + 4 * i], i);
    EXPECT_EQ(file[57 + 4 * i], 0);
  }
  EXPECT_EQ(file[1078], 0);                               // bottom-left pixel
  EXPECT_EQ(file.back(), 255);                            // top-right pixel
  // Row 30 from the top is stored as row 450 - 1 - 30 = 419 from the bottom, so the byte is at
  // 1078 + 419 * 400 + 30 = 168708.
  EXPECT_EQ(file[1078 + 400 * (450 - 1 - 30) + 30], 17);  // the patch, counted bottom-up

  const PilImage pil = DecodeWithPil(path);
  ASSERT_TRUE(pil.Ok);
  ASSERT_EQ(pil.Width, 400);
  ASSERT_EQ(pil.Height, 450);
  for (int y = 0; y < 450; y += 7)
    for (int x = 0; x < 400; x += 3) ASSERT_EQ(pil.Pixel(x, y), card.GetPixelColor(x, y));
}

struct PaddingCase {
  const char* Name;
  TPixelFormat Format;
  // Stored length of one row including padding; PaddingBytes is the tail of it. For 401 pixels, 8
  // bits need 401 bytes, rounded up to 404 with 3 of padding, and 24 bits need 1203, rounded up to
  // 1204 with 1.
  uint32_t RowBytes;
  uint32_t PaddingBytes;
};

class BmpWriterPadding : public ::testing::TestWithParam<PaddingCase> {};

TEST_P(BmpWriterPadding, RowsOf401PixelsEndInZeroBytes) {
  const PaddingCase& c = GetParam();
  TBitmap bitmap;
  bitmap.SetPixelFormat(c.Format);
  // The grey ramp makes the fill colour index 200, so the last pixel byte of a row is 200 in both
  // formats.
  if (c.Format == TPixelFormat::pf8bit) bitmap.SetPalette(GreyRamp());
  bitmap.SetSize(401, 3);
  bitmap.Canvas().Brush().Color = RGB(200, 200, 200);
  bitmap.Canvas().FillRect(TRect{0, 0, 401, 3});
  // Stray bytes in the stored padding must not reach the file.
  for (int y = 0; y < 3; ++y)
    for (uint32_t k = c.RowBytes - c.PaddingBytes; k < c.RowBytes; ++k)
      bitmap.ScanLine(y)[k] = 0xAA;
  const Bytes file = SaveToBytes(bitmap);
  const uint32_t offBits = Le32(file, 10);
  ASSERT_EQ(file.size(), offBits + 3 * c.RowBytes);
  EXPECT_EQ(Le32(file, 34), 3 * c.RowBytes);
  for (uint32_t y = 0; y < 3; ++y) {
    const size_t row = offBits + y * c.RowBytes;
    // Guards the other side of the boundary: the writer may clear only the padding, not the last
    // pixel byte, which is byte 400 of the row in the 8-bit case.
    EXPECT_EQ(file[row + c.RowBytes - c.PaddingBytes - 1], 200) << y;
    for (uint32_t k = c.RowBytes - c.PaddingBytes; k < c.RowBytes; ++k)
      EXPECT_EQ(file[row + k], 0) << "row " << y << " byte " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, BmpWriterPadding,
                         ::testing::Values(PaddingCase{"EightBits", TPixelFormat::pf8bit, 404, 3},
                                           PaddingCase{"TwentyFourBits", TPixelFormat::pf24bit,
                                                       1204, 1}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BmpWriter, TwentyFourBitWithPaletteStreamKeepsATableFileDoesNot) {
  TExtBitmap bitmap;
  // The bitmap is 24-bit without setting a format: 5 pixels take 15 bytes, stored as 16, which is
  // the 2 * 16 in both size checks.
  bitmap.SetSize(5, 2);
  bitmap.SetPalette(GreyRamp(20));

  const Bytes streamed = SaveToBytes(bitmap);
  EXPECT_EQ(Le32(streamed, 10), 54u + 4 * 20);
  EXPECT_EQ(Le32(streamed, 46), 20u);
  EXPECT_EQ(Le32(streamed, 2), streamed.size());
  EXPECT_EQ(streamed.size(), 54u + 4 * 20 + 2 * 16);
  EXPECT_EQ(streamed[54 + 4 * 19], 19);
  // Streaming must leave the palette in place; SaveToFile below drops it from the bitmap itself,
  // and that loss is the one change reported.
  ASSERT_NE(bitmap.GetPalette(), nullptr);

  const auto path = TestDir() / "rgb.bmp";
  int changes = 0;
  bitmap.OnChange = [&](TObject*) { ++changes; };
  bitmap.SaveToFile(path.string());
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(bitmap.GetPalette(), nullptr);
  const Bytes file = ReadFileBytes(path);
  EXPECT_EQ(Le32(file, 10), 54u);
  EXPECT_EQ(Le32(file, 46), 0u);
  EXPECT_EQ(file.size(), 54u + 2 * 16);
}

TEST(BmpWriter, HalftonePaletteOfATwentyFourBitBitmapIsNotWritten) {
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  bitmap.SetPalette(CreateHalftonePalette());
  const Bytes file = SaveToBytes(bitmap);
  // The bitmap does have a palette, yet the pixels start right behind the 54 header bytes: unlike
  // the ramp in the previous test, the halftone palette gives no table.
  EXPECT_EQ(Le32(file, 10), 54u);
  EXPECT_EQ(Le32(file, 46), 0u);
}

TEST(BmpWriter, LargePaletteOfATwentyFourBitBitmapIsCutTo256) {
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  bitmap.SetPalette(GreyRamp(256));
  const Bytes file = SaveToBytes(bitmap);
  EXPECT_EQ(Le32(file, 46), 256u);
  EXPECT_EQ(Le32(file, 10), 1078u);
}

TEST(BmpWriter, BitmapWithoutPixelsWritesNothing) {
  TExtBitmap empty;
  EXPECT_TRUE(SaveToBytes(empty).empty());
  const auto path = TestDir() / "empty.bmp";
  // The old content shows that saving an empty bitmap still truncates an existing file instead of
  // leaving it untouched.
  WriteFileBytes(path, Bytes{1, 2, 3});
  empty.SaveToFile(path.string());
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);

  TBitmap noRows;
  noRows.SetSize(10, 0);
  EXPECT_TRUE(SaveToBytes(noRows).empty());
}

// Every format written, then read back by Pillow and by our loader.
struct FormatCase {
  const char* Name;
  TPixelFormat Format;
  uint16_t BitCount;
  // 3 means bit fields: three colour masks follow the information header. Only the 16-bit case
  // uses it; 15-bit pixels are written with 0, whose standard layout is 5-5-5.
  uint32_t Compression;
  uint32_t ColoursUsed;
};

class BmpWriterFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(BmpWriterFormats, PillowAndOurLoaderSeeTheSamePixels) {
  const FormatCase& c = GetParam();
  TBitmap bitmap;
  bitmap.SetPixelFormat(c.Format);
  // Thirteen pixels leave padding in every row except at 32 bits, for example 2 bytes stored as 4
  // at 1 bit and 39 as 40 at 24 bits.
  FillColors(bitmap, 13, 5,
             {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), clWhite, clBlack, RGB(255, 255, 0),
              RGB(128, 128, 128), RGB(0, 255, 255), RGB(66, 0, 132)});
  const auto path = TestDir() / (std::string(c.Name) + ".bmp");
  bitmap.SaveToFile(path.string());
  const Bytes file = ReadFileBytes(path);
  EXPECT_EQ(Le16(file, 28), c.BitCount);
  EXPECT_EQ(Le32(file, 30), c.Compression);
  EXPECT_EQ(Le32(file, 46), c.ColoursUsed);
  if (c.Compression == 3) {
    EXPECT_EQ(Le32(file, 54), 0xF800u);
    EXPECT_EQ(Le32(file, 58), 0x07E0u);
    EXPECT_EQ(Le32(file, 62), 0x001Fu);
  }

  const PilImage pil = DecodeWithPil(path);
  ASSERT_TRUE(pil.Ok);
  ASSERT_EQ(pil.Width, 13);
  ASSERT_EQ(pil.Height, 5);
  TBitmap loaded;
  auto stream = StreamOf(file);
  loaded.LoadFromStream(*stream);
  // Files of 15 and 16 bits both say BitCount 16, so only the compression field and the masks tell
  // them apart for the loader.
  EXPECT_EQ(loaded.GetPixelFormat(), c.Format);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 13; ++x) {
      // The reference is the bitmap's own pixel, not the colour passed to FillColors, because a
      // 1-bit bitmap cannot hold all nine colours.
      EXPECT_EQ(pil.Pixel(x, y), bitmap.GetPixelColor(x, y)) << x << "," << y;
      EXPECT_EQ(loaded.GetPixelColor(x, y), bitmap.GetPixelColor(x, y)) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BmpWriterFormats,
    ::testing::Values(FormatCase{"OneBit", TPixelFormat::pf1bit, 1, 0, 2},
                      FormatCase{"FourBits", TPixelFormat::pf4bit, 4, 0, 16},
                      FormatCase{"EightBits", TPixelFormat::pf8bit, 8, 0, 256},
                      FormatCase{"FifteenBits", TPixelFormat::pf15bit, 16, 0, 0},
                      FormatCase{"SixteenBits", TPixelFormat::pf16bit, 16, 3, 0},
                      FormatCase{"TwentyFourBits", TPixelFormat::pf24bit, 24, 0, 0},
                      FormatCase{"ThirtyTwoBits", TPixelFormat::pf32bit, 32, 0, 0}),
    [](const auto& info) { return std::string(info.param.Name); });
