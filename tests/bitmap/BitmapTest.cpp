// TBitmap: sharing, sizes, pixel formats, palette, drawing.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "BmpTestUtil.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"

using namespace nivellum;
using namespace bmptest;

namespace {

// Drives TBitmap through its public calls and checks the results as raw row bytes, pixel colours,
// palette entries and image identity. The helpers in the anonymous namespace feed the tests below:
// a shared colour list, a filter for colours that survive five bits per channel, a dump of the
// pixel rows and a counter for change notifications. Sharing is observed through ImageId, which is
// equal while two bitmaps use one picture and differs once one of them has detached. Parameterised
// suites repeat one body over operations, formats or depths, while single cases pin exact values.
const std::vector<TColor> kSample = {RGB(255, 0, 0),     RGB(0, 255, 0),  RGB(0, 0, 255),
                                     RGB(255, 255, 255), RGB(0, 0, 0),    RGB(132, 130, 123),
                                     RGB(8, 4, 255),     RGB(246, 85, 16)};

// Every colour of kSample survives 15 and 16 bits exactly.
bool RepresentableIn15(TColor c) {
  // Drops a channel to its top five bits, scales it back to 0..255 with truncation and asks
  // whether the value returned. 246 gives 30, and 30 * 255 / 31 is 246, so it fits; 132 gives 16,
  // which comes back as 131, so it does not.
  auto fits = [](uint8_t v) { return ((v >> 3) * 255 / 31) == v; };
  return fits(GetRValue(c)) && fits(GetGValue(c)) && fits(GetBValue(c));
}

// Joins the rows from top to bottom, including any padding at the end of each scan line, so
// comparing two results compares the padding too. The const reference selects the reading
// ScanLine, which leaves a shared picture shared; the writing overload would detach it and spoil
// the sharing tests.
Bytes PixelsOf(const TBitmap& bitmap) {
  Bytes all;
  for (int y = 0; y < bitmap.GetHeight(); ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    all.insert(all.end(), row, row + bitmap.BytesPerScanline());
  }
  return all;
}

// Replaces whatever OnChange handler the bitmap had and leaves it null afterwards. The handler
// captures the local counter by reference, so it has to be removed before the function returns.
int CountChanges(TBitmap& bitmap, const std::function<void()>& action) {
  int changes = 0;
  bitmap.OnChange = [&](TObject*) { ++changes; };
  action();
  bitmap.OnChange = nullptr;
  return changes;
}

}  // namespace

TEST(BitmapBasics, NewBitmapIsEmptyTwentyFourBitWithoutPalette) {
  TBitmap bitmap;
  EXPECT_TRUE(bitmap.GetEmpty());
  EXPECT_EQ(bitmap.GetWidth(), 0);
  EXPECT_EQ(bitmap.GetHeight(), 0);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf24bit);
  EXPECT_EQ(bitmap.GetPalette(), nullptr);
  EXPECT_THROW(bitmap.ScanLine(0), EInvalidGraphicOperation);
}

TEST(BitmapBasics, DeviceFormatMeansTwentyFourBits) {
  TBitmap bitmap;
  bitmap.SetSize(3, 2);
  // Leaves 24 bits first, so that pfDevice has a real change to make.
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetPixelFormat(TPixelFormat::pfDevice);
  EXPECT_EQ(bitmap.GetPixelFormat(), TPixelFormat::pf24bit);
  // Three pixels of three bytes are 9 bytes, and rows are padded to a multiple of four, which
  // gives 12.
  EXPECT_EQ(bitmap.BytesPerScanline(), 12);
}

TEST(BitmapBasics, ScanLineOutsideTheRowsIsRefused) {
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  const TBitmap& constant = bitmap;
  // With two rows only 0 and 1 are valid. The upper bound is tried on the writing overload and the
  // lower one on the const overload.
  EXPECT_THROW(bitmap.ScanLine(2), EInvalidGraphicOperation);
  EXPECT_THROW(constant.ScanLine(-1), EInvalidGraphicOperation);
  // Reading a colour outside the picture does not throw, unlike ScanLine, but returns a value with
  // all bits set, which no RGB colour has.
  EXPECT_EQ(bitmap.GetPixelColor(2, 0), 0xFFFFFFFFu);
}

