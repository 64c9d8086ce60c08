// The rule that picks the card's drawing DPI and magnification: on the card's
// layout with made-up cells, and with the label face's own metrics at the
// screens sold today (96 DPI times 1 to 4).

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "app/CardMagnification.h"
#include "app/TestCard.h"
#include "tests/support/DejaVuLabelFont.h"

namespace nivellum {

void PrintTo(const TCardMagnification& magnification, std::ostream* out) {
  *out << DescribeCardMagnification(magnification);
}

namespace {

TCardLabelMetrics Uniform(int cellHeight, int width) {
  return {cellHeight, [width](int) { return width; }};
}

// --- the layout ----------------------------------------------------------------

TEST(CardLabelPlaces, AreTheCardsColumnsAndRowsInDrawingOrder) {
  const auto places = CardLabelPlaces(400, 450);
  // Dark labels first, 0 to 31, then the light ones, 255 down to 224.
  EXPECT_EQ(places[0].Level, 0);
  EXPECT_EQ(places[0].Centre, 50);
  EXPECT_EQ(places[0].Top, 25);
  EXPECT_EQ(places[15].Top, 400);
  EXPECT_EQ(places[16].Level, 16);
  EXPECT_EQ(places[16].Centre, 150);
  EXPECT_EQ(places[16].Top, 25);
  EXPECT_EQ(places[31].Top, 400);
  EXPECT_EQ(places[32].Level, 255);
  EXPECT_EQ(places[32].Centre, 350);
  EXPECT_EQ(places[47].Level, 240);
  EXPECT_EQ(places[48].Level, 239);
  EXPECT_EQ(places[48].Centre, 250);
  EXPECT_EQ(places[63].Level, 224);
  EXPECT_EQ(places[63].Top, 400);
}

TEST(CardLabelCell, IsCentredByItsOwnWidthWithTheHalfRoundedDown) {
  // 47 wide: 23 left of the centre, 24 right of it.
  const TCardCell cell = CardLabelCell({239, 250, 25}, Uniform(17, 47));
  EXPECT_EQ(cell.Left, 227);
  EXPECT_EQ(cell.Right, 274);
  EXPECT_EQ(cell.Top, 25);
  EXPECT_EQ(cell.Bottom, 42);
}

// --- sound geometry, by hand -----------------------------------------------------

struct GeometryCase {
  const char* Name;
  int CellHeight;
  int Width;
  bool Sound;
};

class CardGeometry : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(CardGeometry, HoldsOnlyWhenCellsStayApartInTheirHalves) {
  EXPECT_EQ(CardGeometrySound(Uniform(GetParam().CellHeight, GetParam().Width)), GetParam().Sound);
}

INSTANTIATE_TEST_SUITE_P(
    Cells, CardGeometry,
    ::testing::Values(GeometryCase{"The96DpiCard", 17, 47, true},
                      // Rows 25 apart: a cell of 24 leaves one pixel, one of 25 meets the next.
                      GeometryCase{"OnePixelBetweenRows", 24, 47, true},
                      GeometryCase{"RowsEdgeToEdge", 25, 47, false},
                      GeometryCase{"RowsOverlapping", 33, 47, false},
                      // Columns 100 apart: 99 wide leaves [1,100) [101,200) | [201,300) [301,400).
                      GeometryCase{"OnePixelBetweenColumns", 17, 99, true},
                      // [0,100) meets [100,200), and [100,200) meets [200,300) at the seam.
                      GeometryCase{"ColumnsEdgeToEdge", 17, 100, false},
                      // The inner dark cell reaches column 200, the outer light one past 399.
                      GeometryCase{"AcrossTheSeam", 17, 101, false},
                      GeometryCase{"NoCell", 0, 47, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(CardGeometry, ALightCellOverTheSeamAloneIsEnough) {
  // Only the three-digit labels are wide: the inner light ones start at 199.
  const TCardLabelMetrics metrics{
      17, [](int level) { return level >= 224 && level <= 239 ? 102 : 47; }};
  EXPECT_FALSE(CardGeometrySound(metrics));
}

// --- the rule -------------------------------------------------------------------

// The label face's metrics worked out from its tables (tests/support/
// DejaVuLabelFont.h gives the formulas): 10 points at d DPI, halves up.
TCardLabelMetrics DejaVuFromTables(int dpi) {
  const int em = static_cast<int>(std::floor(10.0 * dpi / 72 + 0.5));
  const int ascent = static_cast<int>(std::ceil(1901.0 * em / 2048));
  const int descent = static_cast<int>(std::ceil(483.0 * em / 2048));
  const int space = static_cast<int>(std::floor(713.0 * em / 2048 + 0.5));
  const int digit = static_cast<int>(std::floor(1425.0 * em / 2048 + 0.5));
  return {ascent + descent, [space, digit](int level) {
            const int digits = level >= 100 ? 3 : level >= 10 ? 2 : 1;
            return digits * digit + (7 - digits) * space;
          }};
}

struct RatioCase {
  const char* Name;
  double ScreenDpi;
  TCardMagnification Expected;
};

// Worked by hand from the face's tables:
//   DPI  em  cell   (k = 1)            drawn at DPI / k
//   168  23  22+6 = 28 > 25, touches  84: em 12, cell 12+3 = 15
//   216  30  28+8 = 36                108: em 15, cell 14+4 = 18
//   264  37  35+9 = 44                132: em 18, cell 17+5 = 22
//   336  47                           168 fails; 112: em 16, cell 15+4 = 19
//   384  53                           192 fails (33); 128: em 18, cell 22
// 144 DPI leaves one pixel between rows (24); from 148 (em 21, cell 20+5 =
// 25) the rows meet.
const RatioCase kRatios[] = {
    {"Ratio1", 96, {1, 96}},
    {"Ratio1_25", 120, {1, 120}},
    {"Ratio1_5", 144, {1, 144}},
    {"LastUnmagnified147", 147, {1, 147}},
    {"FirstMagnified148", 148, {2, 74}},
    {"Ratio1_75", 168, {2, 84}},
    {"Ratio2", 192, {2, 96}},
    {"Ratio2_25", 216, {2, 108}},
    {"Ratio2_5", 240, {2, 120}},
    {"Ratio2_75", 264, {2, 132}},
    {"Ratio3", 288, {2, 144}},
    {"Ratio3_5", 336, {3, 112}},
    {"Ratio4", 384, {3, 128}},
    {"Below96", 72, {1, 72}},
};

class CardMagnificationRule : public ::testing::TestWithParam<RatioCase> {};

TEST_P(CardMagnificationRule, TakesTheSmallestFactorWhoseCellsStayApart) {
  EXPECT_EQ(ChooseCardMagnification(GetParam().ScreenDpi, DejaVuFromTables), GetParam().Expected);
}

// The same screens measured by the text engine with the pinned face: the
// program and the page decide by what they draw.
TEST_P(CardMagnificationRule, DecidesAlikeWithTheTextEnginesMeasurements) {
  SKIP_UNLESS_DEJAVU_LABELS();
  EXPECT_EQ(CardMagnificationFor(GetParam().ScreenDpi), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Screens, CardMagnificationRule, ::testing::ValuesIn(kRatios),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(CardMagnificationRule, AFractionalDpiIsDividedBeforeItIsRounded) {
  // 96 x 2.625 = 252: 126 at k = 2 (em 18, cell 22).
  EXPECT_EQ(ChooseCardMagnification(252, DejaVuFromTables), (TCardMagnification{2, 126}));
  // 96 x 1.3 = 124.8 stays unmagnified at 125.
  EXPECT_EQ(ChooseCardMagnification(124.8, DejaVuFromTables), (TCardMagnification{1, 125}));
}

TEST(CardMagnificationRule, AFaceThatNeverFitsLeavesTheCardAsItWas) {
  const TCardLabelMeasure tooWide = [](int) { return Uniform(17, 120); };
  EXPECT_EQ(ChooseCardMagnification(192, tooWide), (TCardMagnification{1, 192}));
}

TEST(CardMagnificationRule, MeasuresTheFaceOnlyAtTheDpisItTries) {
  std::vector<int> asked;
  const TCardLabelMeasure measure = [&asked](int dpi) {
    asked.push_back(dpi);
    return DejaVuFromTables(dpi);
  };
  EXPECT_EQ(ChooseCardMagnification(384, measure), (TCardMagnification{3, 128}));
  EXPECT_EQ(asked, (std::vector<int>{384, 192, 128}));
}

// The renderer's own metrics at the DPIs the face's table pins.
TEST(MeasureCardLabels, GivesTheFacesCellsAndWidths) {
  SKIP_UNLESS_DEJAVU_LABELS();
  for (const testfont::LabelMetrics& m : testfont::kDejaVuBold) {
    const TCardLabelMetrics measured = MeasureCardLabels(m.Dpi);
    EXPECT_EQ(measured.CellHeight, m.CellHeight) << m.Dpi << " DPI";
    for (const int level : {0, 9, 10, 31, 224, 255})
      EXPECT_EQ(measured.LabelWidth(level), testfont::LabelWidth(m, level))
          << m.Dpi << " DPI, level " << level;
  }
}

}  // namespace
}  // namespace nivellum
