// Hostile and truncated BMP input through the registered loader (TExtBitmap):
// uncompressed headers that claim pictures far beyond what the file carries,
// and RLE pictures above the RLE ceiling, are refused before the picture is
// allocated; valid RLE files within it load however little data they need;
// ordinary truncated files load the part they have or fail with the stream's
// message.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "BmpTestUtil.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"
#include "tests/support/PeakMemory.h"

using namespace nivellum;
using namespace bmptest;
using testsupport::kMiB;
using testsupport::PeakGrowthOf;

namespace {

const std::filesystem::path kSuite = std::filesystem::path(NIVELLUM_TESTDATA) / "bmpsuite";

// Generous for the files below, far below the pictures their headers claim.
constexpr int64_t kMemoryBudget = 64 * kMiB;

// A black-and-white 1-bit file of the given size with `dataBytes` bytes of
// white pixels (rows bottom-up), cut there.
Bytes OneBit(int32_t width, int32_t height, size_t dataBytes) {
  BmpFixture f;
  f.Width = width;
  f.Height = height;
  f.BitCount = 1;
  f.ClrUsed = 2;
  f.Table = {0, 0, 0, 0, 255, 255, 255, 0};
  f.Pixels.assign(dataBytes, 0xFF);
  return BuildBmp(f);
}

// An 8-bit header of the given size on a file of exactly `fileSize` bytes,
// with one colour-table entry, kEntryZero.
constexpr TColor kEntryZero = RGB(3, 2, 1);
Bytes EightBitOn(int32_t width, int32_t height, size_t fileSize) {
  BmpFixture f;
  f.Width = width;
  f.Height = height;
  f.ClrUsed = 1;
  f.Table = {1, 2, 3, 0};
  Bytes file = BuildBmp(f);
  file.resize(fileSize, 0);
  return file;
}

// An RLE8 or RLE4 file with eight colours, entry k = (red 255, green 32k,
// blue k), whose pixel data is only end-of-bitmap.
Bytes EndOfBitmapOnly(uint16_t bits, int32_t width, int32_t height) {
  BmpFixture f;
  f.Width = width;
  f.Height = height;
  f.BitCount = bits;
  f.Compression = bits == 8 ? 1 : 2;
  f.ClrUsed = 8;
  for (uint8_t k = 0; k < 8; ++k) f.Table.insert(f.Table.end(), {k, uint8_t(32 * k), 255, 0});
  f.Pixels = {0, 1};
  f.SizeImage = 2;
  return BuildBmp(f);
}

// File row y (from the bottom) starts with a run of 1 + y % 255 pixels of
// index 1 + y % 7 (RLE4: alternating with 7 - y % 7), then end-of-line; the
// data ends with end-of-bitmap. Everything else stays index 0.
constexpr uint8_t RunLength(int32_t fileRow) {
  return static_cast<uint8_t>(1 + fileRow % 255);
}
constexpr uint8_t RunIndex(uint16_t bits, int32_t fileRow, int32_t x) {
  return static_cast<uint8_t>(bits == 4 && x % 2 == 1 ? 7 - fileRow % 7 : 1 + fileRow % 7);
}

Bytes OneRunPerRow(uint16_t bits, int32_t width, int32_t height) {
  Bytes file = EndOfBitmapOnly(bits, width, height);
  Bytes data;
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t value = bits == 8
                              ? RunIndex(8, y, 0)
                              : static_cast<uint8_t>(RunIndex(4, y, 0) << 4 | RunIndex(4, y, 1));
    data.insert(data.end(), {RunLength(y), value, 0, 0});
  }
  data.insert(data.end(), {0, 1});
  file.resize(file.size() - 2);
  file.insert(file.end(), data.begin(), data.end());
  PutLe32(file, 2, static_cast<uint32_t>(file.size()));
  PutLe32(file, 34, static_cast<uint32_t>(data.size()));
  return file;
}

// 4100 x 4100 is just over 2^24 pixels: 65664 bytes of pixel data (one per
// 256 pixels) are the least such a file may carry.
constexpr int32_t kOverFloor = 4100;
constexpr size_t kLeastData = size_t{kOverFloor} * kOverFloor / 256;

struct HostileCase {
  const char* Name;
  std::function<Bytes()> Make;
  bool Loads;  // else refused with "Bitmap image is not valid"
  int Width = 0;
  int Height = 0;
  // For 8-bit loads without pixel data: every index is 0, which shows as
  // this colour. The files that carry pixels have tests of their own for
  // every pixel, named at their rows.
  std::optional<TColor> EntryZeroEverywhere = {};
};