TEST(BitmapBasics, AbsurdSizeIsOutOfMemoryAndKeepsThePicture) {
  TBitmap bitmap;
  bitmap.SetSize(4, 4);
  const void* before = bitmap.ImageId();
  try {
    // At 24 bits this would be 300,000 bytes a row and 30,000,000,000 bytes in all, more than 32
    // bits can count.
    bitmap.SetSize(100000, 100000);
    FAIL() << "no exception";
  } catch (const EOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "Out of memory");
  }
  // An unchanged id shows that the failed call did not swap the old picture for another one.
  EXPECT_EQ(bitmap.ImageId(), before);
  EXPECT_EQ(bitmap.GetWidth(), 4);
}

TEST(BitmapBasics, NegativeSizesAreTakenAsZero) {
  TBitmap bitmap;
  bitmap.SetSize(5, 5);
  bitmap.SetWidth(-3);
  EXPECT_EQ(bitmap.GetWidth(), 0);
  EXPECT_TRUE(bitmap.GetEmpty());
}

TEST(BitmapBasics, AssigningSomethingElseIsAConvertError) {
  TBitmap bitmap;
  try {
    bitmap.Assign(nullptr);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a nil to a TBitmap");
  }
}

// ---------------------------------------------------------------------------
// Copy-on-write

struct SharingCase {
  const char* Name;
  // Whether Action must leave the bitmap with a picture of its own, apart from the one it shared.
  bool Detaches;
  std::function<void(TBitmap&)> Action;
};

class BitmapSharing : public ::testing::TestWithParam<SharingCase> {};

// Records the pixels and palette before sharing begins, lets the parameter act on the copy only,
// then checks that the original still matches the record. A reading action must also leave both
// bitmaps on the same picture.
TEST_P(BitmapSharing, FirstWriterCopiesAndTheOtherStaysAsItWas) {
  TBitmap original;
  original.SetPixelFormat(TPixelFormat::pf8bit);
  FillColors(original, 6, 4, kSample);
  original.SetPalette(GreyRamp());
  const Bytes pixels = PixelsOf(original);
  const auto palette = PaletteEntries(original.GetPalette());

  TBitmap copy;
  copy.Assign(&original);
  // Without proven sharing at this point, a later difference in ids would say nothing about
  // detaching.
  ASSERT_EQ(copy.ImageId(), original.ImageId());
  ASSERT_EQ(copy.GetPalette(), original.GetPalette());

  GetParam().Action(copy);

  EXPECT_EQ(copy.ImageId() != original.ImageId(), GetParam().Detaches);
  EXPECT_EQ(PixelsOf(original), pixels);
  EXPECT_EQ(PaletteEntries(original.GetPalette()), palette);
  EXPECT_EQ(original.GetWidth(), 6);
  EXPECT_EQ(original.GetPixelFormat(), TPixelFormat::pf8bit);
}

// The const cast in the first entry picks the reading ScanLine. The writing overload hands out a
// raw pointer and cannot see what is stored through it later, so the copy has to be made during
// the call itself. SetHeight(1) covers shrinking, which also needs a separate picture.
const SharingCase kSharingCases[] = {
    {"ScanLineConst", false, [](TBitmap& b) { (void)static_cast<const TBitmap&>(b).ScanLine(1); }},
    {"GetPalette", false, [](TBitmap& b) { (void)b.GetPalette(); }},
    {"GetPixelColor", false, [](TBitmap& b) { (void)b.GetPixelColor(1, 1); }},
    {"SaveToStream", false, [](TBitmap& b) { (void)SaveToBytes(b); }},
    {"ScanLineWrite", true, [](TBitmap& b) { b.ScanLine(1)[0] = 77; }},
    {"CanvasFillRect", true,
     [](TBitmap& b) {
       b.Canvas().Brush().Color = clBlack;
       b.Canvas().FillRect(TRect{0, 0, 3, 3});
     }},
    {"SetWidth", true, [](TBitmap& b) { b.SetWidth(9); }},
    {"SetHeight", true, [](TBitmap& b) { b.SetHeight(1); }},
    {"SetPixelFormat", true, [](TBitmap& b) { b.SetPixelFormat(TPixelFormat::pf24bit); }},
    {"SetPalette", true, [](TBitmap& b) { b.SetPalette(GreyRamp(16)); }},
    {"LoadFromStream", true,
     [](TBitmap& b) {
       TBitmap other;
       other.SetSize(2, 2);
       auto stream = StreamOf(SaveToBytes(other));
       b.LoadFromStream(*stream);
     }},
};

