// The PNG image object: defaults, AssignFromBitmap, AllocateRows, reference
// counting and Progress.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "PngTestSupport.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// Checks TPngImage by reading its public fields straight after each call, so a failure points at
// one field rather than at a picture that looks wrong. Source bitmaps are built in memory with
// known bytes; AssignFromBitmap copies them and the result is compared with the bitmap's own scan
// lines. The AllocateRows tests set the height and row size by hand instead, which lets them ask
// for sizes no bitmap here could have. The last group drives the reference count and the progress
// handler directly, with small recording objects that outlive what they watch.
TEST(PngImageObject, NewObjectHasTheDefaults) {
  TPngImage image;
  EXPECT_EQ(image.FColorType, 2);
  EXPECT_EQ(image.FCompressionLevel, 3);
  EXPECT_EQ(image.FRowFilters, 56);
  EXPECT_EQ(image.FRefCount, 1);
  EXPECT_TRUE(image.FExpandToRgb);
  ASSERT_NE(image.FTextList, nullptr);
  EXPECT_EQ(image.FTextList->Count(), 0);
  EXPECT_EQ(image.FPixelData, nullptr);
  EXPECT_EQ(image.FRowPointers, nullptr);
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  EXPECT_EQ(image.FWidth, 0u);
  EXPECT_EQ(image.FHeight, 0u);
  EXPECT_EQ(image.FPaletteCount, 0);
  EXPECT_FALSE(image.FOnProgress);
}

// ---------------------------------------------------------------------------
// AssignFromBitmap.

using Entries = std::vector<PALETTEENTRY>;

// Entry i is (i, i, i), not spread over the full range: a ramp of 16 ends at (15, 15, 15). A count
// above 256 would start again at 0 because of the cast to a byte.
Entries GreyRamp(int count) {
  Entries e;
  for (int i = 0; i < count; ++i)
    e.push_back({static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i), 0});
  return e;
}