const HostileCase kHostileCases[] = {
    {"Declared30000Square8BitOn100Bytes", [] { return EightBitOn(30000, 30000, 100); }, false},
    // Within the 1 GiB pixel limit, so only the data rule refuses it.
    {"Declared16000Square8BitOn100Bytes", [] { return EightBitOn(16000, 16000, 100); }, false},
    {"ReallyBigSuiteFile", [] { return ReadFileBytes(kSuite / "b" / "reallybig.bmp"); }, false},
    // RLE may describe its whole picture in two bytes, so only the RLE pixel
    // ceiling (2^26) limits it.
    {"Rle8OverTheCeilingFromEndOfBitmapOnly", [] { return EndOfBitmapOnly(8, 8192, 8193); }, false},
    {"Rle4OverTheCeilingFromEndOfBitmapOnly", [] { return EndOfBitmapOnly(4, 65536, 1025); },
     false},
    // Nothing decoded: every pixel is index 0, entry 0's red.
    {"Rle8AtTheCeilingFromEndOfBitmapOnlyLoads", [] { return EndOfBitmapOnly(8, 8192, 8192); },
     true, 8192, 8192, RGB(255, 0, 0)},
    // Every pixel of these two: BmpRleRowsTest.
    {"Rle8ValidRowsOfOneRunEachLoad", [] { return OneRunPerRow(8, 20000, 1000); }, true, 20000,
     1000},
    {"Rle4ValidRowsOfOneRunEachLoad", [] { return OneRunPerRow(4, 20000, 1000); }, true, 20000,
     1000},
    {"OneByteShortOfTheDataRule", [] { return OneBit(kOverFloor, kOverFloor, kLeastData - 1); },
     false},
    // Its rows: JustEnoughDataKeepsItsRowsAndLeavesTheRestBlack.
    {"JustEnoughDataLoads", [] { return OneBit(kOverFloor, kOverFloor, kLeastData); }, true,
     kOverFloor, kOverFloor},
    // At the floor a file may carry no pixels at all: all are index 0.
    {"HeaderOnlyAtTheFloorLoads", [] { return EightBitOn(4096, 4096, 58); }, true, 4096, 4096,
     kEntryZero},
};

class BmpHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(BmpHostileTest, Outcome) {
  const HostileCase& c = GetParam();
  const Bytes file = c.Make();
  TExtBitmap bitmap;
  bitmap.SetSize(3, 3);
  const void* before = bitmap.ImageId();
  auto stream = StreamOf(file);
  if (c.Loads) {
    ASSERT_NO_THROW(bitmap.LoadFromStream(*stream));
    ASSERT_EQ(bitmap.GetWidth(), c.Width);
    ASSERT_EQ(bitmap.GetHeight(), c.Height);
    if (!c.EntryZeroEverywhere) return;
    ASSERT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf8bit);
    for (int y = 0; y < c.Height; ++y) {
      const uint8_t* row = bitmap.ScanLine(y);
      ASSERT_EQ(std::count(row, row + c.Width, uint8_t{0}), c.Width) << "row " << y;
    }
    const int right = c.Width - 1, bottom = c.Height - 1;
    for (const auto [x, y] :
         {std::pair{0, 0}, {right, 0}, {0, bottom}, {right, bottom}, {c.Width / 2, c.Height / 2}})
      EXPECT_EQ(bitmap.GetPixelColor(x, y), *c.EntryZeroEverywhere) << "pixel " << x << "," << y;
    return;
  }
  std::string message;
  const int64_t growth = PeakGrowthOf([&] {
    try {
      bitmap.LoadFromStream(*stream);
    } catch (const EInvalidGraphic& e) {
      message = e.what();
    }
  });
  EXPECT_EQ(message, "Bitmap image is not valid");
  EXPECT_EQ(bitmap.ImageId(), before);
  if (growth < 0) GTEST_SKIP() << "peak memory cannot be measured here";
  EXPECT_LT(growth, kMemoryBudget) << "peak memory rose by " << growth / kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Files, BmpHostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BmpHostile, JustEnoughDataKeepsItsRowsAndLeavesTheRestBlack) {
  TExtBitmap bitmap;
  auto stream = StreamOf(OneBit(kOverFloor, kOverFloor, kLeastData));
  bitmap.LoadFromStream(*stream);
  // Rows of 516 bytes: 127 full rows from the bottom, then part of one.
  const int fullRows = static_cast<int>(kLeastData / 516);
  EXPECT_EQ(bitmap.GetPixelColor(0, kOverFloor - 1), RGB(255, 255, 255));
  EXPECT_EQ(bitmap.GetPixelColor(kOverFloor - 1, kOverFloor - fullRows), RGB(255, 255, 255));
  EXPECT_EQ(bitmap.GetPixelColor(kOverFloor - 1, kOverFloor - fullRows - 1), RGB(0, 0, 0));
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), RGB(0, 0, 0));
}