// The Name of each case becomes the test's suffix, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, BitmapSharing, ::testing::ValuesIn(kSharingCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// A detached picture gets a palette handle of its own with equal entries. Index 5 written to the
// copy therefore still reads as grey 5, looked up in the copied palette.
TEST(BitmapSharingDetail, DetachCopiesThePaletteHandle) {
  TBitmap original;
  original.SetPixelFormat(TPixelFormat::pf8bit);
  original.SetSize(2, 2);
  original.SetPalette(GreyRamp());
  TBitmap copy;
  copy.Assign(&original);
  copy.ScanLine(0)[0] = 5;
  ASSERT_NE(copy.GetPalette(), original.GetPalette());
  EXPECT_EQ(PaletteEntries(copy.GetPalette()), PaletteEntries(original.GetPalette()));
  EXPECT_EQ(copy.GetPixelColor(0, 0), RGB(5, 5, 5));
}

// The inner scope destroys the original before the copy is read, so the picture must live as long
// as its last user. Colours run row by row: pixel (2, 1) in a width of 3 is number 1 * 3 + 2 = 5.
TEST(BitmapSharingDetail, SharedPictureOutlivesItsFirstOwner) {
  TBitmap copy;
  {
    TBitmap original;
    FillColors(original, 3, 3, kSample);
    copy.Assign(&original);
  }
  EXPECT_EQ(copy.GetPixelColor(0, 0), kSample[0]);
  EXPECT_EQ(copy.GetPixelColor(2, 1), kSample[5]);
}

// ---------------------------------------------------------------------------
// Sizes

class BitmapGrowth : public ::testing::TestWithParam<TPixelFormat> {};

// Width and height grow in separate steps, so both the strip on the right and the rows below must
// be filled. At 1 bit, columns 3 and 4 share a byte with the old columns 0 to 2, so filling must
// set single bits without touching their neighbours.
TEST_P(BitmapGrowth, KeepsOldPixelsAndFillsNewAreasWhite) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(GetParam());
  bitmap.SetSize(3, 2);
  bitmap.Canvas().Brush().Color = clBlack;
  bitmap.Canvas().FillRect(TRect{0, 0, 3, 2});
  bitmap.SetWidth(5);
  bitmap.SetHeight(4);
  ASSERT_EQ(bitmap.GetWidth(), 5);
  ASSERT_EQ(bitmap.GetHeight(), 4);
  EXPECT_EQ(bitmap.GetPixelFormat(), GetParam());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(bitmap.GetPixelColor(x, y), (x < 3 && y < 2) ? clBlack : clWhite) << x << "," << y;
  // Shrinking must keep the pixels that remain in view.
  bitmap.SetSize(2, 1);
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), clBlack);
}

INSTANTIATE_TEST_SUITE_P(Formats, BitmapGrowth,
                         ::testing::Values(TPixelFormat::pf1bit, TPixelFormat::pf4bit,
                                           TPixelFormat::pf8bit, TPixelFormat::pf15bit,
                                           TPixelFormat::pf16bit, TPixelFormat::pf24bit,
                                           TPixelFormat::pf32bit));

TEST(BitmapSizes, GrowingAGreyBitmapFillsWithTheWhiteEntry) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  // The palette is set before the size, because the fill value for new pixels is looked up in the
  // palette in force at that moment; in the grey ramp white is entry 255.
  bitmap.SetPalette(GreyRamp());
  bitmap.SetSize(2, 1);
  EXPECT_EQ(bitmap.ScanLine(0)[1], 255);
}

TEST(BitmapSizes, SizeChangesNotifyOnlyWhenTheSizeChanges) {
  TBitmap bitmap;
  // Width and height both change here, yet one SetSize call gives one notification.
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SetSize(4, 4); }), 1);
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SetWidth(4); }), 0);
}

// ---------------------------------------------------------------------------
// Pixel formats