// The first fields describe the bitmap, the last three what the image must hold afterwards. The
// palette is looked at only for pf8bit, and paletteCount must not exceed its length, because the
// test uses it to index the entries.
struct AssignCase {
  const char* name;
  TPixelFormat format;
  int width, height;
  std::optional<Entries> palette;  // nullopt: no palette at all
  int colorType, channels, paletteCount;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter; without
// it a failing case would be shown as raw bytes.
void PrintTo(const AssignCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds a bitmap whose bytes are a recognisable pattern.
std::unique_ptr<TBitmap> MakeBitmap(const AssignCase& c) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(c.format);
  bitmap->SetSize(c.width, c.height);
  if (c.format == TPixelFormat::pf8bit) {
    if (c.palette) {
      TLogPalette log;
      log.palPalEntry = *c.palette;
      bitmap->SetPalette(CreatePalette(log));
    } else {
      // Sets the absence of a palette explicitly, so the case does not depend on what the bitmap
      // holds after the format was chosen.
      bitmap->SetPalette(nullptr);
    }
  }
  // Anything but pf24bit counts as one byte per pixel, so a case with another format would need
  // its own size here.
  const int bytesPerPixel = c.format == TPixelFormat::pf24bit ? 3 : 1;
  for (int y = 0; y < c.height; ++y) {
    uint8_t* row = bitmap->ScanLine(y);
    // Neighbouring bytes differ by 7 and neighbouring rows by 1. The first 24-bit pixel of row 0
    // is 0, 7, 14 and that of row 1 is 1, 8, 15, so swapped channels and shifted rows both show up
    // in the comparison.
    for (int i = 0; i < c.width * bytesPerPixel; ++i) row[i] = static_cast<uint8_t>(i * 7 + y);
  }
  return bitmap;
}

class AssignFromBitmapTest : public ::testing::TestWithParam<AssignCase> {};

// Source and result are both read row by row through ScanLine(y) and y * FRowBytes, so the check
// fixes the top row as row 0 in the image without relying on how the bitmap stores its rows.
TEST_P(AssignFromBitmapTest, TakesSizeFormatPaletteAndPixels) {
  const AssignCase& c = GetParam();
  auto bitmap = MakeBitmap(c);
  TPngImage image;
  image.FPaletteCount = 99;  // must be reset
  image.AssignFromBitmap(*bitmap);

  EXPECT_EQ(image.FColorType, c.colorType);
  EXPECT_EQ(image.FChannels, c.channels);
  EXPECT_EQ(image.FBitDepth, 8);
  EXPECT_EQ(image.FWidth, static_cast<uint32_t>(c.width));
  EXPECT_EQ(image.FHeight, static_cast<uint32_t>(c.height));
  // Rows are packed without padding: 7 RGB pixels take 21 bytes, not 24 as they would if rounded
  // up to a multiple of four.
  EXPECT_EQ(image.FRowBytes, c.width * c.channels);
  ASSERT_EQ(image.FPaletteCount, c.paletteCount);
  // A case without a palette has a count of 0, which keeps this loop from dereferencing the empty
  // optional.
  for (int i = 0; i < c.paletteCount; ++i) {
    const PALETTEENTRY& e = (*c.palette)[static_cast<size_t>(i)];
    EXPECT_EQ(image.FPalette[i][0], e.peRed) << i;
    EXPECT_EQ(image.FPalette[i][1], e.peGreen) << i;
    EXPECT_EQ(image.FPalette[i][2], e.peBlue) << i;
  }

  ASSERT_NE(image.FPixelData, nullptr);
  ASSERT_NE(image.FRowPointers, nullptr);
  for (int y = 0; y < c.height; ++y) {
    const uint8_t* src = bitmap->ScanLine(y);
    const uint8_t* dst = image.FPixelData + y * image.FRowBytes;
    // The table must point into the one pixel block, with rows FRowBytes apart, not at separate
    // copies.
    EXPECT_EQ(image.FRowPointers[y], dst);
    for (int x = 0; x < c.width; ++x) {
      if (c.channels == 1) {
        EXPECT_EQ(dst[x], src[x]) << x << "," << y;
      } else {
        // The bitmap stores blue, green, red and the image red, green, blue, so the outer two
        // bytes change places and the middle one stays.
        EXPECT_EQ(dst[3 * x], src[3 * x + 2]) << x << "," << y;
        EXPECT_EQ(dst[3 * x + 1], src[3 * x + 1]) << x << "," << y;
        EXPECT_EQ(dst[3 * x + 2], src[3 * x]) << x << "," << y;
      }
    }
  }
}

// Replaces one entry of a full ramp; index must lie in 0 to 255. The cases below alter the first
// and the last entry, so a grey test that skipped either end of the palette would be caught.
Entries RampWith(int index, PALETTEENTRY entry) {
  Entries e = GreyRamp(256);
  e[static_cast<size_t>(index)] = entry;
  return e;
}

// A grey ramp gives colour type 0 but its entries are still copied and counted. In the
// sixteen-entry case the pixel bytes reach 3 * 7 + 1 = 22, past the last entry, and must still
// arrive unchanged.
INSTANTIATE_TEST_SUITE_P(
    Formats, AssignFromBitmapTest,
    ::testing::Values(
        AssignCase{"IdentityGreyIsGrey", TPixelFormat::pf8bit, 5, 3, GreyRamp(256), 0, 1, 256},
        AssignCase{"SixteenEntryRampIsGrey", TPixelFormat::pf8bit, 4, 2, GreyRamp(16), 0, 1, 16},
        AssignCase{"RampWithRedLastEntryIsPalette", TPixelFormat::pf8bit, 3, 3,
                   RampWith(255, {255, 0, 0, 0}), 3, 1, 256},
        AssignCase{"RampWithWhiteFirstEntryIsPalette", TPixelFormat::pf8bit, 3, 3,
                   RampWith(0, {255, 255, 255, 0}), 3, 1, 256},
        AssignCase{"NoPaletteIsGrey", TPixelFormat::pf8bit, 6, 2, std::nullopt, 0, 1, 0},
        AssignCase{"TwentyFourBitIsRgb", TPixelFormat::pf24bit, 7, 3, std::nullopt, 2, 3, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngImageObject, TwentyFourBitTwoByOneSwapsBlueAndRed) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(2, 1);
  const uint8_t bgr[6] = {1, 2, 3, 4, 5, 6};
  std::memcpy(bitmap.ScanLine(0), bgr, 6);
  TPngImage image;
  image.AssignFromBitmap(bitmap);
  EXPECT_EQ(image.FColorType, 2);
  EXPECT_EQ(image.FChannels, 3);
  EXPECT_EQ(image.FRowBytes, 6);
  ASSERT_NE(image.FPixelData, nullptr);
  // The expected bytes are spelled out here, where the parameterised test derives them from the
  // source: 1, 2, 3 must become 3, 2, 1.
  EXPECT_EQ(Bytes(image.FPixelData, image.FPixelData + 6), (Bytes{3, 2, 1, 6, 5, 4}));
}

struct UnsupportedCase {
  const char* name;
  TPixelFormat format;
};

class UnsupportedFormatTest : public ::testing::TestWithParam<UnsupportedCase> {};

// The image starts with known contents so that the refusal can be told from a partial assignment.
// The palette count is cleared even though the call fails; size, colour type and pixels stay.
TEST_P(UnsupportedFormatTest, IsRefusedAndLeavesAllButThePaletteCount) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(GetParam().format);
  bitmap.SetSize(4, 4);
  TPngImage image;
  MakeImage(image, 3, 2, 8, 0, 1);
  image.FPaletteCount = 7;
  // Kept to show afterwards that the image still holds the same buffer, neither dropped nor
  // replaced.
  uint8_t* const pixels = image.FPixelData;
  try {
    image.AssignFromBitmap(bitmap);
    FAIL() << "no exception";
  } catch (const EInvalidGraphicOperation& e) {
    EXPECT_STREQ(e.what(), "Unsupported bitmap format");
  }
  EXPECT_EQ(image.FPaletteCount, 0);
  EXPECT_EQ(image.FWidth, 3u);
  EXPECT_EQ(image.FHeight, 2u);
  EXPECT_EQ(image.FColorType, 0);
  EXPECT_EQ(image.FPixelData, pixels);
}

INSTANTIATE_TEST_SUITE_P(Formats, UnsupportedFormatTest,
                         ::testing::Values(UnsupportedCase{"OneBit", TPixelFormat::pf1bit},
                                           UnsupportedCase{"FourBit", TPixelFormat::pf4bit},
                                           UnsupportedCase{"FifteenBit", TPixelFormat::pf15bit},
                                           UnsupportedCase{"SixteenBit", TPixelFormat::pf16bit},
                                           UnsupportedCase{"ThirtyTwoBit", TPixelFormat::pf32bit}),
                         [](const auto& info) { return std::string(info.param.name); });

// Five rows of 0 bytes need 0 bytes in total, so the buffer pointer stays null while the height is
// still taken over. Code that walks the rows must therefore not take a nonzero height as proof of
// pixels.
TEST(PngImageObject, WidthZeroGivesNoPixelBuffer) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetSize(0, 5);
  TPngImage image;
  image.AssignFromBitmap(bitmap);
  EXPECT_EQ(image.FRowBytes, 0);
  EXPECT_EQ(image.FHeight, 5u);
  EXPECT_EQ(image.FPixelData, nullptr);
}

