// TExtBitmap: grey palette, histogram companion, save, the repairing loader
// with its retry, and the "BMP" registration.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "BmpTestUtil.h"
#include "bitmap/BMPExtImage.h"
#include "bitmap/qorHistogram.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"

using namespace nivellum;
using namespace bmptest;

namespace {

// Runs the action with its own OnChange handler and returns how often it fired. The handler is
// null afterwards, so one set by the caller is not restored.
int CountChanges(TGraphic& graphic, const std::function<void()>& action) {
  int changes = 0;
  graphic.OnChange = [&](TObject*) { ++changes; };
  action();
  graphic.OnChange = nullptr;
  return changes;
}

bool IsGreyRamp(HPALETTE palette) {
  const auto entries = PaletteEntries(palette);
  // The size check comes first because the loop indexes 256 entries; a shorter ramp such as
  // GreyRamp(200) counts as not grey. The flags byte has to be 0 as well.
  if (entries.size() != 256) return false;
  for (int i = 0; i < 256; ++i)
    if (!(entries[i] == PALETTEENTRY{static_cast<uint8_t>(i), static_cast<uint8_t>(i),
                                     static_cast<uint8_t>(i), 0}))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class, histogram

TEST(ExtBitmapClass, IsABitmapWithItsOwnHistogram) {
  TExtBitmap bitmap;
  EXPECT_STREQ(bitmap.ClassName(), "TExtBitmap");
  EXPECT_TRUE(TExtBitmap::StaticClass().InheritsFrom(TBitmap::StaticClass()));
  EXPECT_EQ(bitmap.Histogram().FBinCount, 256);
  std::unique_ptr<TGraphic> made = TExtBitmap::StaticClass().Create();
  auto* other = dynamic_cast<TExtBitmap*>(made.get());
  ASSERT_NE(other, nullptr);
  EXPECT_NE(&other->Histogram(), &bitmap.Histogram());
  EXPECT_EQ(other->Histogram().FBinCount, 256);
}

TEST(ExtBitmapClass, PictureKeepsASharingCopyFixedAtAssignment) {
  TExtBitmap card;
  card.SetSize(4, 4);
  card.SetPixelFormat(TPixelFormat::pf8bit);
  card.SetGreyPalette();
  card.Canvas().Brush().Color = RGB(9, 9, 9);
  card.Canvas().FillRect(TRect{0, 0, 4, 4});
  TPicture picture;
  picture.SetGraphic(&card);
  auto* shown = dynamic_cast<TExtBitmap*>(picture.GetGraphic());
  ASSERT_NE(shown, nullptr);
  // Equal ids mean that the assignment shared the pixel data. The fill that follows therefore has
  // to give the card its own copy first, otherwise the picture would turn white too.
  EXPECT_EQ(shown->ImageId(), card.ImageId());
  card.Canvas().Brush().Color = clWhite;
  card.Canvas().FillRect(TRect{0, 0, 4, 4});
  EXPECT_EQ(shown->GetPixelColor(2, 2), RGB(9, 9, 9));
  EXPECT_EQ(card.GetPixelColor(2, 2), clWhite);
}

class Histogram : public ::testing::TestWithParam<int32_t> {};

TEST_P(Histogram, ConstructionAndClear) {
  const int32_t bins = GetParam();
  TqorHistogram h(bins);
  EXPECT_EQ(h.FBinCount, bins);
  // Bin counts of 0 and -5 allocate no array, yet FBinCount keeps the number as passed, so loops
  // over the bins must test it as a signed value.
  EXPECT_EQ(h.FBins != nullptr, bins > 0);
  EXPECT_EQ(h.FTotal, 0);
  EXPECT_EQ(h.FUpperPercent, 99.5f);
  EXPECT_EQ(h.FUpperBin, 0);
  EXPECT_EQ(h.FCount, 0);
  EXPECT_EQ(h.FLowerPercent, 0.5f);
  EXPECT_EQ(h.FLowerBin, 0);
  EXPECT_FALSE(h.FValid);
  for (int32_t k = 0; k < bins; ++k) ASSERT_EQ(h.FBins[k], 0u);

  // Each field gets a value that differs from its starting one, so the checks after Clear separate
  // what it resets (total, count, valid flag, bins) from what it leaves alone (both percentages,
  // FUpperBin and FLowerBin).
  h.FTotal = 5;
  h.FCount = 6;
  h.FValid = true;
  h.FUpperBin = 7;
  h.FLowerBin = 8;
  h.FUpperPercent = 1.0f;
  h.FLowerPercent = 2.0f;
  for (int32_t k = 0; k < bins; ++k) h.FBins[k] = 9;
  h.Clear();
  EXPECT_EQ(h.FTotal, 0);
  EXPECT_EQ(h.FCount, 0);
  EXPECT_FALSE(h.FValid);
  EXPECT_EQ(h.FUpperBin, 7);
  EXPECT_EQ(h.FLowerBin, 8);
  EXPECT_EQ(h.FUpperPercent, 1.0f);
  EXPECT_EQ(h.FLowerPercent, 2.0f);
  EXPECT_EQ(h.FBinCount, bins);
  for (int32_t k = 0; k < bins; ++k) ASSERT_EQ(h.FBins[k], 0u);
}

INSTANTIATE_TEST_SUITE_P(Bins, Histogram, ::testing::Values(256, 1, 0, -5));

// ---------------------------------------------------------------------------
// SetGreyPalette

struct GreyCase {
  const char* Name;
  std::function<void(TExtBitmap&)> Setup;
  // True where SetGreyPalette must replace the palette: 8-bit, with a palette, and that palette
  // not already the full 256-level ramp.
  bool Installs;
};

class SetGreyPalette : public ::testing::TestWithParam<GreyCase> {};

TEST_P(SetGreyPalette, InstallsTheRampOnlyWhereNeeded) {
  TExtBitmap bitmap;
  bitmap.SetSize(3, 2);
  GetParam().Setup(bitmap);
  // Copies the raw rows, padding included, to prove later that only the palette is exchanged:
  // indices are not remapped, so the colours seen may change while the bytes do not.
  Bytes pixels;
  for (int y = 0; y < 2; ++y) {
    const uint8_t* row = static_cast<const TExtBitmap&>(bitmap).ScanLine(y);
    pixels.insert(pixels.end(), row, row + bitmap.BytesPerScanline());
  }
  // Setup may have marked the bitmap as modified, so both flags are cleared here; after the call
  // they speak for SetGreyPalette alone.
  bitmap.SetModified(false);
  bitmap.PaletteModified = false;
  const HPALETTE before = bitmap.GetPalette();
  const TPixelFormat format = bitmap.GetPixelFormat();

  const int changes = CountChanges(bitmap, [&] { bitmap.SetGreyPalette(); });

  EXPECT_EQ(bitmap.GetPixelFormat(), format);
  for (int y = 0; y < 2; ++y) {
    const uint8_t* row = static_cast<const TExtBitmap&>(bitmap).ScanLine(y);
    EXPECT_TRUE(std::equal(row, row + bitmap.BytesPerScanline(),
                           pixels.begin() + y * bitmap.BytesPerScanline()));
  }
  if (GetParam().Installs) {
    EXPECT_EQ(changes, 2);
    EXPECT_NE(bitmap.GetPalette(), before);
    EXPECT_TRUE(IsGreyRamp(bitmap.GetPalette()));
    EXPECT_TRUE(bitmap.GetModified());
    EXPECT_TRUE(bitmap.PaletteModified);
  } else {
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(bitmap.GetPalette(), before);
    EXPECT_FALSE(bitmap.GetModified());
    EXPECT_FALSE(bitmap.PaletteModified);
  }
}

HPALETTE RampWithOneEntryOff() {
  std::vector<PALETTEENTRY> entries;
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    entries.push_back(PALETTEENTRY{level, level, level, 0});
  }
  // Entry 77 becomes (77, 77, 78). The size and the other 255 entries match the ramp, so only a
  // comparison that reaches this entry's blue channel finds the difference.
  entries[77].peBlue = 78;
  return MakePalette(entries);
}

const GreyCase kGreyCases[] = {
    {"FreshEightBit", [](TExtBitmap& b) { b.SetPixelFormat(TPixelFormat::pf8bit); }, true},
    {"AlreadyGrey",
     [](TExtBitmap& b) {
       b.SetPixelFormat(TPixelFormat::pf8bit);
       b.SetPalette(GreyRamp());
     },
     false},
    {"TwentyFourBit", [](TExtBitmap&) {}, false},
    {"TwentyFourBitWithPalette", [](TExtBitmap& b) { b.SetPalette(GreyRamp(16)); }, false},
    {"FourBit", [](TExtBitmap& b) { b.SetPixelFormat(TPixelFormat::pf4bit); }, false},
    {"EightBitWithoutPalette",
     [](TExtBitmap& b) {
       b.SetPixelFormat(TPixelFormat::pf8bit);
       // SetPixelFormat gives the bitmap a palette, as the first case shows, so it has to be
       // removed explicitly; without one, SetGreyPalette does nothing.
       b.SetPalette(nullptr);
     },
     false},
    {"ShortGreyPalette",
     [](TExtBitmap& b) {
       b.SetPixelFormat(TPixelFormat::pf8bit);
       b.SetPalette(GreyRamp(200));
     },
     true},
    {"OneEntryOff",
     [](TExtBitmap& b) {
       b.SetPixelFormat(TPixelFormat::pf8bit);
       b.SetPalette(RampWithOneEntryOff());
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SetGreyPalette, ::testing::ValuesIn(kGreyCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ExtBitmapSave, EightBitKeepsItsPalette) {
  TExtBitmap bitmap;
  bitmap.SetSize(2, 2);
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetGreyPalette();
  const HPALETTE palette = bitmap.GetPalette();
  const auto path = TestDir() / "eight.bmp";
  // Unlike a 24-bit bitmap, whose palette SaveToFile drops with one change event, an 8-bit one
  // needs its palette to give the pixels meaning, so saving must not touch it.
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SaveToFile(path.string()); }), 0);
  EXPECT_EQ(bitmap.GetPalette(), palette);
  EXPECT_EQ(Le32(ReadFileBytes(path), 46), 256u);
}

// ---------------------------------------------------------------------------
// Repair A: 200 or 224 colours declared over a full 256-entry table

namespace {

constexpr int kCardWidth = 400, kCardHeight = 450;

// A 400 x 450 8-bit file with a 1024-byte table (entry i = red i/2, green
// 255 - i, blue i) and pixels from byte 1078.
Bytes FullTableFile(uint32_t used, uint32_t important) {
  BmpFixture f;
  f.Width = kCardWidth;
  f.Height = kCardHeight;
  f.ClrUsed = used;
  f.ClrImportant = important;
  for (int i = 0; i < 256; ++i) {
    // Table entries are stored blue, green, red, reserved. The three channels run differently, so
    // swapped channels or a shifted entry would show.
    f.Table.push_back(static_cast<uint8_t>(i));
    f.Table.push_back(static_cast<uint8_t>(255 - i));
    f.Table.push_back(static_cast<uint8_t>(i / 2));
    f.Table.push_back(0);
  }
  f.Pixels.resize(size_t{kCardWidth} * kCardHeight);
  // The pattern wraps at 256 and exposes shifts: reading 224 bytes too early, as happens when 200
  // colours are declared over a full table, changes a value within a row by 7 * 224 mod 256 = 32.
  for (int y = 0; y < kCardHeight; ++y)
    for (int x = 0; x < kCardWidth; ++x)
      f.Pixels[size_t{kCardWidth} * y + x] = static_cast<uint8_t>(x * 7 + y * 3);
  return BuildBmp(f);
}

// Whether the picture's rows are the file's bytes from `offset`, bottom row first.
bool RowsAre(const TBitmap& bitmap, const Bytes& file, size_t offset) {
  // y counts rows in file order, from the bottom, while ScanLine counts from the top. A row that
  // would run past the end of the file counts as a mismatch and is not read.
  for (int y = 0; y < kCardHeight; ++y) {
    const uint8_t* row = bitmap.ScanLine(kCardHeight - 1 - y);
    const size_t at = offset + size_t{kCardWidth} * y;
    if (at + kCardWidth > file.size() || !std::equal(row, row + kCardWidth, file.begin() + at))
      return false;
  }
  return true;
}

}  // namespace

struct RepairACase {
  const char* Name;
  uint32_t Used;
  uint32_t Important;
  bool Repaired;
};

class RepairA : public ::testing::TestWithParam<RepairACase> {};

TEST_P(RepairA, DropsTheUnusedEntriesOnlyWhenBothCountsMatch) {
  const RepairACase& c = GetParam();
  const Bytes file = FullTableFile(c.Used, c.Important);
  auto stream = StreamOf(file);
  std::unique_ptr<TMemoryStream> copy = RepairedBmpCopy(*stream);
  ASSERT_EQ(copy != nullptr, c.Repaired);
  if (copy) {
    const Bytes rebuilt = BytesOf(*copy);
    // The copy loses the table entries beyond the declared ones: 1024 - 800 = 224 bytes for 200
    // colours, 1024 - 896 = 128 for 224.
    ASSERT_EQ(rebuilt.size(), file.size() - (1024 - 4 * c.Used));
    // The comparison starts at byte 0, so the headers, with their size and pixel offset fields,
    // are copied unchanged. That works because the loader takes the pixels from right behind the
    // declared entries and not from the offset field.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 54 + 4 * c.Used, rebuilt.begin()));
    EXPECT_TRUE(std::equal(file.begin() + 1078, file.end(), rebuilt.begin() + 54 + 4 * c.Used));
  } else {
    // Refusing must leave the stream at the start, because the ordinary load then reads the header
    // from there.
    EXPECT_EQ(stream->GetPosition(), 0);
  }

  TExtBitmap bitmap;
  auto source = StreamOf(file);
  bitmap.LoadFromStream(*source);
  ASSERT_EQ(bitmap.GetWidth(), kCardWidth);
  ASSERT_EQ(bitmap.GetHeight(), kCardHeight);
  const auto entries = PaletteEntries(bitmap.GetPalette());
  ASSERT_EQ(entries.size(), c.Used);
  EXPECT_EQ(entries[c.Used - 1], (PALETTEENTRY{static_cast<uint8_t>((c.Used - 1) / 2),
                                               static_cast<uint8_t>(255 - (c.Used - 1)),
                                               static_cast<uint8_t>(c.Used - 1), 0}));
  // Repaired: pixels from byte 1078; plain: right after the declared entries.
  EXPECT_TRUE(RowsAre(bitmap, file, c.Repaired ? 1078 : 54 + 4 * c.Used));
}

INSTANTIATE_TEST_SUITE_P(Counts, RepairA,
                         ::testing::Values(RepairACase{"Used200Important200", 200, 200, true},
                                           RepairACase{"Used224Important224", 224, 224, true},
                                           RepairACase{"Used200Important0", 200, 0, false},
                                           RepairACase{"Used200Important224", 200, 224, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RepairADetail, StreamEndingBeforeTheFullTableIsAReadError) {
  Bytes file = FullTableFile(200, 200);
  // 1000 bytes hold the 200 declared entries, which end at 854, but not the full table up to 1078.
  // The repair has to get past the surplus entries, so the load fails, and the bitmap keeps the
  // image it had.
  file.resize(1000);
  TExtBitmap bitmap;
  bitmap.SetSize(2, 2);
  const void* before = bitmap.ImageId();
  auto stream = StreamOf(file);
  EXPECT_THROW(bitmap.LoadFromStream(*stream), EReadError);
  EXPECT_EQ(bitmap.ImageId(), before);
}

TEST(RepairADetail, StreamEndingAtTheFullTableGivesThePictureWithoutPixels) {
  Bytes file = FullTableFile(224, 224);
  file.resize(1078);
  TExtBitmap bitmap;
  auto stream = StreamOf(file);
  bitmap.LoadFromStream(*stream);
  EXPECT_EQ(bitmap.GetWidth(), kCardWidth);
  EXPECT_EQ(bitmap.GetHeight(), kCardHeight);
  EXPECT_EQ(bitmap.ScanLine(0)[17], 0);
}

// ---------------------------------------------------------------------------
// Repair B: 8-bit, 2080 wide, biSizeImage not width x height

namespace {

int64_t PaddedRow(int64_t width, int bits) {
  // Rounds up to whole 32-bit units: 2081 pixels of 8 bits are 16648 bits, and (16648 + 31) / 32 *
  // 4 = 521 * 4 = 2084 bytes.
  return (width * bits + 31) / 32 * 4;
}

// 2080 x 2, grey table; uncompressed rows of 10s (bottom) and 20s (top), or
// the same as RLE8 runs.
Bytes Wide(int32_t width, uint16_t bits, uint32_t compression, uint32_t sizeImage) {
  BmpFixture f;
  f.Width = width;
  f.Height = 2;
  f.BitCount = bits;
  f.Compression = compression;
  f.SizeImage = sizeImage;
  f.ClrUsed = 256;
  for (int i = 0; i < 256; ++i)
    f.Table.insert(f.Table.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 0});
  for (uint8_t value : {uint8_t{10}, uint8_t{20}}) {
    if (compression == 1) {
      // An RLE8 run holds at most 255 pixels, so 2080 becomes eight runs of 255 and one of 40. The
      // pair 0, 0 ends the row, and 0, 1 after both rows ends the bitmap.
      for (int left = width; left > 0; left -= 255)
        f.Pixels.insert(f.Pixels.end(), {static_cast<uint8_t>(std::min(left, 255)), value});
      f.Pixels.insert(f.Pixels.end(), {0, 0});
    } else {
      f.Pixels.insert(f.Pixels.end(), static_cast<size_t>(PaddedRow(width, bits)), value);
    }
  }
  if (compression == 1) f.Pixels.insert(f.Pixels.end(), {0, 1});
  return BuildBmp(f);
}

}  // namespace

TEST(RepairB, SizeImageZeroIsRewrittenAndOnlyThoseBytesChange) {
  const Bytes file = Wide(2080, 8, 0, 0);
  auto stream = StreamOf(file);
  std::unique_ptr<TMemoryStream> copy = RepairedBmpCopy(*stream);
  ASSERT_NE(copy, nullptr);
  const Bytes rebuilt = BytesOf(*copy);
  ASSERT_EQ(rebuilt.size(), file.size());
  EXPECT_EQ(Le32(rebuilt, 34), 2080u * 2);
  for (size_t k = 0; k < file.size(); ++k)
    if (k < 34 || k > 37) ASSERT_EQ(rebuilt[k], file[k]) << "byte " << k;

  TExtBitmap bitmap;
  auto source = StreamOf(file);
  bitmap.LoadFromStream(*source);
  EXPECT_EQ(bitmap.GetPixelColor(2079, 1), RGB(10, 10, 10));
  EXPECT_EQ(bitmap.GetPixelColor(2079, 0), RGB(20, 20, 20));
}

TEST(RepairB, CompressedDataIsReadToWidthTimesHeight) {
  // biSizeImage 2 would cut the RLE data to its first run.
  const Bytes file = Wide(2080, 8, 1, 2);
  TBitmap plain;
  auto first = StreamOf(file);
  plain.LoadFromStream(*first);
  // The two bytes are the pair 255, 10: pixels 0 to 254 of the bottom row are painted, and pixel
  // 255 is the first one left at index 0, black.
  EXPECT_EQ(plain.GetPixelColor(254, 1), RGB(10, 10, 10));
  EXPECT_EQ(plain.GetPixelColor(255, 1), clBlack);

  TExtBitmap repaired;
  auto second = StreamOf(file);
  repaired.LoadFromStream(*second);
  // Samples the first pixel, the first one of the second run and the last. The rewritten size of
  // 4160 is far above the 42 bytes of RLE data (nine runs and a row end make 20 bytes per row,
  // plus 2), so decoding has to stop at the end-of-bitmap pair or the end of the stream.
  for (int x : {0, 255, 2079}) {
    EXPECT_EQ(repaired.GetPixelColor(x, 1), RGB(10, 10, 10)) << x;
    EXPECT_EQ(repaired.GetPixelColor(x, 0), RGB(20, 20, 20)) << x;
  }
}

struct NotRepairBCase {
  const char* Name;
  int32_t Width;
  uint16_t Bits;
  uint32_t SizeImage;
};

class NotRepairB : public ::testing::TestWithParam<NotRepairBCase> {};

TEST_P(NotRepairB, TakesThePlainPath) {
  const NotRepairBCase& c = GetParam();
  auto stream = StreamOf(Wide(c.Width, c.Bits, 0, c.SizeImage));
  EXPECT_EQ(RepairedBmpCopy(*stream), nullptr);
  EXPECT_EQ(stream->GetPosition(), 0);
}

// Each case misses one condition of the repair: the size already is width x height, the width is
// off by one, or the depth is not 8 bits.
INSTANTIATE_TEST_SUITE_P(Cases, NotRepairB,
                         ::testing::Values(NotRepairBCase{"SizeAlreadyRight", 2080, 8, 2080 * 2},
                                           NotRepairBCase{"Width2081", 2081, 8, 0},
                                           NotRepairBCase{"TwentyFourBits", 2080, 24, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// The plain path and its retry

namespace {
// 4 x 2, 8 bits, 16 grey levels 0, 16, 32, ...; bottom row 1 2 3 4, top 5 6 7 8.
Bytes SmallFile() {
  BmpFixture f;
  f.Width = 4;
  f.Height = 2;
  f.ClrUsed = 16;
  for (int i = 0; i < 16; ++i)
    f.Table.insert(f.Table.end(), {uint8_t(16 * i), uint8_t(16 * i), uint8_t(16 * i), 0});
  // Indices, one byte per pixel; four to a row need no padding. Index n shows as grey 16 * n, so
  // index 8 is 128.
  f.Pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  return BuildBmp(f);
}
}  // namespace

TEST(Retry, WellFormedFileLoadsWithoutRepair) {
  TExtBitmap card;
  card.SetSize(5, 3);
  card.SetPixelFormat(TPixelFormat::pf8bit);
  card.SetGreyPalette();
  card.Canvas().Brush().Color = RGB(40, 40, 40);
  card.Canvas().FillRect(TRect{1, 1, 4, 2});
  const Bytes file = SaveToBytes(card);
  auto probe = StreamOf(file);
  EXPECT_EQ(RepairedBmpCopy(*probe), nullptr);

  TExtBitmap loaded;
  auto stream = StreamOf(file);
  loaded.LoadFromStream(*stream);
  EXPECT_TRUE(IsGreyRamp(loaded.GetPalette()));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(loaded.GetPixelColor(x, y), card.GetPixelColor(x, y));
}

TEST(Retry, FailureAtAPositionRetriesTheWholeStreamWithoutItsLastTwoBytes) {
  auto stream = StreamOf(SmallFile());
  stream->SetPosition(1);  // "M..." is no BMP
  TExtBitmap bitmap;
  // The load from position 1 fails, so the loader starts over at 0 with the stream cut from 126 to
  // 124 bytes. Indices 7 and 8 are lost; index 1 at (0, 1) gives grey 16 and index 6 at (1, 0)
  // gives 96.
  bitmap.LoadFromStream(*stream);
  EXPECT_EQ(bitmap.GetPixelColor(0, 1), RGB(16, 16, 16));
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), RGB(96, 96, 96));
  // The last two pixel bytes were cut off.
  EXPECT_EQ(bitmap.GetPixelColor(2, 0), clBlack);
  EXPECT_EQ(bitmap.GetPixelColor(3, 0), clBlack);
}

TEST(Retry, BmpAfterOtherDataLoadsWithoutInspection) {
  Bytes data(100, 0xEE);
  const Bytes bmp = SmallFile();
  data.insert(data.end(), bmp.begin(), bmp.end());
  auto stream = StreamOf(data);
  stream->SetPosition(100);
  TExtBitmap bitmap;
  bitmap.LoadFromStream(*stream);
  // Index 8 is the file's last byte. Seeing its grey 128 proves that the first attempt succeeded,
  // since a retry would start at 0 in the filler bytes and drop the last two bytes.
  EXPECT_EQ(bitmap.GetPixelColor(3, 0), RGB(128, 128, 128));
}

TEST(Retry, TheRetrysErrorReachesTheCaller) {
  // At position 10 too few bytes for a header (read error); from the
  // beginning no "BM" (not valid).
  auto stream = StreamOf(Bytes(20, 'X'));
  stream->SetPosition(10);
  TExtBitmap bitmap;
  EXPECT_THROW(bitmap.LoadFromStream(*stream), EInvalidGraphic);
}

TEST(Retry, ShortStreamAtPositionZeroIsNotInspected) {
  Bytes head = FullTableFile(200, 200);
  // Only the two headers remain. Both counts are 200, which would call for the repair, but there
  // is no table to work on.
  head.resize(54);
  auto stream = StreamOf(head);
  EXPECT_EQ(RepairedBmpCopy(*stream), nullptr);
  EXPECT_EQ(stream->GetPosition(), 0);
  TExtBitmap bitmap;
  auto source = StreamOf(head);
  EXPECT_THROW(bitmap.LoadFromStream(*source), EReadError);  // short table, then again
}

struct TinyCase {
  const char* Name;
  Bytes Data;
  bool Fails;
};

class RetryTinyStreams : public ::testing::TestWithParam<TinyCase> {};

TEST_P(RetryTinyStreams, NothingLeftAfterTheCutKeepsTheFirstError) {
  TExtBitmap bitmap;
  bitmap.SetSize(3, 3);
  const void* before = bitmap.ImageId();
  auto stream = StreamOf(GetParam().Data);
  // The empty stream is the exception: it loads without error and leaves an empty bitmap in place
  // of the 3 x 3 one. Otherwise the error must be the read error and the old image must survive.
  if (GetParam().Fails) {
    try {
      bitmap.LoadFromStream(*stream);
      FAIL() << "no exception";
    } catch (const EReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
    EXPECT_EQ(bitmap.ImageId(), before);
    EXPECT_EQ(bitmap.GetWidth(), 3);
  } else {
    EXPECT_NO_THROW(bitmap.LoadFromStream(*stream));
    EXPECT_TRUE(bitmap.GetEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RetryTinyStreams,
                         ::testing::Values(TinyCase{"Empty", {}, false},
                                           TinyCase{"OneByte", {'B'}, true},
                                           TinyCase{"TwoBytes", {'B', 'M'}, true},
                                           TinyCase{"ThreeBytes", {'B', 'M', 0}, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// Registration

TEST(Registration, BmpIsRegisteredOnceForTExtBitmapAheadOfPng) {
  RegisterBmpExtImage();
  RegisterBmpExtImage();
  int bmpEntries = 0;
  // -1 means not found. The order is checked only if a png format is registered, and then against
  // its first entry.
  int bmpAt = -1, pngAt = -1;
  const auto formats = TPicture::FileFormats();
  for (size_t k = 0; k < formats.size(); ++k) {
    if (formats[k].GraphicClass == &TExtBitmap::StaticClass()) {
      ++bmpEntries;
      bmpAt = static_cast<int>(k);
      EXPECT_EQ(formats[k].Extension, "bmp");
      EXPECT_EQ(formats[k].Description, "Windows bitmap");
    }
    if (formats[k].Extension == "png" && pngAt < 0) pngAt = static_cast<int>(k);
  }
  EXPECT_EQ(bmpEntries, 1);
  if (pngAt >= 0) EXPECT_LT(bmpAt, pngAt);
  // The lookup takes the extension with its dot and in capitals, although it is registered as
  // "bmp".
  EXPECT_EQ(TPicture::FindGraphicClass(".BMP"), &TExtBitmap::StaticClass());
}

TEST(Registration, PictureLoadsABmpFileAsTExtBitmap) {
  const auto path = TestDir() / "small.bmp";
  WriteFileBytes(path, SmallFile());
  TPicture picture;
  picture.LoadFromFile(path.string());
  ASSERT_NE(dynamic_cast<TExtBitmap*>(picture.GetGraphic()), nullptr);
  EXPECT_EQ(picture.GetWidth(), 4);
}