TEST(BitmapFormats, TwentyFourToSixteenAndBackKeepsRepresentableColours) {
  std::vector<TColor> colors;
  for (TColor c : kSample)
    if (RepresentableIn15(c)) colors.push_back(c);
  // Red, green, blue, white and black pass the filter. The other three each have a channel that
  // fails: 132 returns as 131, 4 as 0 and 85 as 82.
  ASSERT_GE(colors.size(), 5u);
  TBitmap bitmap;
  FillColors(bitmap, 7, 3, colors);
  for (TPixelFormat format : {TPixelFormat::pf16bit, TPixelFormat::pf15bit}) {
    TBitmap converted;
    // Each format starts from the untouched source, so a loss in one round cannot carry over to
    // the next. Converting detaches the copy and leaves the source valid for comparison.
    converted.Assign(&bitmap);
    converted.SetPixelFormat(format);
    converted.SetPixelFormat(TPixelFormat::pf24bit);
    EXPECT_EQ(PixelsOf(converted), PixelsOf(bitmap)) << static_cast<int>(format);
  }
}

TEST(BitmapFormats, SixteenBitLayoutIsFiveSixFive) {
  TBitmap bitmap;
  FillColors(bitmap, 3, 1, {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)});
  bitmap.SetPixelFormat(TPixelFormat::pf16bit);
  const uint8_t* row = bitmap.ScanLine(0);
  // Pixels are stored low byte first. Full red is 31 << 11 = 0xF800, and full green fills six
  // bits, 63 << 5 = 0x07E0.
  EXPECT_EQ(row[0] | (row[1] << 8), 0xF800);
  EXPECT_EQ(row[2] | (row[3] << 8), 0x07E0);
  EXPECT_EQ(row[4] | (row[5] << 8), 0x001F);
  bitmap.SetPixelFormat(TPixelFormat::pf15bit);
  row = bitmap.ScanLine(0);
  // With five bits per channel red moves down to 31 << 10 = 0x7C00 and green shrinks to 31 << 5 =
  // 0x03E0; blue keeps its place.
  EXPECT_EQ(row[0] | (row[1] << 8), 0x7C00);
  EXPECT_EQ(row[2] | (row[3] << 8), 0x03E0);
  EXPECT_EQ(row[4] | (row[5] << 8), 0x001F);
}

TEST(BitmapFormats, SwitchToEightBitsGivesHalftoneAndNearestEntries) {
  TBitmap bitmap;
  // The width equals the number of sample colours, so column x of the top row holds kSample[x].
  FillColors(bitmap, 8, 2, kSample);
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  ASSERT_NE(bitmap.GetPalette(), nullptr);
  EXPECT_TRUE(IsHalftonePalette(bitmap.GetPalette()));
  const auto entries = PaletteEntries(bitmap.GetPalette());
  for (int x = 0; x < 8; ++x)
    EXPECT_EQ(bitmap.ScanLine(0)[x], NearestIndex(entries, kSample[x])) << x;
}

TEST(BitmapFormats, EightToTwentyFourTakesThePaletteColours) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetPalette(GreyRamp());
  bitmap.SetSize(4, 1);
  // The indices 0, 60, 120 and 180 name greys of the same value, so all three bytes of a converted
  // pixel are equal and their order does not matter.
  for (int x = 0; x < 4; ++x) bitmap.ScanLine(0)[x] = static_cast<uint8_t>(x * 60);
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  const uint8_t* row = bitmap.ScanLine(0);
  for (int x = 0; x < 4; ++x)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(row[3 * x + c], x * 60);
  // A 24-bit bitmap carries the palette on, and going back restores the indices.
  ASSERT_NE(bitmap.GetPalette(), nullptr);
  // The carried palette is used again instead of the halftone one. Each grey occurs in it exactly,
  // so the nearest entry is the original index.
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  EXPECT_FALSE(IsHalftonePalette(bitmap.GetPalette()));
  for (int x = 0; x < 4; ++x) EXPECT_EQ(bitmap.ScanLine(0)[x], x * 60);
}

struct LowDepthCase {
  const char* Name;
  TPixelFormat Format;
  // Number of entries the default palette must have at this depth.
  size_t PaletteSize;
};

class BitmapLowDepth : public ::testing::TestWithParam<LowDepthCase> {};

