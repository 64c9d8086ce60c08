// TPngImage::CopyToBitmap and DrawOnCanvas on images built in code.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "../PngTestSupport.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

namespace nivellum {
namespace {

// Fills an image's buffer the way the reader leaves it: rows back to back,
// 16-bit samples least significant byte first.
void Fill(TPngImage& image, uint32_t width, uint32_t height, int channels, int bitDepth,
          const std::vector<uint8_t>& bytes) {
  image.FWidth = width;
  image.FHeight = height;
  image.FChannels = channels;
  image.FBitDepth = bitDepth;
  image.FRowBytes =
      static_cast<int32_t>(width * static_cast<uint32_t>(channels) * (bitDepth == 16 ? 2u : 1u));
  image.AllocateRows();
  ASSERT_EQ(bytes.size(), static_cast<size_t>(image.FRowBytes) * height);
  if (!bytes.empty()) std::memcpy(image.FPixelData, bytes.data(), bytes.size());
}

// A 24-bit bitmap whose every pixel holds the bytes blue, green, red.
void MakeBgrBitmap(TBitmap& bitmap, int width, int height, uint8_t b, uint8_t g, uint8_t r) {
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < width; ++x) {
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
}

std::vector<uint8_t> Bgr(const TBitmap& bitmap, int x, int y) {
  const uint8_t* p = bitmap.ScanLine(y) + 3 * x;
  return {p[0], p[1], p[2]};
}

std::vector<PALETTEENTRY> PaletteOf(const TBitmap& bitmap) {
  const HPALETTE palette = bitmap.GetPalette();
  const uint32_t count = GetPaletteEntries(palette, 0, 256, nullptr);
  std::vector<PALETTEENTRY> entries(count);
  if (count > 0) GetPaletteEntries(palette, 0, count, entries.data());
  return entries;
}

bool IsGreyRamp(const std::vector<PALETTEENTRY>& entries) {
  if (entries.size() != 256) return false;
  for (size_t i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    if (entries[i] != PALETTEENTRY{level, level, level, 0}) return false;
  }
  return true;
}

HPALETTE CreateGreyRampPalette() {
  TLogPalette log;
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    log.palPalEntry.push_back({level, level, level, 0});
  }
  return CreatePalette(log);
}

TEST(PngRender, RgbPixelsLandAsBlueGreenRed) {
  TPngImage image;
  Fill(image, 2, 1, 3, 8, {10, 20, 30, 40, 50, 60});
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  ASSERT_EQ(bitmap.GetWidth(), 2);
  ASSERT_EQ(bitmap.GetHeight(), 1);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf24bit);
  const uint8_t* row = bitmap.ScanLine(0);
  EXPECT_EQ(std::vector<uint8_t>(row, row + 6), (std::vector<uint8_t>{30, 20, 10, 60, 50, 40}));
}