// The row size is still worked out from the width, 5 * 3 = 15, although there is no row to store.
TEST(PngImageObject, HeightZeroGivesNeitherBufferNorTable) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(5, 0);
  TPngImage image;
  image.AssignFromBitmap(bitmap);
  EXPECT_EQ(image.FRowBytes, 15);
  EXPECT_EQ(image.FPixelData, nullptr);
  EXPECT_EQ(image.FRowPointers, nullptr);
}

// The compression level and row filters differ from a new object's defaults (3 and 56), so an
// assignment that reset them would be noticed. 42.5 has an exact binary form, which makes the
// plain comparison valid.
TEST(PngImageObject, AssignKeepsWriterSettingsAndTexts) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(2, 2);
  TPngImage image;
  image.FInterlaceMethod = 1;
  image.FCompressionLevel = 9;
  image.FRowFilters = 8;
  image.SetTitle("t");
  image.FModifiedTime = 42.5;
  image.AssignFromBitmap(bitmap);
  EXPECT_EQ(image.FInterlaceMethod, 1);
  EXPECT_EQ(image.FCompressionLevel, 9);
  EXPECT_EQ(image.FRowFilters, 8);
  EXPECT_EQ(image.FTitle, "t");
  EXPECT_EQ(image.FModifiedTime, 42.5);
}

// ---------------------------------------------------------------------------
// AllocateRows.

TEST(PngImageObject, AllocateRowsPointsEveryRowIntoTheBuffer) {
  // The width is left at 0: the buffer size, 3 * 10 = 30 bytes, comes from the height and the row
  // size alone.
  TPngImage image;
  image.FHeight = 3;
  image.FRowBytes = 10;
  image.AllocateRows();
  ASSERT_NE(image.FPixelData, nullptr);
  ASSERT_NE(image.FRowPointers, nullptr);
  EXPECT_EQ(image.FRowPointers[0], image.FPixelData);
  EXPECT_EQ(image.FRowPointers[1], image.FPixelData + 10);
  EXPECT_EQ(image.FRowPointers[2], image.FPixelData + 20);
  // Every byte of the buffer is usable (ASan would catch an undersized one).
  std::memset(image.FPixelData, 0xAB, 30);
}

struct OversizeCase {
  const char* name;
  uint32_t height;
  int32_t rowBytes;
};

class AllocateRowsOversizeTest : public ::testing::TestWithParam<OversizeCase> {};

// The first, valid allocation matters: the null pointers at the end then show that the old buffer
// was given up, not merely that none was ever made. As an example of the danger, 65537 * 65536
// wraps in 32 bits to 65536, a buffer that would hold one row of the 65537.
TEST_P(AllocateRowsOversizeTest, IsRefusedBeforeTheProductWraps) {
  TPngImage image;
  image.FHeight = 2;
  image.FRowBytes = 4;
  image.AllocateRows();
  image.FHeight = GetParam().height;
  image.FRowBytes = GetParam().rowBytes;
  EXPECT_THROW(image.AllocateRows(), EInvalidGraphic);
  EXPECT_EQ(image.FPixelData, nullptr);
  EXPECT_EQ(image.FRowPointers, nullptr);
}