// Valid RLE files carry far less than one byte per 256 pixels: each row's
// run is decoded where Pillow puts it, and the rest of the row is index 0.
class BmpRleRowsTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(BmpRleRowsTest, OneRunAndEndOfLineARowLoadsLikePillow) {
  const uint16_t bits = GetParam();
  constexpr int32_t kWidth = 20000, kHeight = 1000;
  const Bytes file = OneRunPerRow(bits, kWidth, kHeight);
  ASSERT_EQ(Le32(file, 34), 4002u);
  TExtBitmap bitmap;
  auto stream = StreamOf(file);
  ASSERT_NO_THROW(bitmap.LoadFromStream(*stream));
  ASSERT_EQ(bitmap.GetWidth(), kWidth);
  ASSERT_EQ(bitmap.GetHeight(), kHeight);

  // Pillow reads these RLE4 runs wrongly (see the loader tests), so it judges
  // the RLE8 file; the RLE4 file is held to the layout it was built with.
  PilImage pil;
  if (bits == 8) {
    const auto path = TestDir() / "rle8-rows.bmp";
    WriteFileBytes(path, file);
    pil = DecodeWithPil(path);
    ASSERT_TRUE(pil.Ok);
    ASSERT_EQ(pil.Width, kWidth);
    ASSERT_EQ(pil.Height, kHeight);
  }
  const auto entries = PaletteEntries(bitmap.GetPalette());
  ASSERT_EQ(entries.size(), 8u);
  int64_t wrong = 0;
  for (int32_t y = 0; y < kHeight && wrong < 10; ++y) {
    const int32_t fileRow = kHeight - 1 - y;
    const uint8_t* row = bitmap.ScanLine(y);
    for (int32_t x = 0; x < kWidth; ++x) {
      const uint8_t index = bits == 8 ? row[x] : ((x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 15));
      const uint8_t built = x < RunLength(fileRow) ? RunIndex(bits, fileRow, x) : 0;
      const PALETTEENTRY& e = entries[index];
      const TColor got = RGB(e.peRed, e.peGreen, e.peBlue);
      if (index != built || (pil.Ok && got != pil.Pixel(x, y))) {
        ADD_FAILURE() << "pixel " << x << "," << y << ": index " << int{index} << ", built "
                      << int{built};
        ++wrong;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, BmpRleRowsTest, ::testing::Values(8, 4),
                         [](const auto& info) { return "Rle" + std::to_string(info.param); });

// ---------------------------------------------------------------------------
// A suite file cut at several places: the headers and the colour table must be
// complete; pixel data may stop anywhere.

const std::filesystem::path kPal8 = kSuite / "g" / "pal8.bmp";
// pal8.bmp: 127 x 64, 252 colours, pixels at byte 1062 in rows of 128 bytes.
constexpr size_t kPal8Pixels = 1062;
constexpr size_t kPal8RowBytes = 128;

struct CutCase {
  const char* Name;
  size_t Keep;
  bool Loads;  // else "Stream read error"
};

const CutCase kCuts[] = {
    {"InsideFileHeader", 10, false},
    {"InsideInfoHeader", 40, false},
    {"InsideColourTable", 454, false},
    {"NoPixels", kPal8Pixels, true},
    {"InsideRowTen", kPal8Pixels + 10 * kPal8RowBytes + 50, true},
    {"LastByteMissing", 9253, true},
};

class BmpTruncatedTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(BmpTruncatedTest, LoadsThePartItHasOrFails) {
  const CutCase& c = GetParam();
  const Bytes whole = ReadFileBytes(kPal8);
  ASSERT_EQ(whole.size(), 9254u);
  const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.Keep));
  TExtBitmap bitmap;
  bitmap.SetSize(3, 3);
  const void* before = bitmap.ImageId();
  auto stream = StreamOf(part);
  if (!c.Loads) {
    try {
      bitmap.LoadFromStream(*stream);
      FAIL() << "loaded";
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
    EXPECT_EQ(bitmap.ImageId(), before);
    return;
  }
  ASSERT_NO_THROW(bitmap.LoadFromStream(*stream));
  ASSERT_EQ(bitmap.GetWidth(), 127);
  ASSERT_EQ(bitmap.GetHeight(), 64);
  // Decoded once: the table reads the same file six times.
  static const PilImage pil = DecodeWithPil(kPal8);
  ASSERT_TRUE(pil.Ok);
  // Missing pixels are index 0: the first colour-table entry (blue, green, red).
  const TColor entryZero = RGB(whole[56], whole[55], whole[54]);
  const size_t present = c.Keep - kPal8Pixels;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 127; ++x) {
      const size_t offset = static_cast<size_t>(63 - y) * kPal8RowBytes + static_cast<size_t>(x);
      const TColor expected = offset < present ? pil.Pixel(x, y) : entryZero;
      ASSERT_EQ(bitmap.GetPixelColor(x, y), expected) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, BmpTruncatedTest, ::testing::ValuesIn(kCuts),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