TEST(PngRender, BitmapGrowsToHoldTheImageAtItsOffset) {
  TPngImage image;
  Fill(image, 3, 3, 3, 8, std::vector<uint8_t>(27, 7));
  TBitmap small;
  MakeBgrBitmap(small, 4, 4, 1, 2, 3);
  image.CopyToBitmap(small, 10, 5);
  EXPECT_EQ(small.GetWidth(), 13);
  EXPECT_EQ(small.GetHeight(), 8);
  // What was there stays, the new area is the platform's white, the image
  // sits at its offset.
  EXPECT_EQ(Bgr(small, 0, 0), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Bgr(small, 12, 0), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_EQ(Bgr(small, 9, 5), (std::vector<uint8_t>{255, 255, 255}));
  EXPECT_EQ(Bgr(small, 10, 5), (std::vector<uint8_t>{7, 7, 7}));
  EXPECT_EQ(Bgr(small, 12, 7), (std::vector<uint8_t>{7, 7, 7}));

  TBitmap large;
  MakeBgrBitmap(large, 20, 20, 1, 2, 3);
  image.CopyToBitmap(large, 10, 5);
  EXPECT_EQ(large.GetWidth(), 20);
  EXPECT_EQ(large.GetHeight(), 20);
  EXPECT_EQ(Bgr(large, 13, 8), (std::vector<uint8_t>{1, 2, 3}));
}

struct CompositeCase {
  const char* name;
  uint8_t old;     // every byte of the target pixel before
  uint8_t sample;  // R = G = B of the new pixel
  uint8_t alpha;   // inverted: 0 opaque, 255 transparent
  TColor background;
  std::vector<uint8_t> expected;  // blue, green, red
};

void PrintTo(const CompositeCase& c, std::ostream* os) {
  *os << c.name;
}

class PngRenderComposite : public ::testing::TestWithParam<CompositeCase> {};

TEST_P(PngRenderComposite, BlendsOverWhatTheBitmapHeld) {
  const CompositeCase& c = GetParam();
  TPngImage image;
  Fill(image, 1, 1, 4, 8, {c.sample, c.sample, c.sample, c.alpha});
  image.FBackgroundColor = c.background;
  TBitmap bitmap;
  MakeBgrBitmap(bitmap, 1, 1, c.old, c.old, c.old);
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(Bgr(bitmap, 0, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngRenderComposite,
    ::testing::Values(
        CompositeCase{"HalfTransparentBlackOverWhite", 255, 0, 128, 0, {128, 128, 128}},
        CompositeCase{"QuarterTransparentOverBlack", 0, 200, 64, 0, {149, 149, 149}},
        CompositeCase{"OpaqueCopies", 90, 17, 0, 0x00ABCDEF, {17, 17, 17}},
        CompositeCase{"TransparentTakesBackground", 90, 17, 255, 0x00332211, {0x33, 0x22, 0x11}},
        CompositeCase{"TransparentWithoutBackgroundIsBlack", 90, 17, 255, 0, {0, 0, 0}},
        CompositeCase{"AlmostTransparentKeepsMostOfOld", 200, 0, 254, 0, {199, 199, 199}}),
    [](const auto& param) { return std::string(param.param.name); });

using pngtest::Bytes;

// A one-row 8-bit PNG with a bKGD chunk; the row is stored unfiltered.
Bytes OneRowPng(uint32_t width, uint8_t colorType, const Bytes& background, const Bytes& row) {
  return pngtest::PngFile({pngtest::Ihdr(width, 1, 8, colorType),
                           pngtest::Chunk("bKGD", background), pngtest::IdatOf({row}),
                           pngtest::Iend()});
}

// Alpha from real files, read by the reader and drawn by CopyToBitmap. Four
// pixels each: opaque, fully transparent, and PNG alphas 100 and 200, whose
// blends truncate where rounding would give one more. The reader inverts
// alpha, so the stored A is 255 - alpha and a byte becomes
// (old * A + alpha * new) div 255.

// R, G, B, alpha; bKGD red 12, green 34, blue 56 (16 bits each).
Bytes RgbaFixture() {
  return OneRowPng(4, 6, {0, 12, 0, 34, 0, 56},
                   {200, 30, 90, 255, 7, 8, 9, 0, 53, 27, 68, 100, 197, 29, 93, 200});
}

// Grey, alpha; bKGD grey 77.
Bytes GreyAlphaFixture() {
  return OneRowPng(4, 4, {0, 77}, {90, 255, 9, 0, 60, 100, 150, 200});
}

struct AlphaFixtureCase {
  const char* name;
  Bytes (*file)();
  bool expandToRgb;
  bool overColour;         // into a bitmap holding red 220, green 120, blue 40
  uint8_t expected[4][3];  // blue, green, red of the four pixels
};

void PrintTo(const AlphaFixtureCase& c, std::ostream* os) {
  *os << c.name;
}

class PngRenderAlphaFixture : public ::testing::TestWithParam<AlphaFixtureCase> {};

TEST_P(PngRenderAlphaFixture, CompositesOverWhatTheBitmapHeld) {
  const AlphaFixtureCase& c = GetParam();
  TPngImage image;
  image.FExpandToRgb = c.expandToRgb;
  const Bytes file = c.file();
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  stream.SetPosition(0);
  image.LoadFromStream(stream);
  TBitmap bitmap;
  int x = 0, y = 0;
  if (c.overColour) {
    // Drawn at an offset into a bitmap larger than the image, which keeps its
    // size and every pixel around the image.
    MakeBgrBitmap(bitmap, 6, 3, 40, 120, 220);
    x = 1;
    y = 1;
  }
  image.CopyToBitmap(bitmap, x, y);
  ASSERT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf24bit);
  if (c.overColour) {
    ASSERT_EQ(bitmap.GetWidth(), 6);
    ASSERT_EQ(bitmap.GetHeight(), 3);
    for (int row = 0; row < 3; ++row) {
      for (int col = 0; col < 6; ++col) {
        if (row == 1 && col >= 1 && col <= 4) continue;
        EXPECT_EQ(Bgr(bitmap, col, row), (std::vector<uint8_t>{40, 120, 220})) << col << "," << row;
      }
    }
  } else {
    ASSERT_EQ(bitmap.GetWidth(), 4);
    ASSERT_EQ(bitmap.GetHeight(), 1);
  }
  for (int i = 0; i < 4; ++i) {
    const uint8_t* e = c.expected[i];
    EXPECT_EQ(Bgr(bitmap, x + i, y), (std::vector<uint8_t>{e[0], e[1], e[2]})) << "pixel " << i;
  }
}

// Over white (a new bitmap grows in white), alpha 100 (A 155) and 200 (A 55):
//   RGBA blue  (255*155 + 100*68)  div 255 = 46325 div 255 = 181 (181.67)
//        green (255*155 + 100*27)  div 255 = 42225 div 255 = 165 (165.59)
//        red   (255*155 + 100*53)  div 255 = 44825 div 255 = 175 (175.78)
//        blue  (255*55  + 200*93)  div 255 = 32625 div 255 = 127 (127.94)
//        green (255*55  + 200*29)  div 255 = 19825 div 255 =  77 (77.75)
//        red   (255*55  + 200*197) div 255 = 53425 div 255 = 209 (209.51)
//   grey       (255*155 + 100*60)  div 255 = 45525 div 255 = 178 (178.53)
//              (255*55  + 200*150) div 255 = 44025 div 255 = 172 (172.65)
// Over blue 40, green 120, red 220:
//   RGBA blue  (40*155  + 100*68)  div 255 = 13000 div 255 =  50 (50.98)
//        green (120*155 + 100*27)  div 255 = 21300 div 255 =  83 (83.53)
//        red   (220*155 + 100*53)  div 255 = 39400 div 255 = 154 (154.51)
//        blue  (40*55   + 200*93)  div 255 = 20800 div 255 =  81 (81.57)
//        green (120*55  + 200*29)  div 255 = 12400 div 255 =  48 (48.63)
//        red   (220*55  + 200*197) div 255 = 51500 div 255 = 201 (201.96)
//   grey blue  (40*155  + 100*60)  div 255 = 12200 div 255 =  47 (47.84)
//        green (120*155 + 100*60)  div 255 = 24600 div 255 =  96 (96.47)
//        red   (220*155 + 100*60)  div 255 = 40100 div 255 = 157 (157.25)
//        blue  (40*55   + 200*150) div 255 = 32200 div 255 = 126 (126.27)
//        green (120*55  + 200*150) div 255 = 36600 div 255 = 143 (143.53)
//        red   (220*55  + 200*150) div 255 = 42100 div 255 = 165 (165.10)
// Opaque pixels are copied; fully transparent ones take bKGD whatever the
// bitmap held. Grey with alpha comes out the same whether the reader expands
// it to RGBA or keeps its two channels.
INSTANTIATE_TEST_SUITE_P(
    Files, PngRenderAlphaFixture,
    ::testing::Values(
        AlphaFixtureCase{"RgbaOverWhite",
                         RgbaFixture,
                         true,
                         false,
                         {{90, 30, 200}, {56, 34, 12}, {181, 165, 175}, {127, 77, 209}}},
        AlphaFixtureCase{"RgbaOverColourAtOffset",
                         RgbaFixture,
                         true,
                         true,
                         {{90, 30, 200}, {56, 34, 12}, {50, 83, 154}, {81, 48, 201}}},
        AlphaFixtureCase{"GreyAlphaExpandedOverWhite",
                         GreyAlphaFixture,
                         true,
                         false,
                         {{90, 90, 90}, {77, 77, 77}, {178, 178, 178}, {172, 172, 172}}},
        AlphaFixtureCase{"GreyAlphaOverWhite",
                         GreyAlphaFixture,
                         false,
                         false,
                         {{90, 90, 90}, {77, 77, 77}, {178, 178, 178}, {172, 172, 172}}},
        AlphaFixtureCase{"GreyAlphaExpandedOverColourAtOffset",
                         GreyAlphaFixture,
                         true,
                         true,
                         {{90, 90, 90}, {77, 77, 77}, {47, 96, 157}, {126, 143, 165}}},
        AlphaFixtureCase{"GreyAlphaOverColourAtOffset",
                         GreyAlphaFixture,
                         false,
                         true,
                         {{90, 90, 90}, {77, 77, 77}, {47, 96, 157}, {126, 143, 165}}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PngRender, RgbaChannelsKeepTheirOrderWhenBlended) {
  TPngImage image;
  Fill(image, 1, 1, 4, 8, {255, 0, 60, 51});  // R, G, B, inverted alpha 51 (20 %)
  TBitmap bitmap;
  MakeBgrBitmap(bitmap, 1, 1, 0, 0, 0);
  image.CopyToBitmap(bitmap, 0, 0);
  // (0 * 51 + 204 * s) div 255
  EXPECT_EQ(Bgr(bitmap, 0, 0), (std::vector<uint8_t>{48, 0, 204}));
}

TEST(PngRender, TransparentFlagFollowsTheImage) {
  TPngImage image;
  Fill(image, 1, 1, 3, 8, {1, 2, 3});
  TBitmap bitmap;
  image.FTransparent = true;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_TRUE(bitmap.GetTransparent());
  image.FTransparent = false;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_FALSE(bitmap.GetTransparent());
}

TEST(PngRender, PaletteEntriesBecomeTheBitmapPalette) {
  TPngImage image;
  Fill(image, 4, 1, 1, 8, {0, 5, 10, 15});
  image.FColorType = 3;
  image.FPaletteCount = 16;
  for (int i = 0; i < 16; ++i) {
    image.FPalette[i][0] = static_cast<uint8_t>(i * 16);
    image.FPalette[i][1] = static_cast<uint8_t>(255 - i);
    image.FPalette[i][2] = static_cast<uint8_t>(i);
  }
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf8bit);
  const auto palette = PaletteOf(bitmap);
  ASSERT_EQ(palette.size(), 16u);
  EXPECT_EQ(palette[15], (PALETTEENTRY{240, 240, 15, 0}));
  const uint8_t* row = bitmap.ScanLine(0);
  EXPECT_EQ(std::vector<uint8_t>(row, row + 4), (std::vector<uint8_t>{0, 5, 10, 15}));
  EXPECT_EQ(bitmap.GetPixelColor(3, 0), RGB(240, 240, 15));
}

TEST(PngRender, GreyImageKeepsAGreyPaletteTheBitmapHas) {
  TPngImage image;
  Fill(image, 3, 1, 1, 8, {0, 128, 255});
  image.FColorType = 0;
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetSize(3, 1);
  bitmap.SetPalette(CreateGreyRampPalette());
  const HPALETTE before = bitmap.GetPalette();
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.GetPalette(), before);
  EXPECT_TRUE(IsGreyRamp(PaletteOf(bitmap)));
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), RGB(128, 128, 128));
}