// 65536 * 32768 is 2^31, one more than a signed 32-bit size can hold. With row size 0 the product
// is 0 whatever the height, so that case needs the height refused on its own; 4 * -0x40000000 is
// -2^32, which would wrap to 0.
INSTANTIATE_TEST_SUITE_P(Sizes, AllocateRowsOversizeTest,
                         ::testing::Values(OversizeCase{"ProductIsTwoToThe31", 65536, 32768},
                                           OversizeCase{"ProductWrapsToZero", 65536, 65536},
                                           OversizeCase{"ProductWrapsToSmall", 65537, 65536},
                                           OversizeCase{"HeightBeyondSigned", 0x80000000u, 1},
                                           OversizeCase{"HeightBeyondSignedWidthZero", 0xFFFFFFFFu,
                                                        0},
                                           OversizeCase{"HugeNegativeRowBytes", 4, -0x40000000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reference counting and Progress.

class WatchedImage : public TPngImage {
 public:
  // The flag belongs to the test and must outlive the image, since it is read after the object is
  // gone.
  explicit WatchedImage(bool& destroyed) : FDestroyed(destroyed) {}
  ~WatchedImage() override { FDestroyed = true; }

 private:
  bool& FDestroyed;
};

// The object starts with a count of 1, so one AddRef needs two Release calls. It must come from
// new because Release destroys it; after the second call only the flag may be read, not the
// pointer.
TEST(PngImageObject, AddRefAndReleaseShareTheObject) {
  bool destroyed = false;
  auto* image = new WatchedImage(destroyed);
  EXPECT_EQ(image->AddRef(), image);
  EXPECT_EQ(image->FRefCount, 2);
  image->Release();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(image->FRefCount, 1);
  image->Release();
  EXPECT_TRUE(destroyed);
}

TEST(PngImageObject, ReleaseDestroysAtZeroOrBelow) {
  bool destroyed = false;
  auto* image = new WatchedImage(destroyed);
  // Release takes the count from -3 to -4, so a check for exactly zero would never destroy the
  // object.
  image->FRefCount = -3;
  image->Release();
  EXPECT_TRUE(destroyed);
}

// A handler that was set and then cleared hears nothing more, and the
// notifications of a whole write without a handler leave the bytes as they
// are with one.
TEST(PngImageObject, ProgressWithoutHandlerDoesNothing) {
  TPngImage image;
  MakeImage(image, 8, 8, 8, 0, 1);
  ProgressLog log;
  image.FOnProgress = log.Handler();
  TMemoryStream heard;
  image.SaveToStream(heard);
  const size_t notifications = log.entries.size();
  // Without at least two notifications the later check that the count stays the same would prove
  // little.
  ASSERT_GE(notifications, 2u);

  image.FOnProgress = nullptr;
  // Calls Progress directly, so it is Progress itself that must cope with the cleared handler, not
  // just its callers.
  image.Progress(&image, psRunning, 5, false, TRect{}, "x");
  TMemoryStream unheard;
  image.SaveToStream(unheard);
  EXPECT_EQ(log.entries.size(), notifications);
  // Must stop the test on a mismatch, because memcmp below reads as many bytes from the second
  // stream as the first one holds.
  ASSERT_EQ(unheard.GetSize(), heard.GetSize());
  EXPECT_EQ(std::memcmp(unheard.Memory(), heard.Memory(), heard.GetSize()), 0);
}

TEST(PngImageObject, ProgressHandsTheSixArgumentsOn) {
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  // A sender other than the image shows that the argument is passed on and not replaced by the
  // image itself.
  TObject other;
  const TRect r{1, 2, 3, 4};
  image.Progress(&other, psEnding, 77, true, r, "msg");
  ASSERT_EQ(log.entries.size(), 1u);
  const Notification& n = log.entries[0];
  EXPECT_EQ(n.sender, &other);
  EXPECT_EQ(n.stage, psEnding);
  EXPECT_EQ(n.percent, 77);
  EXPECT_TRUE(n.redraw);
  EXPECT_EQ(n.rect, r);
  EXPECT_EQ(n.msg, "msg");
}

// Blanks and tabs at either end must survive, and an empty text is accepted, so trimming or
// checking in a setter would break this.
TEST(PngImageObject, SettersStoreValuesUnchanged) {
  TPngImage image;
  image.SetTitle(" x ");
  image.SetAuthor("\ta");
  image.SetDescription("");
  image.SetSoftware("s ");
  EXPECT_EQ(image.FTitle, " x ");
  EXPECT_EQ(image.FAuthor, "\ta");
  EXPECT_EQ(image.FDescription, "");
  EXPECT_EQ(image.FSoftware, "s ");
}

}  // namespace
