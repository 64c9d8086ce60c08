// The test card renderer, drawn into the same bitmap the program makes: 400 x
// 450, 8 bits per pixel, identity grey palette.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "tests/support/DejaVuLabelFont.h"

namespace nivellum {
namespace {

constexpr int kWidth = 400;
constexpr int kHeight = 450;
constexpr int kPitch = 25;

std::unique_ptr<TExtBitmap> MakeCardBitmap(int dpi) {
  SetScreenPixelsPerInch(dpi);
  auto bitmap = std::make_unique<TExtBitmap>();
  bitmap->SetWidth(kWidth);
  bitmap->SetHeight(kHeight);
  bitmap->SetPixelFormat(TPixelFormat::pf8bit);
  bitmap->SetGreyPalette();
  return bitmap;
}

std::vector<uint8_t> Pixels(const TBitmap& bitmap) {
  std::vector<uint8_t> pixels;
  for (int y = 0; y < bitmap.GetHeight(); ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    pixels.insert(pixels.end(), row, row + bitmap.GetWidth());
  }
  return pixels;
}

class TestCardFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    Card = MakeCardBitmap(96);
    DrawTestCard(*Card);
  }
  void TearDown() override { SetScreenPixelsPerInch(96); }
  uint8_t At(int x, int y) const { return Card->ScanLine(y)[x]; }
  std::unique_ptr<TExtBitmap> Card;
};

// --- label texts -----------------------------------------------------------
// The label's layout is the card's own; how Format reads the width and the
// precision of its pattern is tested with Format (SysUtilsTest).

struct LabelCase {
  const char* Name;
  int Level;
  const char* Text;
};