// Grey levels shown through the halftone palette would come out as unrelated
// colours, so a grey image brings its own ramp.
TEST(PngRender, GreyImageGivesANewBitmapTheGreyRamp) {
  TPngImage image;
  Fill(image, 4, 1, 1, 8, {0, 37, 200, 255});
  image.FColorType = 0;
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf8bit);
  EXPECT_TRUE(IsGreyRamp(PaletteOf(bitmap)));
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), RGB(37, 37, 37));
  EXPECT_EQ(bitmap.GetPixelColor(2, 0), RGB(200, 200, 200));
}

TEST(PngRender, PaletteIndicesWithoutEntriesKeepThePlatformPalette) {
  TPngImage image;
  Fill(image, 2, 1, 1, 8, {3, 9});
  image.FColorType = 3;
  image.FPaletteCount = 0;
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf8bit);
  EXPECT_TRUE(IsHalftonePalette(bitmap.GetPalette()));
  EXPECT_EQ(bitmap.ScanLine(0)[0], 3);
  EXPECT_EQ(bitmap.ScanLine(0)[1], 9);
}

TEST(PngRender, NewImageOnlySwitchesTheBitmapTo24Bits) {
  TPngImage image;
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetSize(2, 2);
  bitmap.Canvas().Brush().Color = clBlack;
  bitmap.Canvas().FillRect({0, 0, 2, 2});
  bitmap.SetTransparent(true);
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf24bit);
  EXPECT_FALSE(bitmap.GetTransparent());
  EXPECT_EQ(bitmap.GetWidth(), 2);
  EXPECT_EQ(bitmap.GetHeight(), 2);
  EXPECT_EQ(bitmap.GetPixelColor(1, 1), clBlack);
}