TEST_P(BitmapLowDepth, GetsItsDefaultPaletteAndNearestColours) {
  TBitmap bitmap;
  FillColors(bitmap, 8, 2, kSample);
  bitmap.SetPixelFormat(GetParam().Format);
  const auto entries = PaletteEntries(bitmap.GetPalette());
  // Stops the test on a wrong size, before the entries are indexed below.
  ASSERT_EQ(entries.size(), GetParam().PaletteSize);
  for (int x = 0; x < 8; ++x) {
    // Colours are compared rather than stored indices, because at these depths several pixels
    // share one byte.
    const PALETTEENTRY& e = entries[NearestIndex(entries, kSample[x])];
    EXPECT_EQ(bitmap.GetPixelColor(x, 0), RGB(e.peRed, e.peGreen, e.peBlue)) << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, BitmapLowDepth,
                         ::testing::Values(LowDepthCase{"OneBit", TPixelFormat::pf1bit, 2},
                                           LowDepthCase{"FourBits", TPixelFormat::pf4bit, 16}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BitmapFormats, SixteenToEightGoesThroughColours) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf16bit);
  FillColors(bitmap, 4, 1, {clBlack, clWhite, RGB(255, 0, 0), RGB(132, 130, 123)});
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  const auto entries = PaletteEntries(bitmap.GetPalette());
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), clBlack);
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), clWhite);
  // The expected entry is the one nearest to the colour before 16 bits rounded it, so that
  // rounding must not tip the choice to another entry.
  const PALETTEENTRY& e = entries[NearestIndex(entries, RGB(132, 130, 123))];
  EXPECT_EQ(bitmap.GetPixelColor(3, 0), RGB(e.peRed, e.peGreen, e.peBlue));
}

// ---------------------------------------------------------------------------
// Palette

TEST(BitmapPalette, SetPaletteKeepsIndicesAndNotifiesOnce) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetSize(3, 1);
  for (int x = 0; x < 3; ++x) bitmap.ScanLine(0)[x] = static_cast<uint8_t>(100 + x);
  // Cleared by hand so that the later check can only be met by SetPalette.
  bitmap.PaletteModified = false;
  HPALETTE grey = GreyRamp();
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SetPalette(grey); }), 1);
  // The bitmap adopts the handle it is given and does not make a copy, which is why setting the
  // same handle again below counts as no change.
  EXPECT_EQ(bitmap.GetPalette(), grey);
  EXPECT_TRUE(bitmap.PaletteModified);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(bitmap.ScanLine(0)[x], 100 + x);
    // Multiplying by 0x010101 repeats the value in all three channels: 100 becomes 0x646464.
    EXPECT_EQ(bitmap.GetPixelColor(x, 0), static_cast<TColor>((100 + x) * 0x010101));
  }
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SetPalette(grey); }), 0);
}

// A 24-bit bitmap can hold a palette although its pixels do not use it. Taking it away is one
// change; removing it when none is left is not reported.
TEST(BitmapPalette, RemovingThePaletteOfATwentyFourBitBitmap) {
  TBitmap bitmap;
  bitmap.SetSize(1, 1);
  bitmap.SetPalette(GreyRamp());
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SetPalette(nullptr); }), 1);
  EXPECT_EQ(bitmap.GetPalette(), nullptr);
  EXPECT_EQ(CountChanges(bitmap, [&] { bitmap.SetPalette(nullptr); }), 0);
}

// ---------------------------------------------------------------------------
// Drawing onto another bitmap

TEST(BitmapDraw, ScalesByNearestNeighbour) {
  TBitmap source;
  FillColors(source, 2, 2, {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), clBlack});
  TBitmap target;
  target.SetSize(6, 6);
  // The right and bottom edges are exclusive, so the 2 x 2 source covers 4 x 4 pixels and each
  // source pixel becomes a 2 x 2 block.
  source.Draw(target.Canvas(), TRect{1, 1, 5, 5});
  const TColor expected[4][4] = {{RGB(255, 0, 0), RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 255, 0)},
                                 {RGB(255, 0, 0), RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 255, 0)},
                                 {RGB(0, 0, 255), RGB(0, 0, 255), clBlack, clBlack},
                                 {RGB(0, 0, 255), RGB(0, 0, 255), clBlack, clBlack}};
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x < 5 && y >= 1 && y < 5;
      // Subtracting 1 turns target coordinates into table positions. The border stays white, the
      // colour that SetSize gave the new picture.
      EXPECT_EQ(target.GetPixelColor(x, y), inside ? expected[y - 1][x - 1] : clWhite)
          << x << "," << y;
    }
}