class LabelText : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelText, IsSevenCharactersWithTheLevelRightAligned) {
  EXPECT_EQ(TestCardLabel(GetParam().Level), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(Levels, LabelText,
                         ::testing::Values(LabelCase{"ZeroKeepsItsDigit", 0, "    0  "},
                                           LabelCase{"OneDigit", 7, "    7  "},
                                           LabelCase{"TwoDigits", 31, "   31  "},
                                           LabelCase{"ThreeDigits", 224, "  224  "},
                                           LabelCase{"White", 255, "  255  "}),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- the halves --------------------------------------------------------------

TEST_F(TestCardFixture, EachHalfHoldsExactlyItsThirtyTwoLevels) {
  std::set<int> left, right;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) (x < kWidth / 2 ? left : right).insert(At(x, y));
  std::set<int> wantLeft, wantRight;
  for (int g = 0; g <= 31; ++g) wantLeft.insert(g);
  for (int g = 224; g <= 255; ++g) wantRight.insert(g);
  EXPECT_EQ(left, wantLeft);
  EXPECT_EQ(right, wantRight);
}

TEST_F(TestCardFixture, SeamIsBlackThenWhiteOnEveryRow) {
  for (int y = 0; y < kHeight; ++y) {
    ASSERT_EQ(At(199, y), 0) << "row " << y;
    ASSERT_EQ(At(200, y), 255) << "row " << y;
  }
}

TEST_F(TestCardFixture, BandAboveTheFirstRowAndBelowTheLastCarriesNoLabels) {
  for (int x = 0; x < kWidth; ++x) {
    const int want = x < kWidth / 2 ? 0 : 255;
    for (int y = 0; y < kPitch; ++y) ASSERT_EQ(At(x, y), want) << x << "," << y;
    for (int y = 17 * kPitch; y < kHeight; ++y) ASSERT_EQ(At(x, y), want) << x << "," << y;
  }
}

// With DejaVu Sans Bold at 96 DPI a one-digit label is 39 pixels wide and 17
// high (tests/support/DejaVuLabelFont.h): its cell spans columns
// 50 - 39 div 2 = 31 to 69 and rows 50 to 66.
TEST_F(TestCardFixture, CellOfLabelOneStartsWithItsLevelAtRowFifty) {
  SKIP_UNLESS_DEJAVU_LABELS();
  EXPECT_EQ(At(31, 50), 1);
  EXPECT_EQ(At(30, 50), 0);
  EXPECT_EQ(At(31, 49), 0);
  EXPECT_EQ(At(69, 66), 1);
  EXPECT_EQ(At(70, 66), 0);
  EXPECT_EQ(At(69, 67), 0);
  // The digit is drawn in black inside its cell.
  std::set<int> inside;
  for (int x = 31; x <= 69; ++x)
    for (int y = 50; y <= 66; ++y) inside.insert(At(x, y));
  EXPECT_EQ(inside, (std::set<int>{0, 1}));
}

TEST_F(TestCardFixture, SecondRunChangesNothing) {
  const std::vector<uint8_t> first = Pixels(*Card);
  DrawTestCard(*Card);
  EXPECT_EQ(Pixels(*Card), first);
}

TEST_F(TestCardFixture, LeavesTheCanvasFontBoldAtTenPoints) {
  EXPECT_NE(Card->Canvas().Font().Style & fsBold, 0);
  EXPECT_EQ(Card->Canvas().Font().GetSize(), 10);
  EXPECT_EQ(Card->Canvas().Font().GetHeight(), -13);
}

// --- every label cell: place, size and fill ------------------------------

struct Cell {
  int Left = 1 << 30, Top = 1 << 30, Right = -1, Bottom = -1;
};

// The box of pixels holding level near (centre, top); labels never share a
// level, and glyphs are drawn in 0 or 255, so the box is the cell.
Cell FindCell(const TBitmap& card, int level, int centre, int top) {
  Cell cell;
  for (int y = top; y < top + kPitch; ++y)
    for (int x = centre - 50; x < centre + 50; ++x)
      if (card.ScanLine(y)[x] == level) {
        cell.Left = std::min(cell.Left, x);
        cell.Right = std::max(cell.Right, x);
        cell.Top = std::min(cell.Top, y);
        cell.Bottom = std::max(cell.Bottom, y);
      }
  return cell;
}

// Widths and height from DejaVu Sans Bold's tables at 96 DPI: 39, 43 and 47
// pixels for one, two and three digits, 17 high.
TEST_F(TestCardFixture, EveryVisibleCellIsCentredByItsOwnWidth) {
  SKIP_UNLESS_DEJAVU_LABELS();
  const testfont::LabelMetrics& metrics = *testfont::At(96);
  const int cellHeight = metrics.CellHeight;
  std::set<int> leftEdgesInFirstColumn;
  for (int i = 0; i <= 31; ++i) {
    const int top = (i <= 15 ? i + 1 : i - 15) * kPitch;
    for (const bool dark : {true, false}) {
      const int level = dark ? i : 255 - i;
      if (level == 0 || level == 255) continue;  // invisible by construction
      const int centre = dark ? (i <= 15 ? 50 : 150) : (i <= 15 ? 350 : 250);
      const int width = testfont::LabelWidth(metrics, level);
      SCOPED_TRACE("level " + std::to_string(level));
      const Cell cell = FindCell(*Card, level, centre, top);
      EXPECT_EQ(cell.Left, centre - width / 2);
      EXPECT_EQ(cell.Right, centre - width / 2 + width - 1);
      EXPECT_EQ(cell.Top, top);
      EXPECT_EQ(cell.Bottom, top + cellHeight - 1);
      // The first and last characters are spaces: those columns are all fill.
      for (int y = cell.Top; y <= cell.Bottom; ++y) {
        EXPECT_EQ(Card->ScanLine(y)[cell.Left], level);
        EXPECT_EQ(Card->ScanLine(y)[cell.Right], level);
      }
      if (dark && i <= 15) leftEdgesInFirstColumn.insert(cell.Left);
    }
  }
  // One-digit labels start at 50 - 39 div 2 = 31, two-digit ones at
  // 50 - 43 div 2 = 29 (level 0, invisible, is not seen).
  EXPECT_EQ(leftEdgesInFirstColumn, (std::set<int>{29, 31}));
}

// --- other resolutions: the layout stays, the font grows ------------------

class TestCardAtDpi : public ::testing::TestWithParam<int> {
 protected:
  void TearDown() override { SetScreenPixelsPerInch(96); }
};

TEST_P(TestCardAtDpi, LeftPixelsAreDarkAndRightPixelsLight) {
  auto card = MakeCardBitmap(GetParam());
  DrawTestCard(*card);
  EXPECT_EQ(card->Canvas().Font().GetHeight(), -((10 * GetParam() + 36) / 72));
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int v = card->ScanLine(y)[x];
      if (x < kWidth / 2)
        ASSERT_LE(v, 31) << x << "," << y;
      else
        ASSERT_GE(v, 224) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Resolutions, TestCardAtDpi, ::testing::Values(96, 120, 144, 192),
                         [](const auto& info) { return std::to_string(info.param) + "dpi"; });

// --- very high resolutions: cells overlap, and the drawing order decides ----

struct PlacedLabel {
  int Level;
  int Left;
  int Top;
  int Width;
};

// Where the card puts label i of the dark (or light) labels, with the widths
// worked out from DejaVu Sans Bold's tables.
PlacedLabel Place(const testfont::LabelMetrics& metrics, int i, bool dark) {
  const int level = dark ? i : 255 - i;
  const int centre = dark ? (i <= 15 ? 50 : 150) : (i <= 15 ? 350 : 250);
  const int width = testfont::LabelWidth(metrics, level);
  return {level, centre - width / 2, (i <= 15 ? i + 1 : i - 15) * kPitch, width};
}

// At 192 DPI a cell is taller than the 25-pixel pitch, while the columns still
// stay apart. Rows are drawn top to bottom, so the label below covers the
// bottom of the one above: just inside the lower label's top-left corner,
// where both cells hold only fill (every label starts with two spaces), the
// pixel carries the lower label's level.
TEST(TestCardAtHighDpi, EachLabelOverwritesTheBottomOfTheOneAbove) {
  SKIP_UNLESS_DEJAVU_LABELS();
  auto card = MakeCardBitmap(192);
  DrawTestCard(*card);
  SetScreenPixelsPerInch(96);
  // 33 pixels high at 192 DPI.
  const testfont::LabelMetrics& metrics = *testfont::At(192);
  const int cellHeight = metrics.CellHeight;
  ASSERT_GT(cellHeight, kPitch + 2);
  for (const bool dark : {true, false})
    for (int i = 0; i <= 31; ++i) {
      if (i == 15 || i == 31) continue;  // last in its column
      const PlacedLabel above = Place(metrics, i, dark);
      const PlacedLabel below = Place(metrics, i + 1, dark);
      const int x = std::max(above.Left, below.Left) + 2;
      const int y = below.Top + 1;
      SCOPED_TRACE("level " + std::to_string(below.Level) + " under " +
                   std::to_string(above.Level));
      ASSERT_LT(y, above.Top + cellHeight);
      ASSERT_LT(x, std::min(above.Left + above.Width, below.Left + below.Width));
      EXPECT_EQ(card->ScanLine(y)[x], below.Level) << "at " << x << "," << y;
    }
}

// At 480 DPI the inner dark and light columns overlap across the seam. All
// dark labels are drawn before the light ones, so where the first row's inner
// cells meet, the light label's fill is on top.
TEST(TestCardAtHighDpi, LightLabelsCoverDarkOnesWhereTheyMeet) {
  SKIP_UNLESS_DEJAVU_LABELS();
  auto card = MakeCardBitmap(480);
  DrawTestCard(*card);
  SetScreenPixelsPerInch(96);
  // Two-digit labels 209 wide, three-digit ones 233, cells 79 high.
  const testfont::LabelMetrics& metrics = *testfont::At(480);
  for (int i = 16; i <= 31; ++i) {
    const PlacedLabel dark = Place(metrics, i, true);
    const PlacedLabel light = Place(metrics, i, false);
    ASSERT_LT(light.Left + 2, dark.Left + dark.Width) << "the cells do not meet";
    // One pixel below the top: no label of the next row reaches up here.
    const int y = light.Top + 1;
    SCOPED_TRACE("level " + std::to_string(light.Level) + " over " + std::to_string(dark.Level));
    EXPECT_EQ(card->ScanLine(y)[light.Left + 2], light.Level);
  }
}

}  // namespace
}  // namespace nivellum