struct RefusalCase {
  const char* name;
  uint32_t width;
  uint32_t height;
  int32_t x;
  int32_t y;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class PngRenderRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PngRenderRefusal, LeavesTheBitmapUnchanged) {
  const RefusalCase& c = GetParam();
  TPngImage image;
  image.FWidth = c.width;
  image.FHeight = c.height;
  image.FChannels = 3;
  TBitmap bitmap;
  MakeBgrBitmap(bitmap, 2, 2, 1, 2, 3);
  bitmap.SetTransparent(true);
  try {
    image.CopyToBitmap(bitmap, c.x, c.y);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), c.message);
  }
  EXPECT_EQ(bitmap.GetWidth(), 2);
  EXPECT_EQ(bitmap.GetHeight(), 2);
  EXPECT_TRUE(bitmap.GetTransparent());
  EXPECT_EQ(Bgr(bitmap, 1, 1), (std::vector<uint8_t>{1, 2, 3}));
}

constexpr uint32_t kHuge = 2147483648u;
constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, PngRenderRefusal,
    ::testing::Values(
        RefusalCase{"WidthAbove31Bits", kHuge, 1, 0, 0, "Image too wide"},
        RefusalCase{"HeightAbove31Bits", 1, kHuge, 0, 0, "Image too high"},
        RefusalCase{"HeightIsTestedFirst", kHuge, kHuge, 0, 0, "Image too high"},
        RefusalCase{"MaximalWidth", 0xFFFFFFFFu, 1, 0, 0, "Image too wide"},
        // The grown size would not fit the bitmap's int sizes.
        RefusalCase{"OffsetPushesWidthPast31Bits", 2147483647u, 1, 1, 0, "Image too wide"},
        RefusalCase{"OffsetPushesHeightPast31Bits", 1, 2, 0, kMaxInt, "Image too high"},
        RefusalCase{"NegativeColumn", 1, 1, -1, 0, "Negative image position"},
        RefusalCase{"NegativeRow", 1, 1, 0, -1, "Negative image position"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PngRender, BufferShorterThanTheRowsIsRefused) {
  TPngImage image;
  Fill(image, 2, 2, 3, 8, std::vector<uint8_t>(12, 0));
  image.FRowBytes = 5;  // claims rows shorter than 2 RGB pixels
  TBitmap bitmap;
  MakeBgrBitmap(bitmap, 1, 1, 1, 2, 3);
  EXPECT_THROW(image.CopyToBitmap(bitmap, 0, 0), Exception);
  EXPECT_EQ(bitmap.GetWidth(), 1);
  EXPECT_EQ(Bgr(bitmap, 0, 0), (std::vector<uint8_t>{1, 2, 3}));
}

// 16-bit samples: the most significant byte counts, and rows are FRowBytes
// apart (twice the 8-bit pace).
TEST(PngRender, SixteenBitRgbUsesTheHighBytes) {
  TPngImage image;
  // Two rows of two pixels, samples least significant byte first.
  Fill(image, 2, 2, 3, 16, {0x01, 10, 0x02, 20, 0x03, 30, 0xFF, 40,  0xFF, 50,  0xFF, 60,
                            0x00, 70, 0x00, 80, 0x00, 90, 0x80, 100, 0x80, 110, 0x80, 120});
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(Bgr(bitmap, 0, 0), (std::vector<uint8_t>{30, 20, 10}));
  EXPECT_EQ(Bgr(bitmap, 1, 0), (std::vector<uint8_t>{60, 50, 40}));
  EXPECT_EQ(Bgr(bitmap, 0, 1), (std::vector<uint8_t>{90, 80, 70}));
  EXPECT_EQ(Bgr(bitmap, 1, 1), (std::vector<uint8_t>{120, 110, 100}));
}

TEST(PngRender, SixteenBitRgbaBlendsWithTheHighBytes) {
  TPngImage image;
  // R = 0x00FF, G = B = 0; inverted alpha 0x40FF (high byte 64).
  Fill(image, 2, 1, 4, 16,
       {0xFF, 0x00, 0, 0, 0, 0, 0xFF, 0x40, 0x00, 0xC8, 0, 0, 0, 0, 0xFF, 0xFF});
  image.FBackgroundColor = RGB(1, 2, 3);
  TBitmap bitmap;
  MakeBgrBitmap(bitmap, 2, 1, 255, 255, 255);
  image.CopyToBitmap(bitmap, 0, 0);
  // (255 * 64 + 191 * 0) div 255 = 64 for every byte.
  EXPECT_EQ(Bgr(bitmap, 0, 0), (std::vector<uint8_t>{64, 64, 64}));
  EXPECT_EQ(Bgr(bitmap, 1, 0), (std::vector<uint8_t>{3, 2, 1}));
}

TEST(PngRender, SixteenBitGreyUsesTheHighByte) {
  TPngImage image;
  Fill(image, 2, 1, 1, 16, {0xFF, 0x12, 0x00, 0xFE});
  image.FColorType = 0;
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.ScanLine(0)[0], 0x12);
  EXPECT_EQ(bitmap.ScanLine(0)[1], 0xFE);
}

