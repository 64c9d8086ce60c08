/*
 * Draws through a canvas and reads the stored pixels back to check font sizing, text cells,
 * rectangle fills, pixel layouts and copy-on-write. Many tests work on an 8-bit bitmap whose
 * palette maps index i to grey i, so a byte read from a row is the grey level itself. Text tests
 * first set resolution, weight and size, since the measured extent depends on them, then choose
 * brush and font colours and draw. The result is compared with the extent the canvas itself
 * reports, or with known metrics of one particular font.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/SysUtils.h"
#include "tests/support/DejaVuLabelFont.h"

namespace nivellum {
namespace {

// Entry i is the grey (i, i, i), so palette index and grey level are the same number.
HPALETTE GreyRamp() {
  TLogPalette log;
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(i);
    log.palPalEntry.push_back({v, v, v, 0});
  }
  return CreatePalette(log);
}

// An 8-bit bitmap with the identity grey palette, filled with one level.
std::unique_ptr<TBitmap> GreyBitmap(int width, int height, uint8_t level) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetSize(width, height);
  bitmap->SetPixelFormat(TPixelFormat::pf8bit);
  // The palette has to be in place before the fill, because a fill on a palette format stores the
  // index of the entry nearest to the brush colour.
  bitmap->SetPalette(GreyRamp());
  TCanvas& canvas = bitmap->Canvas();
  // Multiplying by 0x010101 copies the level into all three channels: 100 becomes 0x646464, which
  // the grey ramp stores as index 100.
  canvas.Brush().Color = level * 0x010101u;
  canvas.FillRect({0, 0, width, height});
  return bitmap;
}

// Taking the bitmap as const picks the read-only ScanLine, so looking at a pixel does not detach
// pixels shared with another bitmap. The result is a palette index, meaningful only for 8-bit
// bitmaps.
uint8_t At(const TBitmap& bitmap, int x, int y) {
  return bitmap.ScanLine(y)[x];
}

// The label font of the test card: bold, 10 points at the given resolution.
void UseLabelFont(TCanvas& canvas, int dpi) {
  // SetSize converts points to pixels with the font's resolution, so the resolution is set first.
  canvas.Font().PixelsPerInch = dpi;
  canvas.Font().Style = canvas.Font().Style | fsBold;
  canvas.Font().SetSize(10);
}

// ---------------------------------------------------------------------------
// Font size

struct FontSizeCase {
  const char* Name;
  int Dpi;
  int Points;
  // Negative, because a negative height gives the em size in pixels, while a positive one gives
  // the height of the whole cell.
  int Height;
};

class FontSize : public testing::TestWithParam<FontSizeCase> {};

// The height is -(points * dpi / 72), rounded to whole pixels: 10 points at 96 dpi are 13.33,
// stored as -13, and at 120 dpi 16.67, stored as -17. Reading the size back must undo the
// rounding: 13 * 72 / 96 is 9.75, which is 10 points again.
TEST_P(FontSize, PointsBecomeNegativePixelHeightRoundedHalfUp) {
  TFont font;
  font.PixelsPerInch = GetParam().Dpi;
  font.SetSize(GetParam().Points);
  EXPECT_EQ(font.GetHeight(), GetParam().Height);
  EXPECT_EQ(font.GetSize(), GetParam().Points);
}

INSTANTIATE_TEST_SUITE_P(Font, FontSize,
                         testing::Values(FontSizeCase{"label_96dpi", 96, 10, -13},
                                         FontSizeCase{"label_120dpi", 120, 10, -17},
                                         FontSizeCase{"label_144dpi", 144, 10, -20},
                                         FontSizeCase{"default_96dpi", 96, 8, -11},
                                         FontSizeCase{"half_goes_up", 108, 10, -15}),
                         [](const auto& row) { return std::string(row.param.Name); });

TEST(Font, DefaultIsEightPointPlainBlackAtScreenResolution) {
  TFont font;
  EXPECT_EQ(font.Name, "MS Sans Serif");
  EXPECT_EQ(font.PixelsPerInch, ScreenPixelsPerInch());
  EXPECT_EQ(font.GetSize(), 8);
  EXPECT_EQ(font.Style, 0);
  EXPECT_EQ(font.Color, clBlack);
}

// ---------------------------------------------------------------------------
// Text cell geometry

class TextCell : public testing::TestWithParam<int> {};

// The second half feeds the measured cell height back in as a positive height. The em size may
// change by that, but the cell must come out exactly as tall as asked.
TEST_P(TextCell, HeightIsTheSameForEveryTextAndAPositiveHeightAsksForTheCell) {
  const int dpi = GetParam();
  auto bitmap = GreyBitmap(8, 8, 0);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, dpi);
  EXPECT_EQ(canvas.TextHeight("anything"), canvas.TextHeight(""));
  // A positive height asks for the cell: the em is chosen so the cell fits.
  const int cell = canvas.TextHeight("0");
  canvas.Font().SetHeight(cell);
  EXPECT_EQ(canvas.TextHeight("0"), cell);
}

// Widths must add up without kerning or rounding across the string. "   31  " has three spaces
// before and two after the digits, hence five spaces plus both digits; "    0  " has six spaces
// and one digit.
TEST_P(TextCell, WidthIsTheSumOfTheCharacterAdvances) {
  auto bitmap = GreyBitmap(8, 8, 0);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, GetParam());
  const int space = canvas.TextWidth(" ");
  const int digit3 = canvas.TextWidth("3");
  EXPECT_GT(space, 0);
  EXPECT_EQ(canvas.TextWidth(""), 0);
  EXPECT_EQ(canvas.TextWidth("   31  "), 5 * space + digit3 + canvas.TextWidth("1"));
  EXPECT_EQ(canvas.TextWidth("    0  "), 6 * space + canvas.TextWidth("0"));
  // The labels differ in width exactly when a space and a digit do.
  EXPECT_EQ(canvas.TextWidth("    0  ") != canvas.TextWidth("   31  "),
            space + canvas.TextWidth("0") != digit3 + canvas.TextWidth("1"));
}

// Every pixel is sorted by the rectangle from TextWidth and TextHeight: outside it the background
// 100 must survive, inside only the brush or font level may appear. A blended edge level from
// antialiasing would fail.
TEST_P(TextCell, OpaqueTextFillsExactlyTheCellWithOnlyTwoLevels) {
  struct Label {
    const char* Text;
    uint8_t Cell;
    uint8_t Ink;
  };
  // Neither label uses 100 as cell or ink level, so a pixel the text left alone cannot be mistaken
  // for a drawn one.
  for (const Label& label : {Label{"    7  ", 7, 0}, Label{"  224  ", 224, 255}}) {
    SCOPED_TRACE(label.Text);
    auto bitmap = GreyBitmap(160, 60, 100);
    TCanvas& canvas = bitmap->Canvas();
    UseLabelFont(canvas, GetParam());
    canvas.Font().Color = label.Ink * 0x010101u;
    canvas.Brush().Color = label.Cell * 0x010101u;
    const int x = 11;
    const int y = 5;
    const int w = canvas.TextWidth(label.Text);
    const int h = canvas.TextHeight(label.Text);
    canvas.TextOut(x, y, label.Text);

    int ink = 0;
    for (int row = 0; row < 60; ++row) {
      for (int col = 0; col < 160; ++col) {
        const uint8_t v = At(*bitmap, col, row);
        const bool inCell = col >= x && col < x + w && row >= y && row < y + h;
        if (!inCell) {
          ASSERT_EQ(v, 100) << "outside the cell at " << col << "," << row;
        } else {
          ASSERT_TRUE(v == label.Cell || v == label.Ink) << "at " << col << "," << row;
          // The comparison adds 1 for each ink pixel; the count shows at the end that glyphs were
          // drawn and not just an empty cell.
          ink += v == label.Ink;
        }
      }
      // The cell's first column lies under a space.
      if (row >= y && row < y + h) {
        EXPECT_EQ(At(*bitmap, x, row), label.Cell);
      }
    }
    EXPECT_GT(ink, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(Dpi, TextCell, testing::Values(96, 120),
                         [](const auto& row) { return std::to_string(row.param) + "dpi"; });

// The label font against numbers worked out by hand from DejaVu Sans Bold's
// tables (tests/support/DejaVuLabelFont.h): the extent TextWidth and
// TextHeight report, and the box an opaque cell fills on a bitmap of another
// level.
struct DejaVuCase {
  const char* Name;
  int Dpi;
  const char* Text;
  uint8_t Cell;
  uint8_t Ink;
};

class DejaVuLabel : public testing::TestWithParam<DejaVuCase> {};

// First compares the reported extents with the font's metrics, then finds the box of changed
// pixels and compares that too, so measuring and drawing cannot drift apart unnoticed.
TEST_P(DejaVuLabel, CellIsTheFontsOwnExtent) {
  const DejaVuCase& c = GetParam();
  SKIP_UNLESS_DEJAVU_LABELS();
  const testfont::LabelMetrics* metrics = testfont::At(c.Dpi);
  ASSERT_NE(metrics, nullptr);
  // std::stoi skips the leading spaces and stops at the trailing ones, so "   31  " gives 31.
  const int width = testfont::LabelWidth(*metrics, std::stoi(c.Text));

  constexpr int kWidth = 300, kHeight = 120, kX = 13, kY = 7;
  auto bitmap = GreyBitmap(kWidth, kHeight, 100);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, c.Dpi);
  // Stops here if the em size differs, as the widths and heights below are only comparable at the
  // same em. At 96 dpi it is 13 pixels.
  ASSERT_EQ(-canvas.Font().GetHeight(), metrics->Em);
  EXPECT_EQ(canvas.TextWidth(" "), metrics->Space);
  // All ten digits share one advance, so a label's width depends on how many digits it has and not
  // on which.
  for (const char* digit : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"})
    EXPECT_EQ(canvas.TextWidth(digit), metrics->Digit) << "digit " << digit;
  EXPECT_EQ(canvas.TextWidth(c.Text), width);
  EXPECT_EQ(canvas.TextHeight(c.Text), metrics->CellHeight);

  canvas.Font().Color = c.Ink * 0x010101u;
  canvas.Brush().Color = c.Cell * 0x010101u;
  canvas.TextOut(kX, kY, c.Text);
  // The box starts inside out, so if nothing is drawn, left stays at 300 and the comparison with
  // kX fails.
  int left = kWidth, top = kHeight, right = -1, bottom = -1;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Level 100 marks an untouched pixel, so a new case must not use it as its cell or ink
      // level.
      if (At(*bitmap, x, y) == 100) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  EXPECT_EQ(left, kX);
  EXPECT_EQ(top, kY);
  EXPECT_EQ(right - left + 1, width);
  EXPECT_EQ(bottom - top + 1, metrics->CellHeight);
}

// Each label is seven characters long: one digit comes with six spaces, two with five and three
// with four. The low levels take black ink and those from 224 up take white.
INSTANTIATE_TEST_SUITE_P(
    Labels, DejaVuLabel,
    testing::Values(DejaVuCase{"one_digit_96dpi", 96, "    7  ", 7, 0},
                    DejaVuCase{"two_digits_96dpi", 96, "   31  ", 31, 0},
                    DejaVuCase{"three_digits_96dpi", 96, "  224  ", 224, 255},
                    DejaVuCase{"one_digit_120dpi", 120, "    0  ", 0, 0},
                    DejaVuCase{"two_digits_120dpi", 120, "   16  ", 16, 0},
                    DejaVuCase{"three_digits_120dpi", 120, "  255  ", 255, 255},
                    DejaVuCase{"three_digits_144dpi", 144, "  239  ", 239, 255}),
    [](const auto& row) { return std::string(row.param.Name); });

// Ten points make an em of 13 pixels at 96 dpi and 17 at 120 dpi, so both extents must grow.
// Calling UseLabelFont a second time on the same canvas also shows that measurements follow a
// changed font.
TEST(Text, LargerResolutionGivesLargerCell) {
  auto bitmap = GreyBitmap(8, 8, 0);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, 96);
  const int at96 = canvas.TextHeight("0");
  const int width96 = canvas.TextWidth("  255  ");
  UseLabelFont(canvas, 120);
  EXPECT_GT(canvas.TextHeight("0"), at96);
  EXPECT_GT(canvas.TextWidth("  255  "), width96);
}

// The set must hold exactly the ink and the background: a missing 0 would mean no text was drawn,
// a third level would mean blended edges.
TEST(Text, ClearBrushDrawsOnlyInk) {
  auto bitmap = GreyBitmap(80, 30, 100);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, 96);
  canvas.Brush().Style = TBrushStyle::bsClear;
  canvas.Font().Color = 0;
  canvas.TextOut(2, 2, "  88  ");
  std::set<uint8_t> levels;
  for (int row = 0; row < 30; ++row) {
    for (int col = 0; col < 80; ++col) levels.insert(At(*bitmap, col, row));
  }
  EXPECT_EQ(levels, (std::set<uint8_t>{0, 100}));
}

// The four positions cross the top-left edges, cross the bottom-right corner, lie far to the left,
// and lie only 47 below INT32_MAX, where adding a wider cell to x would overflow int.
TEST(Text, DrawingPastEveryEdgeIsClipped) {
  auto bitmap = GreyBitmap(12, 10, 100);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, 96);
  canvas.Brush().Color = 0x323232;
  canvas.Font().Color = 0;
  for (const auto& [x, y] : {std::pair{-30, -8}, std::pair{6, 5}, std::pair{-1000000, 3},
                             std::pair{2147483600, 2147483600}}) {
    canvas.TextOut(x, y, "  888  ");
  }
  // The cell from (6, 5) reaches past the corner; its top-left pixel is a space.
  EXPECT_EQ(At(*bitmap, 6, 5), 0x32);
  // This is column 5, row 4 of the cell, which may fall on a glyph, so cell and ink levels are
  // both accepted; the background 100 is not.
  EXPECT_EQ(At(*bitmap, 11, 9) == 0x32 || At(*bitmap, 11, 9) == 0, true);
}

TEST(Text, EightBitStringsDraw) {
  auto bitmap = GreyBitmap(60, 20, 100);
  TCanvas& canvas = bitmap->Canvas();
  UseLabelFont(canvas, 96);
  canvas.Brush().Color = 0x323232;
  canvas.Font().Color = 0;
  // Invalid UTF-8 is taken byte by byte rather than refused.
  EXPECT_GT(canvas.TextWidth("\xe9t\xe9"), canvas.TextWidth("t"));
  // The two-byte UTF-8 form of U+00E9 and the lone byte E9 must measure as the same single
  // character.
  EXPECT_EQ(canvas.TextWidth("\xc3\xa9"), canvas.TextWidth("\xe9"));

  // Byte by byte means as Latin-1: the same pixels as the UTF-8 of U+00FF,
  // U+00FE and U+0080, in a cell of the text's extent, with ink in it.
  const std::string latin1 = "\xff\xfe\x80";
  const int width = canvas.TextWidth(latin1);
  const int height = canvas.TextHeight(latin1);
  // The text must fit the bitmap, otherwise part of its cell would be clipped and escape the pixel
  // comparison below.
  ASSERT_LE(width, 60);
  ASSERT_LE(height, 20);
  canvas.TextOut(0, 0, latin1);
  auto utf8 = GreyBitmap(60, 20, 100);
  UseLabelFont(utf8->Canvas(), 96);
  utf8->Canvas().Brush().Color = 0x323232;
  utf8->Canvas().Font().Color = 0;
  utf8->Canvas().TextOut(0, 0, "\xc3\xbf\xc3\xbe\xc2\x80");
  int ink = 0;
  for (int row = 0; row < 20; ++row) {
    for (int col = 0; col < 60; ++col) {
      const uint8_t level = At(*bitmap, col, row);
      ASSERT_EQ(level, At(*utf8, col, row)) << "at " << col << "," << row;
      if (col < width && row < height) {
        ASSERT_TRUE(level == 0x32 || level == 0) << "at " << col << "," << row;
        ink += level == 0;
      } else {
        ASSERT_EQ(level, 100) << "outside the cell at " << col << "," << row;
      }
    }
  }
  EXPECT_GT(ink, 0);
}

// The threadsafe style runs the test program anew for the child, so fontconfig has not yet read a
// configuration there and picks up the variable set below. Exit code 3 means the exception named
// the font in quotes; no exception, or a message without the name, ends in exit code 1.
TEST(TextDeathTest, MissingFontsRaiseAnErrorNamingTheFont) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // A configuration that knows no fonts, before fontconfig starts.
        const std::string config = testing::TempDir() + "/nivellum-no-fonts.conf";
        FILE* file = fopen(config.c_str(), "w");
        fputs("<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n", file);
        fclose(file);
        setenv("FONTCONFIG_FILE", config.c_str(), 1);
        TBitmap bitmap;
        bitmap.SetSize(4, 4);
        bitmap.Canvas().Font().Name = "Nivellum Missing Face";
        try {
          bitmap.Canvas().TextWidth("x");
        } catch (const Exception& e) {
          if (std::string(e.what()).find("\"Nivellum Missing Face\"") != std::string::npos) {
            exit(3);
          }
        }
        exit(1);
      },
      testing::ExitedWithCode(3), "");
}

// ---------------------------------------------------------------------------
// FillRect

struct FillCase {
  const char* Name;
  TRect Rect;
};

class FillEdges : public testing::TestWithParam<FillCase> {};

// Pixels from Left up to but not including Right are filled, and likewise for rows. {1, 2, 4, 5}
// covers columns 1 to 3 and rows 2 to 4, nine pixels; 0xC8 is level 200.
TEST_P(FillEdges, LeftAndTopInclusiveRightAndBottomExclusiveClipped) {
  const TRect r = GetParam().Rect;
  auto bitmap = GreyBitmap(8, 6, 0);
  bitmap->Canvas().Brush().Color = 0xC8C8C8;
  bitmap->Canvas().FillRect(r);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      const bool inside = x >= r.Left && x < r.Right && y >= r.Top && y < r.Bottom;
      EXPECT_EQ(At(*bitmap, x, y), inside ? 200 : 0) << x << "," << y;
    }
  }
}

// The empty and inverted rectangles must fill nothing. The one with a negative origin leaves two
// pixels, columns 0 and 1 of row 0. The huge one fills the whole bitmap, though its width, Right -
// Left, does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    Canvas, FillEdges,
    testing::Values(FillCase{"inner", {1, 2, 4, 5}}, FillCase{"whole", {0, 0, 8, 6}},
                    FillCase{"single_pixel", {3, 3, 4, 4}}, FillCase{"empty_width", {3, 1, 3, 5}},
                    FillCase{"inverted", {5, 4, 2, 1}}, FillCase{"negative_origin", {-3, -2, 2, 1}},
                    FillCase{"past_right_and_bottom", {6, 4, 100, 100}},
                    FillCase{"entirely_outside", {9, 0, 20, 6}},
                    FillCase{"huge", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}),
    [](const auto& row) { return std::string(row.param.Name); });

struct PackCase {
  const char* Name;
  TPixelFormat Format;
  TColor Color;
  std::vector<uint8_t> Bytes;  // the pixel as stored
};

class PixelPacking : public testing::TestWithParam<PackCase> {};

// Only the two middle pixels of four get the colour, so the zero bytes on both sides show that a
// fill neither starts early nor runs over. The number of expected bytes doubles as the pixel size.
TEST_P(PixelPacking, FillStoresTheDocumentedLayout) {
  const PackCase& c = GetParam();
  TBitmap bitmap;
  bitmap.SetSize(4, 1);
  bitmap.SetPixelFormat(c.Format);
  bitmap.Canvas().Brush().Color = 0;
  bitmap.Canvas().FillRect({0, 0, 4, 1});
  bitmap.Canvas().Brush().Color = c.Color;
  bitmap.Canvas().FillRect({1, 0, 3, 1});
  const size_t size = c.Bytes.size();
  const uint8_t* row = bitmap.ScanLine(0);
  for (size_t i = 0; i < size; ++i) {
    EXPECT_EQ(row[i], 0) << "pixel 0 byte " << i;
    EXPECT_EQ(row[size + i], c.Bytes[i]) << "pixel 1 byte " << i;
    EXPECT_EQ(row[2 * size + i], c.Bytes[i]) << "pixel 2 byte " << i;
    EXPECT_EQ(row[3 * size + i], 0) << "pixel 3 byte " << i;
  }
}

// The 16-bit values are stored low byte first: red in 5-5-5 is 31 << 10 = 0x7C00, in 5-6-5 it is
// 31 << 11 = 0xF800, and green there is 63 << 5 = 0x07E0. The wider formats store blue first, and
// the fourth byte of 32-bit pixels is zero.
INSTANTIATE_TEST_SUITE_P(
    Canvas, PixelPacking,
    testing::Values(PackCase{"rgb555_red", TPixelFormat::pf15bit, RGB(255, 0, 0), {0x00, 0x7C}},
                    PackCase{"rgb555_blue", TPixelFormat::pf15bit, RGB(0, 0, 255), {0x1F, 0x00}},
                    PackCase{"rgb565_red", TPixelFormat::pf16bit, RGB(255, 0, 0), {0x00, 0xF8}},
                    PackCase{"rgb565_green", TPixelFormat::pf16bit, RGB(0, 255, 0), {0xE0, 0x07}},
                    PackCase{"bgr24", TPixelFormat::pf24bit, RGB(1, 2, 3), {3, 2, 1}},
                    PackCase{"bgr32", TPixelFormat::pf32bit, RGB(1, 2, 3), {3, 2, 1, 0}}),
    [](const auto& row) { return std::string(row.param.Name); });

// Nine columns push a 1-bit row into a second byte, and the fill from column 3 begins in the
// middle of a byte at both 1 and 4 bits, so neighbours in the same byte must be preserved.
TEST(Canvas, PaletteFormatsTakeTheNearestEntry) {
  for (TPixelFormat format : {TPixelFormat::pf1bit, TPixelFormat::pf4bit, TPixelFormat::pf8bit}) {
    TBitmap bitmap;
    bitmap.SetSize(9, 2);
    bitmap.SetPixelFormat(format);
    TCanvas& canvas = bitmap.Canvas();
    canvas.Brush().Color = clBlack;
    canvas.FillRect({0, 0, 9, 2});
    canvas.Brush().Color = RGB(255, 253, 255);  // nearest is white
    canvas.FillRect({3, 1, 8, 2});
    canvas.SetPixel(0, 0, RGB(252, 255, 253));
    for (int x = 0; x < 9; ++x) {
      EXPECT_EQ(canvas.GetPixel(x, 1), x >= 3 && x < 8 ? clWhite : clBlack)
          << BitsPerPixel(format) << " bits, x " << x;
    }
    EXPECT_EQ(canvas.GetPixel(0, 0), clWhite);
    // At 1 and 4 bits this pixel shares its byte with the one just set, so a write of the whole
    // byte would show here.
    EXPECT_EQ(canvas.GetPixel(1, 0), clBlack);
  }
}

TEST(Canvas, PixelsOutsideAreIgnored) {
  auto bitmap = GreyBitmap(3, 3, 9);
  TCanvas& canvas = bitmap->Canvas();
  canvas.SetPixel(-1, 0, clWhite);
  canvas.SetPixel(3, 0, clWhite);
  canvas.SetPixel(0, 3, clWhite);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(At(*bitmap, x, y), 9);
  }
  // Reading outside gives all bits set, which no RGB colour can equal because its top byte is
  // zero.
  EXPECT_EQ(canvas.GetPixel(-1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(canvas.GetPixel(1, 1), 0x090909u);
}

// Assign shares the pixels, seen by the equal image ids, until the first drawing gives the copy
// its own. The handler is installed after Assign, so the single change counted comes from the
// drawing.
TEST(Canvas, DrawingDetachesSharedPixelsAndNotifies) {
  auto original = GreyBitmap(4, 4, 10);
  TBitmap copy;
  copy.Assign(original.get());
  ASSERT_EQ(copy.ImageId(), original->ImageId());
  int changes = 0;
  copy.OnChange = [&](TObject*) { ++changes; };
  copy.Canvas().Brush().Color = 0x141414;
  copy.Canvas().FillRect({0, 0, 2, 2});
  EXPECT_NE(copy.ImageId(), original->ImageId());
  EXPECT_EQ(At(*original, 0, 0), 10);
  EXPECT_EQ(At(copy, 0, 0), 20);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace nivellum