TEST(BitmapDraw, TransparentLeavesOutTheBottomLeftColour) {
  TBitmap source;
  const TColor key = RGB(255, 0, 255);
  // The colours run from the top row down, so the third one is the bottom-left pixel that supplies
  // the transparent colour. The key also stands at (1, 0), to show that matching goes by colour
  // and not by position.
  FillColors(source, 2, 2, {RGB(0, 0, 255), key, key, RGB(0, 255, 0)});
  ASSERT_EQ(source.TransparentColor(), key);
  source.SetTransparent(true);
  TBitmap target;
  target.SetSize(2, 2);
  target.Canvas().Draw(0, 0, source);
  EXPECT_EQ(target.GetPixelColor(0, 0), RGB(0, 0, 255));
  EXPECT_EQ(target.GetPixelColor(1, 0), clWhite);
  EXPECT_EQ(target.GetPixelColor(0, 1), clWhite);
  EXPECT_EQ(target.GetPixelColor(1, 1), RGB(0, 255, 0));
  // With transparency off the same draw copies the key colour as well.
  source.SetTransparent(false);
  target.Canvas().Draw(0, 0, source);
  EXPECT_EQ(target.GetPixelColor(1, 0), key);
}

TEST(BitmapDraw, ColoursMapToTheTargetsPalette) {
  TBitmap source;
  FillColors(source, 3, 1, {RGB(10, 10, 10), RGB(200, 100, 0), clWhite});
  TBitmap target;
  target.SetPixelFormat(TPixelFormat::pf8bit);
  target.SetPalette(GreyRamp());
  target.SetSize(3, 1);
  target.Canvas().Draw(0, 0, source);
  const auto grey = PaletteEntries(target.GetPalette());
  EXPECT_EQ(target.ScanLine(0)[0], 10);
  // An orange tone has no exact grey, so it must land on the nearest entry, while 10 and white
  // match entries 10 and 255 exactly.
  EXPECT_EQ(target.ScanLine(0)[1], NearestIndex(grey, RGB(200, 100, 0)));
  EXPECT_EQ(target.ScanLine(0)[2], 255);
}

TEST(BitmapDraw, ClipsToTheTarget) {
  TBitmap source;
  FillColors(source, 4, 4, {clBlack});
  TBitmap target;
  target.SetSize(3, 3);
  // The rectangle has the source's size, so nothing is scaled. On the 3 x 3 target only columns 0
  // and 1 of rows 1 and 2 remain visible.
  source.Draw(target.Canvas(), TRect{-2, 1, 2, 5});
  EXPECT_EQ(target.GetPixelColor(0, 1), clBlack);
  EXPECT_EQ(target.GetPixelColor(1, 2), clBlack);
  EXPECT_EQ(target.GetPixelColor(2, 2), clWhite);
  EXPECT_EQ(target.GetPixelColor(0, 0), clWhite);
}

TEST(BitmapDraw, OntoItselfReadsTheOldPicture) {
  TBitmap bitmap;
  FillColors(bitmap, 3, 1, {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255)});
  // Shifts the row right by one, with the last pixel clipped. Copying in place from left to right
  // would reread pixels already overwritten and spread red over the whole row.
  bitmap.Draw(bitmap.Canvas(), TRect{1, 0, 4, 1});
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), RGB(255, 0, 0));
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), RGB(255, 0, 0));
  EXPECT_EQ(bitmap.GetPixelColor(2, 0), RGB(0, 255, 0));
}

TEST(BitmapDraw, OntoABitmapSharingItsPictureDetachesTheTarget) {
  TBitmap source;
  FillColors(source, 2, 1, {RGB(255, 0, 0), RGB(0, 255, 0)});
  TBitmap target;
  target.Assign(&source);
  // Starting at -1 puts source column 1 on target column 0. The target must detach before it is
  // written, or the source's own red pixel would turn green.
  source.Draw(target.Canvas(), TRect{-1, 0, 1, 1});
  EXPECT_EQ(target.GetPixelColor(0, 0), RGB(0, 255, 0));
  EXPECT_EQ(source.GetPixelColor(0, 0), RGB(255, 0, 0));
  EXPECT_NE(source.ImageId(), target.ImageId());
}