// Grey with alpha is blended like RGBA into a 24-bit bitmap.
TEST(PngRender, GreyAlphaIsBlendedInto24Bits) {
  TPngImage image;
  Fill(image, 3, 1, 2, 8, {40, 0, 0, 128, 9, 255});
  image.FBackgroundColor = RGB(10, 20, 30);
  TBitmap bitmap;
  MakeBgrBitmap(bitmap, 3, 1, 255, 255, 255);
  image.CopyToBitmap(bitmap, 0, 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf24bit);
  EXPECT_EQ(Bgr(bitmap, 0, 0), (std::vector<uint8_t>{40, 40, 40}));
  EXPECT_EQ(Bgr(bitmap, 1, 0), (std::vector<uint8_t>{128, 128, 128}));
  EXPECT_EQ(Bgr(bitmap, 2, 0), (std::vector<uint8_t>{30, 20, 10}));
}

TEST(PngRender, DrawOnCanvasPaintsAtTheOrigin) {
  TPngImage image;
  Fill(image, 2, 2, 3, 8, {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9});
  TBitmap target;
  MakeBgrBitmap(target, 5, 5, 100, 100, 100);
  image.DrawOnCanvas(target.Canvas());
  EXPECT_EQ(target.GetPixelColor(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(target.GetPixelColor(1, 0), RGB(0, 255, 0));
  EXPECT_EQ(target.GetPixelColor(0, 1), RGB(0, 0, 255));
  EXPECT_EQ(target.GetPixelColor(1, 1), RGB(9, 9, 9));
  EXPECT_EQ(target.GetPixelColor(2, 2), RGB(100, 100, 100));
  EXPECT_EQ(target.GetWidth(), 5);
}

// With FTransparent set, the platform leaves out every pixel of the colour of
// the drawn bitmap's bottom-left pixel: here the background colour that the
// fully transparent pixels take, which an opaque pixel at (1, 1) shares.
struct TransparentDrawCase {
  const char* name;
  bool transparent;
  TColor expected[2][3];  // [row][column]
};

void PrintTo(const TransparentDrawCase& c, std::ostream* os) {
  *os << c.name;
}

class PngDrawTransparent : public ::testing::TestWithParam<TransparentDrawCase> {};

TEST_P(PngDrawTransparent, LeavesOutTheBottomLeftColourOnlyWhenSet) {
  const TColor kept = RGB(100, 100, 100);
  const TColor background = RGB(1, 2, 3);
  TPngImage image;
  // RGBA with inverted alpha: 255 is fully transparent.
  Fill(image, 3, 2, 4, 8, {200, 0, 0, 0,   /**/ 0, 200, 0, 0, /**/ 9, 9, 9,   255,
                           7,   7, 7, 255, /**/ 1, 2,   3, 0, /**/ 0, 0, 200, 0});
  image.FBackgroundColor = background;
  image.FTransparent = GetParam().transparent;
  TBitmap target;
  MakeBgrBitmap(target, 4, 3, 100, 100, 100);
  image.DrawOnCanvas(target.Canvas());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(target.GetPixelColor(x, y), GetParam().expected[y][x]) << x << "," << y;
  EXPECT_EQ(target.GetPixelColor(3, 2), kept);
}

INSTANTIATE_TEST_SUITE_P(Flag, PngDrawTransparent,
                         ::testing::Values(
                             TransparentDrawCase{
                                 "Set",
                                 true,
                                 {{RGB(200, 0, 0), RGB(0, 200, 0), RGB(100, 100, 100)},
                                  {RGB(100, 100, 100), RGB(100, 100, 100), RGB(0, 0, 200)}}},
                             TransparentDrawCase{"Clear",
                                                 false,
                                                 {{RGB(200, 0, 0), RGB(0, 200, 0), RGB(1, 2, 3)},
                                                  {RGB(1, 2, 3), RGB(1, 2, 3), RGB(0, 0, 200)}}}),
                         [](const auto& param) { return std::string(param.param.name); });

// Long rows at an odd offset, so that the row loops run their wide steps and
// their leftovers: every pixel is checked against the compositing rule
// computed here, for every alpha over varied old bytes.
struct LongRowCase {
  const char* name;
  int channels;
  int bitDepth;
};

class PngRenderLongRows : public ::testing::TestWithParam<LongRowCase> {};

TEST_P(PngRenderLongRows, EveryPixelFollowsTheRule) {
  const LongRowCase& c = GetParam();
  constexpr uint32_t kWidth = 1027, kHeight = 3;
  constexpr int kX = 5;
  const int bytesPerSample = c.bitDepth == 16 ? 2 : 1;
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(seed >> 16);
  };
  // samples[y][x][k]: the 8 bits that count; the buffer gets noise in the
  // low byte of 16-bit samples.
  std::vector<uint8_t> samples(size_t{kWidth} * kHeight * c.channels);
  std::vector<uint8_t> buffer;
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = next();
    // Alpha runs through every value, 0 and 255 included.
    if (c.channels % 2 == 0 && i % c.channels == static_cast<size_t>(c.channels - 1))
      samples[i] = static_cast<uint8_t>((i / c.channels) * 7);
    if (bytesPerSample == 2) buffer.push_back(next());
    buffer.push_back(samples[i]);
  }
  TPngImage image;
  Fill(image, kWidth, kHeight, c.channels, c.bitDepth, buffer);
  image.FBackgroundColor = RGB(11, 22, 33);

  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(kX + kWidth + 2, kHeight);
  std::vector<uint8_t> before;
  for (int y = 0; y < static_cast<int>(kHeight); ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int i = 0; i < (kX + static_cast<int>(kWidth) + 2) * 3; ++i) row[i] = next();
    before.insert(before.end(), row, row + (kX + kWidth + 2) * 3);
  }
  image.CopyToBitmap(bitmap, kX, 0);

  const size_t rowLength = (kX + kWidth + 2) * 3;
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* row = bitmap.ScanLine(static_cast<int>(y));
    const uint8_t* old = before.data() + y * rowLength;
    for (size_t i = 0; i < kX * 3; ++i) ASSERT_EQ(row[i], old[i]) << "left of the image";
    for (size_t i = (kX + kWidth) * 3; i < rowLength; ++i)
      ASSERT_EQ(row[i], old[i]) << "right of the image";
    for (uint32_t x = 0; x < kWidth; ++x) {
      const uint8_t* s = samples.data() + (size_t{y} * kWidth + x) * c.channels;
      const uint8_t* t = row + (kX + x) * 3;
      const uint8_t* o = old + (kX + x) * 3;
      const uint8_t red = s[0];
      const uint8_t green = c.channels == 2 ? s[0] : s[1];
      const uint8_t blue = c.channels == 2 ? s[0] : s[2];
      const int alpha = c.channels == 3 ? 0 : s[c.channels - 1];
      const uint8_t news[3] = {blue, green, red};
      const uint8_t backgrounds[3] = {33, 22, 11};
      for (int k = 0; k < 3; ++k) {
        int expected = news[k];
        if (alpha == 255)
          expected = backgrounds[k];
        else if (alpha != 0)
          expected = (o[k] * alpha + (255 - alpha) * news[k]) / 255;
        ASSERT_EQ(t[k], expected) << "pixel " << x << "," << y << " byte " << k << " alpha "
                                  << alpha;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngRenderLongRows,
                         ::testing::Values(LongRowCase{"Rgb8", 3, 8}, LongRowCase{"Rgba8", 4, 8},
                                           LongRowCase{"GreyAlpha8", 2, 8},
                                           LongRowCase{"Rgb16", 3, 16},
                                           LongRowCase{"Rgba16", 4, 16},
                                           LongRowCase{"GreyAlpha16", 2, 16}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace nivellum
