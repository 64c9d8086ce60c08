// The display check's analyses on made-up values: visuals, pixels read back,
// gamma ramps, output properties and scaling settings, including the ones a
// virtual display cannot produce. The end-to-end cases in e2e_display.py run
// the real check on real displays.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/forms/DisplayCheck.h"
#include "platform/forms/Forms.h"
#include "tests/app/LoopWatchdog.h"

namespace nivellum {
namespace {

// --- depth -------------------------------------------------------------------

struct DepthCase {
  // Becomes the last part of the generated test's name, so it must be letters, digits or
  // underscores and unique within its table. The other case structs here use their Name in the
  // same way.
  const char* Name;
  // Written as bits per pixel, then the bits of red, green and blue: {16, 5, 6, 5} is reported as
  // 16 bits per pixel with red 5, green 6 and blue 5.
  TVisualDescription Visual;
  bool Problem;
};

// Only the TEST_P body uses this fixture. Its cases run under the instantiated name Visuals/Depth,
// so the plain TEST(Depth, ...) further down can share the name without mixing two fixture classes
// in one suite.
class Depth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(Depth, FewerThanEightBitsInAnyChannelIsAProblem) {
  const TDisplayFinding finding = AnalyseDepth(GetParam().Visual);
  EXPECT_TRUE(finding.Checked);
  EXPECT_EQ(finding.Problem, GetParam().Problem) << finding.Summary;
  // A warning has to exist exactly when there is a problem. DisplayWarnings passes warnings on to
  // the user, so a clear finding must leave the text empty.
  EXPECT_EQ(finding.Warning.empty(), !GetParam().Problem);
}

// The rule works on single channels and not on the total. SevenBitGreenOnly has 23 bits per pixel
// and fails for its 7-bit green alone, while ten bits per channel are more than needed and pass.
INSTANTIATE_TEST_SUITE_P(Visuals, Depth,
                         ::testing::Values(DepthCase{"TrueColour24", {24, 8, 8, 8}, false},
                                           DepthCase{"DeepColour30", {30, 10, 10, 10}, false},
                                           DepthCase{"HighColour16", {16, 5, 6, 5}, true},
                                           DepthCase{"HighColour15", {15, 5, 5, 5}, true},
                                           DepthCase{"SevenBitGreenOnly", {23, 8, 7, 8}, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The whole sentence is compared, and the report test further down expects the same words behind
// its "nivellum: warning: " prefix. A change of wording has to be made in both places.
TEST(Depth, SixteenBitWarningSaysWhatItDoesToTheCard) {
  const TDisplayFinding finding = AnalyseDepth({16, 5, 6, 5});
  EXPECT_EQ(finding.Warning,
            "the display has 16 bits per pixel: grey levels 0\u201331 cannot be shown exactly");
}

// --- readback ----------------------------------------------------------------

// Grey levels as a 5-6-5 display shows them: each channel cut to its bits and
// widened again by repeating its top bits.
std::vector<uint8_t> ThroughRgb565(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out(rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) {
    // The bytes run red, green, blue, so index 1 of each triple is green, the one channel with six
    // bits.
    const int bits = i % 3 == 1 ? 6 : 5;
    // Level 12 in red or blue keeps 12 >> 3 = 1 and comes back as 8. In green it keeps 12 >> 2 = 3
    // and comes back as 12, which is where the tint comes from.
    const int kept = rgb[i] >> (8 - bits);
    // The second term fills the low bits that were cut off: the shift is 2 for five bits and 4 for
    // six. Because of it 255 stays 255 (248 | 7 in red, 252 | 3 in green) and 0 stays 0, so black
    // and white survive and only levels between them can move.
    out[i] = static_cast<uint8_t>((kept << (8 - bits)) | (kept >> (2 * bits - 8)));
  }
  return out;
}

// Writes each level three times, giving one grey pixel of three bytes. Levels must lie in 0 to
// 255, since the cast would wrap anything else.
std::vector<uint8_t> Greys(std::initializer_list<int> levels) {
  std::vector<uint8_t> rgb;
  for (int level : levels) rgb.insert(rgb.end(), 3, static_cast<uint8_t>(level));
  return rgb;
}

struct ReadbackCase {
  const char* Name;
  std::vector<uint8_t> Expected;
  std::vector<uint8_t> Shown;
  // Counted in pixels and not in channels: a grey that is wrong in all three channels adds one.
  int64_t Differing;
  // The largest absolute difference in any single channel, not a sum over the three.
  int LargestError;
};

class Readback : public ::testing::TestWithParam<ReadbackCase> {};

TEST_P(Readback, CountsDifferingPixelsAndTheLargestChannelError) {
  const TLevelDifference difference = CompareLevels(GetParam().Expected, GetParam().Shown);
  // Three bytes make a pixel, so five greys are 15 bytes and 5 compared pixels. Expected and Shown
  // have the same length in each case of the table.
  EXPECT_EQ(difference.ComparedPixels, static_cast<int64_t>(GetParam().Expected.size() / 3));
  EXPECT_EQ(difference.DifferingPixels, GetParam().Differing);
  EXPECT_EQ(difference.LargestError, GetParam().LargestError);
}

// OneChannelOfOnePixel changes only a green from 20 to 23, giving one pixel and an error of 3. In
// DarkerAndBrighterCountAlike the errors are -2 and +5, so the sign must be dropped. Through
// 5-6-5, level 8 survives, 4 and 12 are off by 4, and 31 becomes (24, 28, 24), which gives three
// pixels and a largest error of 7.
INSTANTIATE_TEST_SUITE_P(
    Pixels, Readback,
    ::testing::Values(
        ReadbackCase{"Unchanged", Greys({0, 1, 31, 224, 255}), Greys({0, 1, 31, 224, 255}), 0, 0},
        ReadbackCase{"OneChannelOfOnePixel", Greys({10, 20}), {10, 10, 10, 20, 23, 20}, 1, 3},
        ReadbackCase{"DarkerAndBrighterCountAlike", Greys({10, 20}), Greys({8, 25}), 2, 5},
        // Levels 4 and 12 come back tinted green, (0, 4, 0) and (8, 12, 8).
        ReadbackCase{"DarkLevelsThrough565", Greys({0, 4, 8, 12, 31}),
                     ThroughRgb565(Greys({0, 4, 8, 12, 31})), 3, 7}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Readback, TintedGreensAsOn16BitDisplays) {
  EXPECT_EQ(ThroughRgb565(Greys({4, 12})), (std::vector<uint8_t>{0, 4, 0, 8, 12, 8}));
}

TEST(Readback, FindingCarriesTheFigures) {
  // The braces hold the compared pixels, the differing pixels and the largest error, as
  // CompareLevels would fill them. The last argument is how many pixels the whole card has.
  const TDisplayFinding finding = AnalyseReadback({180000, 1234, 7}, 180000);
  EXPECT_TRUE(finding.Problem);
  EXPECT_EQ(finding.Summary, "1234 of 180000 card pixels differ on screen, largest level error 7");
  // Only the figures are looked for inside the warning, so the sentence around them may change
  // without breaking this check.
  EXPECT_NE(finding.Warning.find("1234 of 180000 pixels, by up to 7 levels"), std::string::npos)
      << finding.Warning;
}

// One pixel off by one level is already a card that does not reach the screen.
TEST(Readback, OnePixelOneLevelOffIsAProblem) {
  const TDisplayFinding finding = AnalyseReadback({180000, 1, 1}, 180000);
  EXPECT_TRUE(finding.Checked);
  EXPECT_TRUE(finding.Problem) << finding.Summary;
}

TEST(Readback, CardPartlyOffScreenIsSaidButNoProblem) {
  // Half of the card was compared and all of that half matched. What lies off the screen does not
  // count as wrong, but the summary must say how much of the card the verdict rests on.
  const TDisplayFinding finding = AnalyseReadback({90000, 0, 0}, 180000);
  EXPECT_TRUE(finding.Checked);
  EXPECT_FALSE(finding.Problem);
  EXPECT_NE(finding.Summary.find("only 90000 of the card's 180000"), std::string::npos);
}

TEST(Readback, NothingOnScreenIsNotChecked) {
  // An empty difference has zero compared pixels and therefore zero differing ones. Without the
  // distinction made here, a card that was never seen would pass as shown exactly.
  const TDisplayFinding finding = AnalyseReadback({}, 180000);
  EXPECT_FALSE(finding.Checked);
  EXPECT_FALSE(finding.Problem);
}

// --- gamma ramps -------------------------------------------------------------

std::vector<uint16_t> Ramp(size_t size, double (*curve)(double)) {
  // Entry i holds the curve at i / (size - 1), scaled to 16 bits. The identity with 256 entries is
  // exactly i * 257, since 65535 / 255 = 257. A size of 0 gives an empty ramp. Size 1 must not be
  // used, because it would divide zero by zero, and curves must stay within 0 to 1 to fit the
  // 16-bit entries.
  std::vector<uint16_t> ramp(size);
  for (size_t i = 0; i < size; ++i)
    ramp[i] = static_cast<uint16_t>(
        std::lround(curve(static_cast<double>(i) / static_cast<double>(size - 1)) * 65535.0));
  return ramp;
}

double Identity(double x) {
  return x;
}
// What xrandr --gamma 1.2 loads: the exponent is the inverse of the value.
double XrandrGamma12(double x) {
  // With x = 85 / 255 this gives about 0.4003, or level 102.1 in place of 85. That is close to the
  // curve's largest shift, the 17.1 levels expected in the summaries below.
  return std::pow(x, 1.0 / 1.2);
}
double OneLevelUp(double x) {
  // The limit of 1.0 keeps the top entry at 65535. Without it the last value would exceed 16 bits
  // and wrap to a small number, which would make the ramp fall at its end.
  return std::min(1.0, x + 1.0 / 255.0);
}
double TwoLevelsUp(double x) {
  // Together with OneLevelUp this brackets the tolerance: a shift of one level passes as rounding,
  // a shift of two is a problem.
  return std::min(1.0, x + 2.0 / 255.0);
}
double Dimmed(double x) {
  // The shift grows with the level and is largest at white, where 255 becomes 229.5, a deviation
  // of 25.5 levels.
  return 0.9 * x;
}

// The largest |255 * curve(L / 255) - L| over the levels, straight from the curve.
double CurveDeviation(double (*curve)(double)) {
  // Works in floating point without building a ramp, so it is a second way to the figure that
  // RampDeviation has to find from 16-bit entries.
  double largest = 0;
  for (int level = 0; level <= 255; ++level)
    largest = std::max(largest, std::abs(255.0 * curve(level / 255.0) - level));
  return largest;
}

struct RampCase {
  const char* Name;
  size_t Size;
  // Applied to red alone; green and blue get the identity. This is why the expected warnings name
  // red.
  double (*Curve)(double);
  bool Problem;
};

class GammaRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(GammaRamp, DeviationInEightBitLevelsWithOneLevelOfRounding) {
  // The measurement is checked first and the judgement after it, so a failure shows whether
  // RampDeviation or the limit in AnalyseGammaRamps is at fault.
  const std::vector<uint16_t> ramp = Ramp(GetParam().Size, GetParam().Curve);
  // The 16-bit steps of the ramp and the sampling between entries stay well
  // under a tenth of a level.
  EXPECT_NEAR(RampDeviation(ramp), CurveDeviation(GetParam().Curve), 0.1);
  // A ramp is given as the CRTC's name followed by its red, green and blue entries. Since two
  // channels are the identity, a result that averaged the channels would come out too small.
  const TDisplayFinding finding = AnalyseGammaRamps({TGammaRamp{
      "CRTC 63 (HDMI-1)", ramp, Ramp(GetParam().Size, Identity), Ramp(GetParam().Size, Identity)}});
  EXPECT_EQ(finding.Problem, GetParam().Problem) << finding.Summary;
  if (GetParam().Problem) {
    // Both the CRTC and the channel must be named, so that a user with several displays can tell
    // which ramp to reset.
    EXPECT_NE(finding.Warning.find("CRTC 63 (HDMI-1)"), std::string::npos) << finding.Warning;
    EXPECT_NE(finding.Warning.find("(red)"), std::string::npos) << finding.Warning;
  }
}

// The sizes vary because ramps need not have one entry per 8-bit level. Identity16 has its entries
// 17 levels apart and must still measure close to zero, and the 1.2 curve must be judged alike
// with 256 and 1024 entries.
INSTANTIATE_TEST_SUITE_P(Ramps, GammaRamp,
                         ::testing::Values(RampCase{"Identity256", 256, Identity, false},
                                           RampCase{"Identity1024", 1024, Identity, false},
                                           RampCase{"Identity16", 16, Identity, false},
                                           RampCase{"OneLevelIsRounding", 256, OneLevelUp, false},
                                           RampCase{"TwoLevels", 256, TwoLevelsUp, true},
                                           RampCase{"Gamma12As256", 256, XrandrGamma12, true},
                                           RampCase{"Gamma12As1024", 1024, XrandrGamma12, true},
                                           RampCase{"Dimmed", 4096, Dimmed, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(GammaRamp, Gamma12MovesLevelsBySeventeen) {
  const TDisplayFinding finding = AnalyseGammaRamps({TGammaRamp{
      "CRTC 59 (screen)", Ramp(256, XrandrGamma12), Ramp(256, Identity), Ramp(256, Identity)}});
  // The figure is rounded to one decimal: the exact shift is about 17.08. Both the name and the
  // channel are part of the fixed text.
  EXPECT_EQ(finding.Summary, "CRTC 59 (screen): the ramp moves levels by up to 17.1 (red)");
}

TEST(GammaRamp, AllZeroRampIsNoRampAtAll) {
  const TGammaRamp unset{"CRTC 59 (screen)", std::vector<uint16_t>(256), std::vector<uint16_t>(256),
                         std::vector<uint16_t>(256)};
  // Unset means that all three channels are zero throughout. Read as a real curve such a ramp
  // would be a black screen, so it has to be recognised before any deviation is judged.
  EXPECT_TRUE(IsUnsetRamp(unset));
  // No source is named here, and the call behaves as it does for TRampSource::XServer. The same
  // zeros from a display driver are a problem, as a later test shows.
  const TDisplayFinding finding = AnalyseGammaRamps({unset});
  EXPECT_TRUE(finding.Checked);
  EXPECT_FALSE(finding.Problem) << finding.Summary;
}

TEST(GammaRamp, OneBlackChannelIsAProblem) {
  const TGammaRamp noRed{"CRTC 59 (screen)", std::vector<uint16_t>(256), Ramp(256, Identity),
                         Ramp(256, Identity)};
  // One channel with real entries is enough to show that a ramp was loaded, so the zero red is
  // taken at its word.
  EXPECT_FALSE(IsUnsetRamp(noRed));
  const TDisplayFinding finding = AnalyseGammaRamps({noRed});
  EXPECT_TRUE(finding.Problem);
  // With red held at zero, level 255 comes out as 0, which is the full deviation of 255.0.
  EXPECT_NE(finding.Summary.find("255.0 (red)"), std::string::npos) << finding.Summary;
}

TEST(GammaRamp, TheWorstOfSeveralCrtcsIsReported) {
  // The worst ramp stands in the middle, so neither the first nor the last problem found can win
  // by position. Blue on CRTC 2 is off by 25.5 levels and green on CRTC 3 by only 2.
  const TDisplayFinding finding = AnalyseGammaRamps(
      {TGammaRamp{"CRTC 1 (DP-1)", Ramp(256, Identity), Ramp(256, Identity), Ramp(256, Identity)},
       TGammaRamp{"CRTC 2 (DP-2)", Ramp(256, Identity), Ramp(256, Identity), Ramp(256, Dimmed)},
       TGammaRamp{"CRTC 3 (DP-3)", Ramp(256, Identity), Ramp(256, TwoLevelsUp),
                  Ramp(256, Identity)}});
  EXPECT_TRUE(finding.Problem);
  EXPECT_NE(finding.Summary.find("CRTC 2 (DP-2)"), std::string::npos) << finding.Summary;
  EXPECT_NE(finding.Summary.find("(blue)"), std::string::npos) << finding.Summary;
}

TEST(GammaRamp, EmptyAndSingleEntryRampsDoNotCrash) {
  // An empty ramp has nothing to measure and gives zero. The figure alone does not make it a good
  // ramp: JunkRamp below has the same shape marked as not checked.
  EXPECT_EQ(RampDeviation({}), 0.0);
  const std::vector<uint16_t> single{65535};
  // One entry stands for every level. With 65535 that turns level 0 into 255, so the deviation is
  // 255, and no division by size - 1 = 0 may get in the way.
  EXPECT_NEAR(RampDeviation(single), 255.0, 1e-9);
}

// What Xwayland (Debian 12, under weston 10) returned for its one CRTC: memory
// nobody wrote, 256 entries, only the first few of red not zero.
TGammaRamp RecordedXwaylandRamp() {
  // Starts with zeros and then takes the recorded head, so the tail of red and the whole of green
  // and blue are zero. Since red is not all zero, the ramp does not count as unset and must be
  // caught by its shape.
  std::vector<uint16_t> red(256);
  // The first three values already rise from 8912 to 63871 and fall to 32603, which no monotonic
  // curve does.
  const uint16_t head[] = {8912,  63871, 32603, 0, 8912,  63871, 32603, 0,
                           45360, 59209, 21895, 0, 45360, 59209, 21895};
  std::copy(std::begin(head), std::end(head), red.begin());
  return {"CRTC 1 (XWAYLAND0)", red, std::vector<uint16_t>(256), std::vector<uint16_t>(256)};
}

struct JunkCase {
  const char* Name;
  // The member hides the function Ramp only inside this struct. The table below is written outside
  // it and can still call the function to fill the member.
  TGammaRamp Ramp;
  bool Junk;
};

// The position must be at least 1 and the entry before it not zero, or the subtraction would wrap
// to 65535. On the 256-entry identity at 100, entry 99 is 25443, so entry 100 drops from 25700 to
// 25442. That is a step back of a single 16-bit unit.
std::vector<uint16_t> WithDip(std::vector<uint16_t> ramp, size_t at) {
  ramp[at] = static_cast<uint16_t>(ramp[at - 1] - 1);
  return ramp;
}

// Turns a rising ramp into a falling one. It is still monotonic, so it counts as a curve, although
// level 0 now shows as 255.
std::vector<uint16_t> Reversed(std::vector<uint16_t> ramp) {
  std::reverse(ramp.begin(), ramp.end());
  return ramp;
}

class JunkRamp : public ::testing::TestWithParam<JunkCase> {};

// Junk from an X server is no measurement: the ramp is not checked, which is
// neither a problem nor clear. A monotonic curve, however strange, is a ramp
// and is judged as one.
TEST_P(JunkRamp, ARampThatNeitherRisesNorFallsIsNotChecked) {
  const TGammaRamp& ramp = GetParam().Ramp;
  // The shape test is checked by itself and then through AnalyseGammaRamps, which has to act on
  // it.
  EXPECT_EQ(IsJunkRamp(ramp), GetParam().Junk);
  const TDisplayFinding finding = AnalyseGammaRamps({ramp});
  if (GetParam().Junk) {
    // Both flags must be false. Checked would let the report come out clear, and Problem would
    // warn about values that say nothing of the display.
    EXPECT_FALSE(finding.Checked);
    EXPECT_FALSE(finding.Problem) << finding.Summary;
    EXPECT_EQ(finding.Summary, "the server returns no usable ramp");
  } else {
    EXPECT_TRUE(finding.Checked);
    // The curves marked as no junk in this table are all far from the identity, so they are
    // problems. An identity ramp added here would fail this line.
    EXPECT_TRUE(finding.Problem) << finding.Summary;
  }
}

// One step back in one channel is enough for junk, however small it is. Ramps with one entry or
// none are junk too, having no shape to judge. Equal neighbours are allowed: the flat 30000
// neither rises nor falls, yet it is a curve that shows every level as about 116.7.
INSTANTIATE_TEST_SUITE_P(
    Ramps, JunkRamp,
    ::testing::Values(JunkCase{"RecordedXwayland", RecordedXwaylandRamp(), true},
                      JunkCase{"SingleEntry", {"CRTC 1 (screen)", {65535}, {65535}, {65535}}, true},
                      JunkCase{"NoEntries", {"CRTC 1 (screen)", {}, {}, {}}, true},
                      JunkCase{"OneStepBackInBlue",
                               {"CRTC 1 (screen)", Ramp(256, Identity), Ramp(256, Identity),
                                WithDip(Ramp(256, Identity), 100)},
                               true},
                      JunkCase{"Gamma12IsACurve",
                               {"CRTC 1 (screen)", Ramp(256, XrandrGamma12), Ramp(256, Identity),
                                Ramp(256, Identity)},
                               false},
                      JunkCase{"InvertedIsACurve",
                               {"CRTC 1 (screen)", Reversed(Ramp(256, Identity)),
                                Reversed(Ramp(256, Identity)), Reversed(Ramp(256, Identity))},
                               false},
                      JunkCase{
                          "FlatDimIsACurve",
                          {"CRTC 1 (screen)", std::vector<uint16_t>(256, 30000),
                           std::vector<uint16_t>(256, 30000), std::vector<uint16_t>(256, 30000)},
                          false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(JunkRamp, JunkBesideARealRampLeavesTheRealOneJudged) {
  // The junk comes first, so the analysis must go on past it. The expected summary then speaks
  // only of the measured ramp, because a problem that was found outweighs one that could not be
  // looked for.
  const TDisplayFinding finding = AnalyseGammaRamps(
      {RecordedXwaylandRamp(), TGammaRamp{"CRTC 2 (DUMMY0)", Ramp(256, XrandrGamma12),
                                          Ramp(256, Identity), Ramp(256, Identity)}});
  EXPECT_TRUE(finding.Problem);
  EXPECT_EQ(finding.Summary, "CRTC 2 (DUMMY0): the ramp moves levels by up to 17.1 (red)");
}

TEST(JunkRamp, IdentityBesideJunkIsStillNotChecked) {
  // The good ramp must not cover for the unusable one: with one CRTC unread, the finding cannot
  // count as checked. The summary counts both kinds so the reader sees what the result rests on.
  const TDisplayFinding finding = AnalyseGammaRamps(
      {RecordedXwaylandRamp(), TGammaRamp{"CRTC 2 (DUMMY0)", Ramp(256, Identity),
                                          Ramp(256, Identity), Ramp(256, Identity)}});
  EXPECT_FALSE(finding.Problem);
  EXPECT_FALSE(finding.Checked);
  EXPECT_EQ(finding.Summary,
            "the server returns no usable ramp for 1 CRTC; 1 CRTC with the identity ramp (largest "
            "deviation 0.0 levels)");
}

double Doubled(double x) {
  // The curve runs away from the identity up to the middle and is then held at 1.0. Level 127
  // becomes 254 and level 128 becomes 255, both off by 127, the figure expected from the driver
  // below.
  return std::min(1.0, 2 * x);
}

// A ramp that doubles blue and has one dip in red: from an X server it is no
// curve and not checked (never clear); from a display driver, whose ramp is
// the one in force, it is judged as it stands.
TEST(JunkRamp, DriverRampsAreJudgedWhateverTheirShape) {
  // Red is off by only about one level at its dip, since entry 100 holds 25442 / 257 = 99.0. Blue
  // is off by 127, so blue must be the channel reported once the ramp is judged.
  const TGammaRamp ramp{"\\\\.\\DISPLAY1", WithDip(Ramp(256, Identity), 100), Ramp(256, Identity),
                        Ramp(256, Doubled)};
  // The dip alone makes the whole ramp unusable here, even though blue by itself would be a clear
  // problem.
  const TDisplayFinding fromServer = AnalyseGammaRamps({ramp}, TRampSource::XServer);
  EXPECT_FALSE(fromServer.Checked);
  EXPECT_FALSE(fromServer.Problem);
  const TDisplayFinding fromDriver = AnalyseGammaRamps({ramp}, TRampSource::DisplayDriver);
  EXPECT_TRUE(fromDriver.Checked);
  EXPECT_TRUE(fromDriver.Problem);
  EXPECT_EQ(fromDriver.Summary, "\\\\.\\DISPLAY1: the ramp moves levels by up to 127.0 (blue)");
}

TEST(JunkRamp, AllZeroFromADriverIsABlackScreen) {
  const TGammaRamp zero{"\\\\.\\DISPLAY1", std::vector<uint16_t>(256), std::vector<uint16_t>(256),
                        std::vector<uint16_t>(256)};
  // A driver's ramp is in force, so all zeros really do turn every level black.
  EXPECT_TRUE(AnalyseGammaRamps({zero}, TRampSource::DisplayDriver).Problem);
  // From an X server the same zeros mean that no ramp is set, so the check has run and found
  // nothing wrong. This differs from junk, which leaves Checked false.
  EXPECT_FALSE(AnalyseGammaRamps({zero}, TRampSource::XServer).Problem);
  EXPECT_TRUE(AnalyseGammaRamps({zero}, TRampSource::XServer).Checked);
}

// --- output range ------------------------------------------------------------

struct RangeCase {
  const char* Name;
  std::string Property;
  std::string Value;
  // NotRange is for a property that has nothing to do with the range, whatever its value says.
  // Unknown is for a range property whose value cannot be read.
  TOutputRange Range;
};

class OutputRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(OutputRange, PropertyValuesAreUnderstood) {
  EXPECT_EQ(RangeOfProperty(GetParam().Property, GetParam().Value), GetParam().Range);
}

// The property's name is looked at before its value: "Limited" under EDID is NotRange, while "1"
// under Broadcast RGB is Unknown because the number's meaning is not given. Names and values are
// matched without regard to case, and the ranges 16-235 and 0-255 are understood as numbers.
INSTANTIATE_TEST_SUITE_P(
    Properties, OutputRange,
    ::testing::Values(
        RangeCase{"IntelLimited", "Broadcast RGB", "Limited 16:235", TOutputRange::Limited},
        RangeCase{"IntelFull", "Broadcast RGB", "Full", TOutputRange::Full},
        RangeCase{"IntelAutomatic", "Broadcast RGB", "Automatic", TOutputRange::Automatic},
        RangeCase{"NameInOtherCase", "broadcast rgb", "limited 16:235", TOutputRange::Limited},
        RangeCase{"QuantizationRangeLimited", "RGB Quantization Range", "Limited",
                  TOutputRange::Limited},
        RangeCase{"RgbRangeNumbers", "rgb_range", "16-235", TOutputRange::Limited},
        RangeCase{"RgbRangeFullNumbers", "RGB Range", "0-255", TOutputRange::Full},
        RangeCase{"NumberIsNotGuessed", "Broadcast RGB", "1", TOutputRange::Unknown},
        RangeCase{"OtherPropertySayingLimited", "EDID", "Limited", TOutputRange::NotRange},
        RangeCase{"NonDesktop", "non-desktop", "0", TOutputRange::NotRange}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(OutputRange, LimitedOutputIsAProblemNamedByItsOutput) {
  // Each entry is an output, a property and its value. The full-range output comes first and an
  // unrelated property last, so the limited one must be found between them.
  const TDisplayFinding finding = AnalyseOutputRange({{"eDP-1", "Broadcast RGB", "Full"},
                                                      {"HDMI-1", "Broadcast RGB", "Limited 16:235"},
                                                      {"HDMI-1", "non-desktop", "0"}});
  EXPECT_TRUE(finding.Problem);
  // Calling rfind with position 0 can match only at the start of the text, so this demands a
  // prefix and leaves the rest of the warning free. The same form is used for other summaries and
  // warnings below.
  EXPECT_EQ(finding.Warning.rfind("output HDMI-1 sends a limited range (Broadcast RGB: Limited "
                                  "16:235)",
                                  0),
            0u)
      << finding.Warning;
}

TEST(OutputRange, FullAutomaticOrNoPropertyIsClear) {
  // No entries at all means that no output says it limits its range. That counts as checked and
  // clear, unlike a question that could not be asked.
  const TDisplayFinding none = AnalyseOutputRange({});
  EXPECT_TRUE(none.Checked);
  EXPECT_FALSE(none.Problem);
  const TDisplayFinding automatic = AnalyseOutputRange(
      {{"DP-1", "Broadcast RGB", "Full"}, {"HDMI-2", "Broadcast RGB", "Automatic"}});
  // Automatic is no proof of a limited range, so it raises no problem, but the summary has to
  // mention it because the driver may still choose one.
  EXPECT_FALSE(automatic.Problem);
  EXPECT_NE(automatic.Summary.find("HDMI-2: Broadcast RGB = Automatic (the driver chooses)"),
            std::string::npos)
      << automatic.Summary;
}

// --- output properties as the server returns them ---------------------------

// Items in the client's byte order, as the X server sends property data.
std::vector<uint8_t> Items32(std::initializer_list<uint32_t> items) {
  // The buffer is sized first and each item copied in at its offset. Copying the bytes as they lie
  // in memory keeps the machine's own order, so the expected values hold on machines of either
  // byte order.
  std::vector<uint8_t> bytes(items.size() * 4);
  size_t at = 0;
  for (uint32_t item : items) {
    std::memcpy(bytes.data() + at, &item, 4);
    at += 4;
  }
  return bytes;
}

std::vector<uint8_t> Items16(std::initializer_list<uint16_t> items) {
  // The same for items of two bytes, as a reply of format 16 carries them.
  std::vector<uint8_t> bytes(items.size() * 2);
  size_t at = 0;
  for (uint16_t item : items) {
    std::memcpy(bytes.data() + at, &item, 2);
    at += 2;
  }
  return bytes;
}

std::vector<uint8_t> Text(const std::string& text) {
  // No terminating zero is added: "16-235" gives exactly the six bytes that its case states as the
  // item count.
  return {text.begin(), text.end()};
}

// The atoms of one server: an atom's name is the server's to say.
std::string RecordedAtomName(uint32_t atom) {
  static const std::map<uint32_t, std::string> kNames = {
      {0x1f3, "Limited 16:235"}, {0x1f4, "Full"}, {0x1f5, "Automatic"}};
  const auto it = kNames.find(atom);
  // An atom that the table does not hold gives an empty name and not an error.
  return it == kNames.end() ? std::string() : it->second;
}

struct PropertyCase {
  const char* Name;
  std::string Property;
  // Written as type, bits per item, number of items and raw bytes. The count and the bytes are
  // given separately, so a case can make them disagree.
  TRandrPropertyValue Value;
  std::string Text;
  TOutputRange Range;
};

class OutputProperty : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(OutputProperty, RepliesReadAsTheReportWritesThem) {
  // The name lookup is passed in as a function, which lets the decoding run without an X server.
  const std::string text = RandrPropertyText(GetParam().Value, RecordedAtomName);
  EXPECT_EQ(text, GetParam().Text);
  // The decoded text goes straight into RangeOfProperty, so this covers the path from raw bytes to
  // range. An unreadable reply becomes an empty text, which under a range property means Unknown
  // and not NotRange.
  EXPECT_EQ(RangeOfProperty(GetParam().Property, text), GetParam().Range);
}

// The type decides how the same bits read: 0xffff as a 16-bit Integer is -1, and 0xffffffff as a
// Cardinal is 4294967295. TooFewBytes promises one 32-bit item but holds two bytes, so decoding
// must compare count and size before it reads. An atom is accepted only with format 32.
INSTANTIATE_TEST_SUITE_P(Replies, OutputProperty,
                         ::testing::Values(
                             // Intel's modesetting driver: an atom, one of Automatic, Full and
                             // "Limited 16:235".
                             PropertyCase{"BroadcastRgbLimited",
                                          "Broadcast RGB",
                                          {TPropertyType::Atom, 32, 1, Items32({0x1f3})},
                                          "Limited 16:235",
                                          TOutputRange::Limited},
                             PropertyCase{"BroadcastRgbFull",
                                          "Broadcast RGB",
                                          {TPropertyType::Atom, 32, 1, Items32({0x1f4})},
                                          "Full",
                                          TOutputRange::Full},
                             PropertyCase{"BroadcastRgbAutomatic",
                                          "Broadcast RGB",
                                          {TPropertyType::Atom, 32, 1, Items32({0x1f5})},
                                          "Automatic",
                                          TOutputRange::Automatic},
                             // Xwayland's only output property, as xrandr --verbose showed it.
                             PropertyCase{"XwaylandNonDesktop",
                                          "non-desktop",
                                          {TPropertyType::Integer, 32, 1, Items32({0})},
                                          "0",
                                          TOutputRange::NotRange},
                             PropertyCase{"RangeAsString",
                                          "RGB Range",
                                          {TPropertyType::String, 8, 6, Text("16-235")},
                                          "16-235",
                                          TOutputRange::Limited},
                             PropertyCase{"RangeAsNumber",
                                          "RGB Quantization Range",
                                          {TPropertyType::Integer, 32, 1, Items32({2})},
                                          "2",
                                          TOutputRange::Unknown},
                             PropertyCase{"Signed16",
                                          "RGB Range",
                                          {TPropertyType::Integer, 16, 1, Items16({0xffff})},
                                          "-1",
                                          TOutputRange::Unknown},
                             PropertyCase{"Cardinal32",
                                          "RGB Range",
                                          {TPropertyType::Cardinal, 32, 1, Items32({0xffffffffu})},
                                          "4294967295",
                                          TOutputRange::Unknown},
                             PropertyCase{"TooFewBytes",
                                          "Broadcast RGB",
                                          {TPropertyType::Atom, 32, 1, {0xf3, 0x01}},
                                          "",
                                          TOutputRange::Unknown},
                             PropertyCase{"AtomOfWrongFormat",
                                          "Broadcast RGB",
                                          {TPropertyType::Atom, 16, 1, Items16({0x1f3})},
                                          "",
                                          TOutputRange::Unknown},
                             PropertyCase{"NoItems",
                                          "Broadcast RGB",
                                          {TPropertyType::Atom, 32, 0, {}},
                                          "",
                                          TOutputRange::Unknown},
                             PropertyCase{"OtherType",
                                          "Broadcast RGB",
                                          {TPropertyType::Other, 32, 1, Items32({1})},
                                          "",
                                          TOutputRange::Unknown}),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(OutputProperty, RecordedLimitedRangeIsAProblemOfItsOutput) {
  const TRandrPropertyValue reply{TPropertyType::Atom, 32, 1, Items32({0x1f3})};
  const TDisplayFinding finding =
      AnalyseOutputRange({{"HDMI-1", "Broadcast RGB", RandrPropertyText(reply, RecordedAtomName)}});
  EXPECT_TRUE(finding.Problem);
  EXPECT_EQ(finding.Summary, "HDMI-1: Broadcast RGB = Limited 16:235, a limited range");
}

// --- scaling -----------------------------------------------------------------

struct ScalingCase {
  const char* Name;
  std::map<std::string, std::string> Environment;
  // The connector name and the place of the screen that the window is on. Both matter, because an
  // entry in QT_SCREEN_SCALE_FACTORS may be tied to either.
  TScreenIdentity Screen;
  // Set by hand and not worked out from Environment, so a case can have a variable without any
  // effect on the ratio, or a ratio without any variable.
  double DevicePixelRatio;
  // The variables that ScalingEnvironment should report, with their values as they were set.
  // Settings without effect on this screen must be missing.
  std::vector<std::pair<std::string, std::string>> Found;
  bool Problem;
};

class Scaling : public ::testing::TestWithParam<ScalingCase> {};

TEST_P(Scaling, RatioAndEnvironmentAreBothLookedAt) {
  const auto& environment = GetParam().Environment;
  const auto found = ScalingEnvironment(
      [&environment](const char* name) -> const char* {
        // Stands in for getenv: a variable that is not set gives a null pointer, while one set to
        // nothing gives an empty string. The returned pointer belongs to the map, which outlives
        // the call.
        const auto it = environment.find(name);
        return it == environment.end() ? nullptr : it->second.c_str();
      },
      GetParam().Screen);
  EXPECT_EQ(found, GetParam().Found);
  // Uses the list just found and not the expected one, so the two functions are tested together as
  // a chain.
  const TDisplayFinding finding = AnalyseScaling(GetParam().DevicePixelRatio, found);
  EXPECT_TRUE(finding.Checked);
  EXPECT_EQ(finding.Problem, GetParam().Problem) << finding.Summary;
}

using Found = std::vector<std::pair<std::string, std::string>>;
// Has no name or place to match against. Any factor other than 1 may then apply to the window, so
// the cases expect it to be reported.
const TScreenIdentity kUnknownScreen{};
// Place 0, the first entry in a list of factors; kHdmiMonitor below has place 1, the second.
const TScreenIdentity kLaptopPanel{"eDP-1", 0};
const TScreenIdentity kHdmiMonitor{"HDMI-1", 1};

// A factor of 1 or an empty value changes nothing and is dropped, while an unreadable one such as
// "big" is kept, since its effect is not known. With "1;1.5" the monitor at place 1 gets 1.5 and
// the panel at place 0 gets 1. A ratio of 1.25 is a problem even with no variable set, and a
// variable is one even at ratio 1.
INSTANTIATE_TEST_SUITE_P(
    Settings, Scaling,
    ::testing::Values(
        ScalingCase{"Nothing", {}, kUnknownScreen, 1.0, {}, false},
        ScalingCase{"ScaleFactorTwo",
                    {{"QT_SCALE_FACTOR", "2"}},
                    kUnknownScreen,
                    2.0,
                    Found{{"QT_SCALE_FACTOR", "2"}},
                    true},
        ScalingCase{"ScaleFactorOne", {{"QT_SCALE_FACTOR", "1.0"}}, kUnknownScreen, 1.0, {}, false},
        ScalingCase{"ScaleFactorJustAboveOne",
                    {{"QT_SCALE_FACTOR", "1.25"}},
                    kUnknownScreen,
                    1.25,
                    Found{{"QT_SCALE_FACTOR", "1.25"}},
                    true},
        ScalingCase{"ScaleFactorEmpty", {{"QT_SCALE_FACTOR", ""}}, kUnknownScreen, 1.0, {}, false},
        ScalingCase{"ScaleFactorNotANumber",
                    {{"QT_SCALE_FACTOR", "big"}},
                    kUnknownScreen,
                    1.0,
                    Found{{"QT_SCALE_FACTOR", "big"}},
                    true},
        ScalingCase{"ScreenFactorsOfAnUnknownScreen",
                    {{"QT_SCREEN_SCALE_FACTORS", "HDMI-1=1.5"}},
                    kUnknownScreen,
                    1.0,
                    Found{{"QT_SCREEN_SCALE_FACTORS", "HDMI-1=1.5"}},
                    true},
        // As desktops export it: every screen at 1.
        ScalingCase{"ScreenFactorsAllOne",
                    {{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;HDMI-1=1;"}},
                    kLaptopPanel,
                    1.0,
                    {},
                    false},
        ScalingCase{"ScreenFactorsAllOneUnknownScreen",
                    {{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;HDMI-1=1.0;"}},
                    kUnknownScreen,
                    1.0,
                    {},
                    false},
        ScalingCase{"OtherScreenScaled",
                    {{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;HDMI-1=2"}},
                    kLaptopPanel,
                    1.0,
                    {},
                    false},
        ScalingCase{"OwnScreenScaled",
                    {{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;HDMI-1=2"}},
                    kHdmiMonitor,
                    2.0,
                    Found{{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;HDMI-1=2"}},
                    true},
        ScalingCase{"UnnamedEntryAtOwnPlace",
                    {{"QT_SCREEN_SCALE_FACTORS", "1;1.5"}},
                    kHdmiMonitor,
                    1.0,
                    Found{{"QT_SCREEN_SCALE_FACTORS", "1;1.5"}},
                    true},
        ScalingCase{"UnnamedEntryForAnotherPlace",
                    {{"QT_SCREEN_SCALE_FACTORS", "1;1.5"}},
                    kLaptopPanel,
                    1.0,
                    {},
                    false},
        // Qt counts an unnamed entry's place among all entries, named ones
        // included, and gives a named entry to its name alone.
        ScalingCase{"UnnamedEntryAfterANamedOneAtOwnPlace",
                    {{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;1.5"}},
                    kHdmiMonitor,
                    1.0,
                    Found{{"QT_SCREEN_SCALE_FACTORS", "eDP-1=1;1.5"}},
                    true},
        ScalingCase{"UnnamedEntryBeforeTheOwnNamedOne",
                    {{"QT_SCREEN_SCALE_FACTORS", "1.5;HDMI-1=1"}},
                    kHdmiMonitor,
                    1.0,
                    {},
                    false},
        ScalingCase{"UnnamedEntriesUnknownScreen",
                    {{"QT_SCREEN_SCALE_FACTORS", "1;1.5"}},
                    kUnknownScreen,
                    1.0,
                    Found{{"QT_SCREEN_SCALE_FACTORS", "1;1.5"}},
                    true},
        ScalingCase{"UnreadableFactorOfOwnScreen",
                    {{"QT_SCREEN_SCALE_FACTORS", "eDP-1=big"}},
                    kLaptopPanel,
                    1.0,
                    Found{{"QT_SCREEN_SCALE_FACTORS", "eDP-1=big"}},
                    true},
        ScalingCase{"RatioWithoutEnvironment", {}, kUnknownScreen, 1.25, {}, true},
        ScalingCase{
            "UnrelatedVariable", {{"QT_QPA_PLATFORM", "xcb"}}, kUnknownScreen, 1.0, {}, false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Scaling, ScreenFactorEntriesWithAndWithoutNames) {
  // The list has an empty entry in the middle and a separator at its end. Both are skipped, which
  // leaves three entries.
  const std::vector<TScreenFactor> entries = ParseScreenScaleFactors("eDP-1=1;;1.5;HDMI-1=2;");
  // Stops here on a wrong count, since the lines below index the entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Screen, "eDP-1");
  // Factors stay text at this stage, so a value that is no number can still be reported as it was
  // written.
  EXPECT_EQ(entries[0].Factor, "1");
  EXPECT_EQ(entries[1].Screen, "");
  EXPECT_EQ(entries[1].Factor, "1.5");
  EXPECT_EQ(entries[2].Screen, "HDMI-1");
  EXPECT_EQ(entries[2].Factor, "2");
  EXPECT_TRUE(ParseScreenScaleFactors(";;").empty());
}

// --- scaling on Wayland and Xwayland -------------------------------------------

struct WaylandCase {
  const char* Name;
  // The scale at which the window's own buffer is drawn. A ScalingCase has a device-pixel ratio
  // only, whereas here the compositor's output decides what happens to that buffer.
  double BufferScale;
  // Begins with the output's name and its mode in device pixels. The last three numbers in these
  // cases are the logical width and height and the announced integer scale.
  TWaylandOutput Output;
  bool Problem;
  // Only the beginning of the summary, so the output's details need not be repeated in each case.
  const char* SummaryStart;
  // When not zero it takes the place of BufferScale in the comparison. KWin15 has 2880 / 1920 =
  // 1.5 against a surface at 1.5 and is exact, although the window is drawn at 2. Stale still has
  // 1.25 there, so 1.5 / 1.25 = 1.2 is a resampling.
  double OwnSurfaceScale = 0;  // the card's own surface, where it has one
};

class WaylandScaling : public ::testing::TestWithParam<WaylandCase> {};

// The output's mode over its logical size is what the compositor does; the
// window's buffer at the same scale reaches the panel 1:1.
TEST_P(WaylandScaling, CardIsExactWhenTheBufferScaleIsTheOutputsScale) {
  // The empty braces are the scaling variables and the 1 is the card's magnification, so only the
  // two scales can cause a problem in these cases.
  const TDisplayFinding finding = AnalyseWaylandScaling(GetParam().BufferScale, GetParam().Output,
                                                        {}, 1, GetParam().OwnSurfaceScale);
  EXPECT_TRUE(finding.Checked);
  EXPECT_EQ(finding.Problem, GetParam().Problem) << finding.Summary;
  EXPECT_EQ(finding.Summary.rfind(GetParam().SummaryStart, 0), 0u) << finding.Summary;
}

// The factor is mode over logical size, divided by the buffer's scale. Fractional15 has 2560 /
// 1706 = 1.5006, and over 2 that is 0.75. Drawn at 1.5 the same output gives 1.0004, which must
// still count as 1:1 because the logical size is rounded to whole pixels. The announced scale of 2
// would give the wrong answer in both.
INSTANTIATE_TEST_SUITE_P(
    Outputs, WaylandScaling,
    ::testing::Values(
        WaylandCase{
            "Scale1", 1, {"HDMI-A-1", 1920, 1080, 0, 0, 1920, 1080, 1}, false, "card 1:1 ("},
        WaylandCase{"Scale2",
                    2,
                    {"headless", 2560, 2048, 0, 0, 1280, 1024, 2},
                    false,
                    "card 1:1 (window layout \u00d72)"},
        WaylandCase{"Scale3",
                    3,
                    {"DP-1", 3840, 2160, 0, 0, 1280, 720, 3},
                    false,
                    "card 1:1 (window layout \u00d73)"},
        // sway at 1.5 asks clients for 2 and shrinks their buffers.
        WaylandCase{"Fractional15",
                    2,
                    {"HEADLESS-1", 2560, 1600, 0, 0, 1706, 1066, 2},
                    true,
                    "card resampled by 0.75"},
        // A toolkit with fractional scaling draws at the output's own scale.
        WaylandCase{"Fractional15DrawnAt15",
                    1.5,
                    {"HEADLESS-1", 2560, 1600, 0, 0, 1706, 1066, 2},
                    false,
                    "card 1:1 (window layout \u00d71.5)"},
        WaylandCase{"Fractional125OnScale1",
                    1.25,
                    {"HDMI-A-1", 1920, 1080, 0, 0, 1920, 1080, 1},
                    true,
                    "card resampled by 0.8"},
        WaylandCase{"Fractional125OnScale15",
                    1.25,
                    {"HEADLESS-1", 2560, 1600, 0, 0, 1706, 1066, 2},
                    true,
                    "card resampled by 1.2"},
        WaylandCase{"BufferAt1OnScale2",
                    1,
                    {"eDP-1", 2560, 1600, 0, 0, 1280, 800, 2},
                    true,
                    "card resampled by 2"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(WaylandScaling, FractionalScaleWarnsThatTheCompositorResamples) {
  const TDisplayFinding finding =
      AnalyseWaylandScaling(2, {"HEADLESS-1", 2560, 1600, 0, 0, 1706, 1066, 2}, {});
  // The warning must give the factor and name the compositor as its cause, so the user does not
  // look for a fault in the window's own settings.
  EXPECT_EQ(finding.Warning.rfind("the compositor resamples the card by 0.75", 0), 0u)
      << finding.Warning;
}

TEST(WaylandScaling, ScaleFactorInTheEnvironmentIsStillAProblem) {
  // The scales agree here, 2560 / 1280 = 2 and a buffer at 2, so the variable alone makes the
  // problem.
  const TDisplayFinding finding = AnalyseWaylandScaling(
      2, {"headless", 2560, 2048, 0, 0, 1280, 1024, 2}, {{"QT_SCALE_FACTOR", "2"}});
  EXPECT_TRUE(finding.Problem);
  EXPECT_NE(finding.Warning.find("QT_SCALE_FACTOR=2"), std::string::npos) << finding.Warning;
}

// The card on a surface of its own, with a buffer in device pixels at the
// scale the compositor names for it: 1:1 when that is the output's scale,
// whatever the scale Qt draws the window at (KWin at 1.5 and 1.25 announces
// wl_output scale 2).
INSTANTIATE_TEST_SUITE_P(
    OwnSurface, WaylandScaling,
    ::testing::Values(
        WaylandCase{"KWin15",
                    2,
                    {"Virtual-0", 2880, 1620, 0, 0, 1920, 1080, 2},
                    false,
                    "card 1:1 (own surface, scale 1.5) (output Virtual-0, mode 2880\u00d71620",
                    1.5},
        WaylandCase{"KWin125",
                    2,
                    {"Virtual-0", 2400, 1350, 0, 0, 1920, 1080, 2},
                    false,
                    "card 1:1 (own surface, scale 1.25)",
                    1.25},
        // A surface still at an old scale, the output at 1.5.
        WaylandCase{"Stale",
                    2,
                    {"Virtual-0", 2880, 1620, 0, 0, 1920, 1080, 2},
                    true,
                    "card resampled by 1.2 (own surface, scale 1.25; output Virtual-0",
                    1.25}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(WaylandScaling, UnknownLogicalSizeIsNotChecked) {
  // A logical size of 0 means that it is not known. No factor can be worked out from it, so the
  // result is left unchecked and not taken as 1:1.
  EXPECT_FALSE(AnalyseWaylandScaling(1, {"x", 1920, 1080, 0, 0, 0, 0, 1}, {}).Checked);
}

TEST(Xwayland, KnownByItsExtensionOrByItsOutputNames) {
  // Either sign is enough. The extension decides even with no outputs or with ordinary names, and
  // without it one telling name among several will do.
  EXPECT_TRUE(IsXwayland(true, {}));
  EXPECT_TRUE(IsXwayland(true, {"headless-1"}));
  EXPECT_TRUE(IsXwayland(false, {"HDMI-1", "XWAYLAND0"}));
  EXPECT_FALSE(IsXwayland(false, {"screen", "HDMI-1"}));
  EXPECT_FALSE(IsXwayland(false, {}));
}

TEST(XwaylandScaling, XScreenAtHalfTheModeIsScaledByTwo) {
  // The X screen is 1280 pixels wide and the panel 2560, so the compositor enlarges the window by
  // 2. The device-pixel ratio of 1.0 and the empty environment show nothing of this, which is why
  // the output has to be compared.
  const TDisplayFinding finding = AnalyseXwaylandScaling(
      {1280, 1024, 1}, {"headless", 2560, 2048, 0, 0, 1280, 1024, 2}, 1.0, {});
  EXPECT_TRUE(finding.Problem);
  EXPECT_EQ(finding.Summary.rfind("the compositor scales this window by 2 with smoothing", 0), 0u)
      << finding.Summary;
  EXPECT_EQ(finding.Warning.rfind("the compositor scales this window by 2 with smoothing", 0), 0u)
      << finding.Warning;
}

TEST(XwaylandScaling, XScreenAtTheModeIsShownOneToOne) {
  // The same X screen on a mode of equal width gives a factor of 1. Running under Xwayland is no
  // problem in itself.
  const TDisplayFinding finding = AnalyseXwaylandScaling(
      {1280, 1024, 1}, {"headless", 1280, 1024, 0, 0, 1280, 1024, 1}, 1.0, {});
  EXPECT_TRUE(finding.Checked);
  EXPECT_FALSE(finding.Problem) << finding.Summary;
}

// --- turned outputs --------------------------------------------------------------

// wl_output's transform values and RandR's rotation bits, as their protocols
// number them.
enum WlTransform { kNormal = 0, k90 = 1, k180 = 2, k270 = 3, kFlipped90 = 5, kFlipped180 = 6 };
// These are bits that can be combined, for example with a reflection, while the values above are
// plain numbers. A turn by 90 degrees is 1 there and 2 here, so the two must not be exchanged.
enum RandrRotationBit { kRotate0 = 1, kRotate90 = 2, kRotate180 = 4, kRotate270 = 8 };

struct TurnedCase {
  const char* Name;
  double BufferScale;
  TWaylandOutput Output;
  bool Problem;
  // Compared in full, because the description of the turn and the order of the sizes are what
  // these cases are about.
  const char* Summary;
};

class TurnedOutput : public ::testing::TestWithParam<TurnedCase> {};

// The mode is the panel's, as scanned out; the logical size is the desktop's,
// turned. A turned panel at its own scale shows the card 1:1.
TEST_P(TurnedOutput, ModeIsTurnedBeforeItIsComparedWithTheLogicalSize) {
  // The transform is the last value of the output. Outputs in the tables above leave it out and
  // are treated as upright.
  const TDisplayFinding finding =
      AnalyseWaylandScaling(GetParam().BufferScale, GetParam().Output, {});
  EXPECT_TRUE(finding.Checked);
  EXPECT_EQ(finding.Problem, GetParam().Problem) << finding.Summary;
  EXPECT_EQ(finding.Summary, GetParam().Summary);
}

// A turn by 90 or 270 degrees swaps the mode's sides, flipped or not; 180 does not. Weston90Scale1
// compares 1024 with 1024 and gets 1, where the unturned width would give 1280 / 1024 = 1.25.
// Turned90AtScale15 has 1600 / 1066 = 1.5, which over a buffer at 2 is 0.75. The summaries still
// print the mode unturned, with the turn named beside it.
INSTANTIATE_TEST_SUITE_P(
    Outputs, TurnedOutput,
    ::testing::Values(
        // What weston 10 headless --transform=rotate-90 announces.
        TurnedCase{"Weston90Scale1",
                   1,
                   {"headless", 1280, 1024, 0, 0, 1024, 1280, 1, k90},
                   false,
                   "card 1:1 (output headless, mode 1280\u00d71024 turned 90\u00b0, logical "
                   "size 1024\u00d71280)"},
        TurnedCase{"Panel270Scale2",
                   2,
                   {"eDP-1", 3840, 2160, 0, 0, 1080, 1920, 2, k270},
                   false,
                   "card 1:1 (window layout \u00d72) (output eDP-1, mode 3840\u00d72160 turned "
                   "270\u00b0, logical size 1080\u00d71920)"},
        TurnedCase{"Flipped90Scale1",
                   1,
                   {"DP-1", 1920, 1080, 0, 0, 1080, 1920, 1, kFlipped90},
                   false,
                   "card 1:1 (output DP-1, mode 1920\u00d71080 flipped turned 90\u00b0, "
                   "logical size 1080\u00d71920)"},
        TurnedCase{"UpsideDownKeepsItsSize",
                   1,
                   {"DP-1", 1920, 1080, 0, 0, 1920, 1080, 1, k180},
                   false,
                   "card 1:1 (output DP-1, mode 1920\u00d71080 turned 180\u00b0, logical size "
                   "1920\u00d71080)"},
        TurnedCase{"FlippedUpsideDown",
                   1,
                   {"DP-1", 1920, 1080, 0, 0, 1920, 1080, 1, kFlipped180},
                   false,
                   "card 1:1 (output DP-1, mode 1920\u00d71080 flipped turned 180\u00b0, logical "
                   "size 1920\u00d71080)"},
        // Turned and scaled by 1.5 (sway): still resampled.
        TurnedCase{"Turned90AtScale15",
                   2,
                   {"HEADLESS-1", 2560, 1600, 0, 0, 1066, 1706, 2, k90},
                   true,
                   "card resampled by 0.75 (window layout \u00d72; output HEADLESS-1, mode "
                   "2560\u00d71600 turned 90\u00b0, logical size 1066\u00d71706)"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(TurnedOutput, EffectiveScaleOfATurnedOutput) {
  // The sizes divide evenly, so the scales can be compared as exact values. For the second output
  // it is 2160 / 1080 = 2, not 3840 / 1080.
  EXPECT_DOUBLE_EQ(EffectiveScale({"a", 1280, 1024, 0, 0, 1024, 1280, 1, k90}), 1.0);
  EXPECT_DOUBLE_EQ(EffectiveScale({"b", 3840, 2160, 0, 0, 1080, 1920, 2, k270}), 2.0);
  EXPECT_DOUBLE_EQ(EffectiveScale({"c", 3840, 2160, 0, 0, 1920, 1080, 2, kNormal}), 2.0);
}

// Without xdg-output the logical size is the mode turned as the output is,
// over its scale: a panel turned sideways lies on the desktop tall.
TEST(TurnedOutput, WithoutXdgOutputTheLogicalSizeIsTheTurnedModeOverTheScale) {
  // The zeros before the scale are a logical size that was not given, the case that
  // ImplyLogicalSize has to fill in.
  TWaylandOutput turned{"DP-1", 2560, 1440, 0, 0, 0, 0, 2, k90};
  ImplyLogicalSize(turned);
  // 2560x1440 turned is 1440x2560, and over the scale of 2 that is 720x1280. Dividing without the
  // turn would leave 1280x720, and EffectiveScale would then no longer come out as 2.
  EXPECT_EQ(std::make_pair(turned.LogicalWidth, turned.LogicalHeight), std::make_pair(720, 1280));
  EXPECT_DOUBLE_EQ(EffectiveScale(turned), 2.0);
  TWaylandOutput upright{"DP-2", 2560, 1440, 0, 0, 0, 0, 2, kNormal};
  ImplyLogicalSize(upright);
  EXPECT_EQ(std::make_pair(upright.LogicalWidth, upright.LogicalHeight), std::make_pair(1280, 720));
  // A size the compositor gave is kept.
  TWaylandOutput given{"DP-3", 2560, 1440, 0, 0, 1706, 960, 2, kNormal};
  ImplyLogicalSize(given);
  // Filling in from the mode would give 1280x720 and lose the fractional scale of about 1.5 that
  // only the compositor's own figure shows.
  EXPECT_EQ(std::make_pair(given.LogicalWidth, given.LogicalHeight), std::make_pair(1706, 960));
}

struct CrtcCase {
  const char* Name;
  // Width and height of the mode followed by the rotation bits.
  TRandrCrtc Crtc;
  std::pair<int, int> OnScreen;
};

class RandrRotation : public ::testing::TestWithParam<CrtcCase> {};

TEST_P(RandrRotation, TurnedCrtcsCoverTheScreenSideways) {
  EXPECT_EQ(CrtcScreenSize(GetParam().Crtc), GetParam().OnScreen);
}

// Only the quarter turns swap the sides. LeftReflected carries bit 16 beside the turn, so the
// rotation has to be tested as a bit; comparing the whole value with 2 would miss it.
INSTANTIATE_TEST_SUITE_P(
    Crtcs, RandrRotation,
    ::testing::Values(CrtcCase{"Normal", {1280, 1024, kRotate0}, {1280, 1024}},
                      CrtcCase{"Left", {1280, 1024, kRotate90}, {1024, 1280}},
                      CrtcCase{"Inverted", {1280, 1024, kRotate180}, {1280, 1024}},
                      CrtcCase{"Right", {1280, 1024, kRotate270}, {1024, 1280}},
                      // Reflect X (16) on top of a turn.
                      CrtcCase{"LeftReflected", {1280, 1024, kRotate90 | 16}, {1024, 1280}}),
    [](const auto& info) { return std::string(info.param.Name); });

// What Xwayland (Debian 12) shows under weston --transform=rotate-90 at scale
// 1: the CRTC's mode 1280x1024 turned left, the output's mode 1280x1024 with
// transform 90.
TEST(XwaylandScaling, TurnedOutputAtScale1IsShownOneToOne) {
  // Both sides have to be turned before they are compared: the CRTC covers 1024 pixels across and
  // the output shows 1024. Turning only one of them would compare 1024 with 1280 and report a
  // scaling that does not exist.
  const TDisplayFinding finding = AnalyseXwaylandScaling(
      {1280, 1024, kRotate90}, {"headless", 1280, 1024, 0, 0, 1024, 1280, 1, k90}, 1.0, {});
  EXPECT_TRUE(finding.Checked);
  EXPECT_FALSE(finding.Problem) << finding.Summary;
  EXPECT_EQ(finding.Summary,
            "device-pixel ratio 1, no scaling in the environment; Xwayland, output headless "
            "shown 1:1");
}

TEST(XwaylandScaling, TurnedOutputAtScale2IsScaledByTwo) {
  // Here the CRTC is upright and already 1024 wide, while the output's 2560x2048 turns to a width
  // of 2048. 2048 / 1024 gives the factor of 2, and the summary quotes these two widths.
  const TDisplayFinding finding = AnalyseXwaylandScaling(
      {1024, 1280, kRotate0}, {"headless", 2560, 2048, 0, 0, 1024, 1280, 2, k90}, 1.0, {});
  EXPECT_TRUE(finding.Problem);
  EXPECT_EQ(finding.Summary,
            "the compositor scales this window by 2 with smoothing (X screen 1024 pixels wide, "
            "output headless 2048 device pixels wide)");
}

// --- magnification -----------------------------------------------------------

struct CardShownCase {
  const char* Name;
  int Magnification;
  // Counted in screen pixels, so the numbers grow with the square of the magnification.
  TLevelDifference Difference;  // empty: no readback
  bool Checked;
  bool Problem;
  const char* Summary;
};

class CardShown : public ::testing::TestWithParam<CardShownCase> {};

TEST_P(CardShown, SaysTheFactorAndWhetherTheReadbackSawTheLevels) {
  const CardShownCase& c = GetParam();
  // Each card pixel covers a square on the screen: 180000 becomes 720000 at 2 and 1620000 at 3.
  // The multiplication starts from a 64-bit value, so it does not depend on the width of int.
  const int64_t screenPixels = int64_t{180000} * c.Magnification * c.Magnification;
  // A case without compared pixels takes the finding used where no readback exists, so the card's
  // line has to cope with an unchecked input.
  const TDisplayFinding readback =
      c.Difference.ComparedPixels > 0 ? AnalyseReadback(c.Difference, screenPixels, c.Magnification)
                                      : NotAvailable();
  // The card's line takes both flags from the readback and adds only the factor. It does not
  // measure anything itself.
  const TDisplayFinding finding = AnalyseCardShown(c.Magnification, readback);
  EXPECT_EQ(finding.Checked, c.Checked);
  EXPECT_EQ(finding.Problem, c.Problem);
  EXPECT_EQ(finding.Summary, c.Summary);
  // The readback's line warns of a difference; this one adds no second warning.
  EXPECT_EQ(finding.Warning, "");
}

// The plain 1:1 case says nothing more when the levels are exact, while a magnified card says so.
// Without a readback the factor is still stated, but the line is neither checked nor a problem.
// TwoBlended stands for smoothing between pixels: 900 of them differ by up to 128 levels.
INSTANTIATE_TEST_SUITE_P(
    Factors, CardShown,
    ::testing::Values(
        CardShownCase{"OneToOneExact", 1, {180000, 0, 0}, true, false, "card 1:1"},
        CardShownCase{
            "TwoExact",
            2,
            {720000, 0, 0},
            true,
            false,
            "card shown \u00d72, each card pixel 2 \u00d7 2 screen pixels (levels exact)"},
        CardShownCase{
            "ThreeExact",
            3,
            {1620000, 0, 0},
            true,
            false,
            "card shown \u00d73, each card pixel 3 \u00d7 3 screen pixels (levels exact)"},
        CardShownCase{"TwoBlended",
                      2,
                      {720000, 900, 128},
                      true,
                      true,
                      "card shown \u00d72, each card pixel 2 \u00d7 2 screen pixels (levels not "
                      "exact, see readback)"},
        CardShownCase{
            "OneToOneNotReadBack", 1, {}, false, false, "card 1:1 (levels not read back)"},
        CardShownCase{"TwoNotReadBack",
                      2,
                      {},
                      false,
                      false,
                      "card shown \u00d72, each card pixel 2 \u00d7 2 screen pixels (levels not "
                      "read back)"}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(Readback, AMagnifiedCardCountsItsScreenPixels) {
  // The card has 180000 pixels of its own, but at a magnification of 2 both counts must be given
  // as its 720000 screen pixels.
  const TDisplayFinding exact = AnalyseReadback({720000, 0, 0}, 720000, 2);
  EXPECT_FALSE(exact.Problem);
  EXPECT_EQ(exact.Summary,
            "all 720000 screen pixels of the card on screen as drawn, each card pixel 2 \u00d7 2");
  // Half of those screen pixels are visible. The sentence must count in the same unit, so 360000
  // of 720000 and not of 180000.
  const TDisplayFinding part = AnalyseReadback({360000, 0, 0}, 720000, 2);
  EXPECT_NE(part.Summary.find("(only 360000 of the card's 720000 pixels are on the screen)"),
            std::string::npos)
      << part.Summary;
}

TEST(Scaling, ARatioTheCardIsMagnifiedToIsNoProblem) {
  // The last argument is the card's magnification. At ratio 2 and magnification 2 each card pixel
  // falls on whole screen pixels, so neither the ratio nor the variable behind it counts as a
  // problem.
  const TDisplayFinding matched = AnalyseScaling(2.0, {{"QT_SCALE_FACTOR", "2"}}, 2);
  EXPECT_TRUE(matched.Checked);
  EXPECT_FALSE(matched.Problem) << matched.Summary;
  EXPECT_EQ(matched.Summary,
            "device-pixel ratio 2, QT_SCALE_FACTOR=2; the card drawn for it and magnified \u00d72");
  // A card magnified by 2 in a window at 3 is scaled all the same.
  EXPECT_TRUE(AnalyseScaling(3.0, {{"QT_SCALE_FACTOR", "3"}}, 2).Problem);
  // The same ratio and variable with a magnification of 1 is a problem again, so it is the match
  // that clears it and not the values themselves.
  EXPECT_TRUE(AnalyseScaling(2.0, {{"QT_SCALE_FACTOR", "2"}}, 1).Problem);
}

TEST(WaylandScaling, ACardMagnifiedOnAnOutputAtScale2SaysSo) {
  const TDisplayFinding finding =
      AnalyseWaylandScaling(2, {"headless", 2560, 2048, 0, 0, 1280, 1024, 2, 0}, {}, 2);
  EXPECT_FALSE(finding.Problem) << finding.Summary;
  EXPECT_EQ(finding.Summary.rfind("card shown \u00d72, each card pixel 2 \u00d7 2 screen pixels "
                                  "(window layout \u00d72) (output headless",
                                  0),
            0u)
      << finding.Summary;
}

// --- the report ---------------------------------------------------------------

TDisplayReport ClearReport() {
  // The starting point for the tests below, which spoil single findings. AdvancedColour is left
  // unset, so the formatted report has no line for it.
  TDisplayReport report;
  report.Depth = AnalyseDepth({24, 8, 8, 8});
  report.Readback = AnalyseReadback({180000, 0, 0}, 180000);
  // Must follow the readback, because it takes its flags from it. A test that replaces Readback
  // later has to work out Card again as well.
  report.Card = AnalyseCardShown(1, report.Readback);
  // An empty list means no active CRTC, which counts as checked and clear.
  report.GammaRamps = AnalyseGammaRamps({});
  report.OutputRange = AnalyseOutputRange({});
  report.Scaling = AnalyseScaling(1.0, {});
  report.LogicalDpi = 96;
  return report;
}

TEST(Report, ClearOnlyWhenEveryCheckRanWithoutProblem) {
  TDisplayReport report = ClearReport();
  EXPECT_TRUE(report.AllClear());
  EXPECT_TRUE(DisplayWarnings(report).empty());
  // A default finding is neither checked nor a problem. It takes away the clear result, yet there
  // is nothing to warn about, so clear and free of warnings are two different answers.
  report.OutputRange = TDisplayFinding{};  // could not be asked
  EXPECT_FALSE(report.AllClear());
  EXPECT_TRUE(DisplayWarnings(report).empty());
}

TEST(Report, OneLinePerCheckThenDpiAndVerdict) {
  TDisplayReport report = ClearReport();
  // Only the depth is spoilt. The readback and card lines stay ok, so the verdict at the end must
  // come from all findings and not from the last one.
  report.Depth = AnalyseDepth({16, 5, 6, 5});
  // Compared as one text to fix the order of the lines and their labels. The dpi line carries a
  // bare number with neither ok nor problem, as it is information and not a check.
  EXPECT_EQ(FormatDisplayReport(report),
            "depth: problem: 16 bits per pixel (red 5, green 6, blue 5 bits)\n"
            "readback: ok: all 180000 card pixels on screen as drawn\n"
            "card: ok: card 1:1\n"
            "gamma ramps: ok: no active CRTC\n"
            "limited range: ok: no output sends a limited range\n"
            "scaling: ok: device-pixel ratio 1, no scaling in the environment\n"
            "dpi: 96\n"
            "result: the card may not reach the screen exactly\n");
  EXPECT_EQ(DisplayWarnings(report),
            std::vector<std::string>{"nivellum: warning: the display has 16 bits per pixel: grey "
                                     "levels 0\u201331 cannot be shown exactly"});
}

// The two ways in which a check can be left open: it does not exist on this platform, or it ran
// and the answer was unusable. Both must lead to the same exit code.
enum class Unchecked { None, NotAvailable, JunkRamp };

struct ExitCase {
  const char* Name;
  bool Problem;
  Unchecked Missing;
  int Code;
};

class ExitCode : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCode, ProblemBeforeUncheckedBeforeClear) {
  TDisplayReport report = ClearReport();
  if (GetParam().Problem) report.Depth = AnalyseDepth({16, 5, 6, 5});
  if (GetParam().Missing == Unchecked::NotAvailable) {
    report.Readback = NotAvailable();
    // Without this the card would keep its clear finding from ClearReport and contradict the
    // missing readback.
    report.Card = AnalyseCardShown(1, report.Readback);
  }
  if (GetParam().Missing == Unchecked::JunkRamp)
    report.GammaRamps = AnalyseGammaRamps({RecordedXwaylandRamp()});
  // The code is for scripts, so a problem must not be hidden by an unchecked finding, and an
  // unchecked one must not look like success.
  EXPECT_EQ(DisplayCheckExitCode(report), GetParam().Code);
}

// 0 is clear, 1 is a problem and 3 means that something was not checked. ProblemAndUnchecked has
// both and must give 1.
INSTANTIATE_TEST_SUITE_P(
    Reports, ExitCode,
    ::testing::Values(ExitCase{"AllClear", false, Unchecked::None, 0},
                      ExitCase{"Problem", true, Unchecked::None, 1},
                      ExitCase{"ProblemAndUnchecked", true, Unchecked::NotAvailable, 1},
                      ExitCase{"OnlyUnchecked", false, Unchecked::NotAvailable, 3},
                      ExitCase{"JunkRampOnly", false, Unchecked::JunkRamp, 3}),
    [](const auto& info) { return std::string(info.param.Name); });

// Windows reports advanced colour on a line of its own; without the report
// there is no line at all.
TEST(Report, AdvancedColourHasALineOfItsOwnWhenReported) {
  TDisplayReport report = ClearReport();
  // Filled in by hand, since the report only needs the flags and the summary here, not the way
  // they were found.
  TDisplayFinding off;
  off.Checked = true;
  off.Summary = "\\\\.\\DISPLAY1: advanced colour (HDR) is off (RGB, 8 bits per channel)";
  report.AdvancedColour = off;
  // The hdr line belongs between the limited range and the scaling. The other lines are the same
  // as without it.
  EXPECT_EQ(FormatDisplayReport(report),
            "depth: ok: 24 bits per pixel (red 8, green 8, blue 8 bits)\n"
            "readback: ok: all 180000 card pixels on screen as drawn\n"
            "card: ok: card 1:1\n"
            "gamma ramps: ok: no active CRTC\n"
            "limited range: ok: no output sends a limited range\n"
            "hdr: ok: \\\\.\\DISPLAY1: advanced colour (HDR) is off (RGB, 8 bits per channel)\n"
            "scaling: ok: device-pixel ratio 1, no scaling in the environment\n"
            "dpi: 96\n"
            "result: the card reaches the screen exactly\n");
  EXPECT_EQ(DisplayCheckExitCode(report), kCheckClear);

  TDisplayFinding on = off;
  // The finding must also count in the exit code and the warnings. Printing its line alone would
  // leave a display in HDR mode reported as clear.
  on.Problem = true;
  on.Warning = "advanced colour (HDR) is on";
  report.AdvancedColour = on;
  EXPECT_EQ(DisplayCheckExitCode(report), kCheckProblem);
  EXPECT_EQ(DisplayWarnings(report),
            std::vector<std::string>{"nivellum: warning: advanced colour (HDR) is on"});
  // Takes the finding away altogether, which differs from an unchecked one: no line is printed for
  // it.
  report.AdvancedColour.reset();
  EXPECT_EQ(FormatDisplayReport(report).find("hdr"), std::string::npos);
}

TEST(Report, NotAvailableSaysWhere) {
  // The argument only changes the words. Either way the finding stays unchecked, so it keeps a
  // report from being clear.
  EXPECT_EQ(NotAvailable().Summary, "not available on this platform");
  EXPECT_EQ(NotAvailable("Windows").Summary, "not available on Windows");
  EXPECT_FALSE(NotAvailable("Windows").Checked);
}

TEST(Report, UncheckedWithoutProblemListsWhatCouldNotRun) {
  TDisplayReport report = ClearReport();
  // Two checks are taken away at once, and the card follows from the readback, so three names are
  // expected in the last line.
  report.Readback = report.GammaRamps = NotAvailable();
  report.Card = AnalyseCardShown(1, report.Readback);
  const std::string text = FormatDisplayReport(report);
  EXPECT_NE(text.find("readback: not checked: not available on this platform\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("card: not checked: card 1:1 (levels not read back)\n"), std::string::npos)
      << text;
  // The names come in the order of the report's lines. Starting the search with a line break makes
  // sure that the verdict stands on a line of its own.
  EXPECT_NE(text.find("\nresult: no problem found, but not checked: readback, card, gamma ramps\n"),
            std::string::npos)
      << text;
}

// --- the hook, on Qt's offscreen platform ---------------------------------------

class TCardForm : public TForm {
 public:
  TCardForm()
      : TForm(TFormDescription{.ClientWidth = 120, .ClientHeight = 100, .Caption = "Card"}) {
    // The control is 40 by 30, the same size as the bitmap loaded below, so the card fills it
    // without being stretched.
    Image = AddControl<TImage>(TBounds{8, 8, 40, 30}, true);
    // The card is put in when the form is shown. A form that is never shown therefore has no card,
    // which is the state of the deadline test before its end.
    OnShow = [this](TObject*) {
      TBitmap card;
      card.SetPixelFormat(TPixelFormat::pf24bit);
      card.SetSize(40, 30);
      Image->Picture().SetGraphic(&card);
    };
  }
  TImage* Image;
};

TEST(FirstPaint, CheckRunsOnceFromTheLoopAfterTheWindowIsShown) {
  // Has to be set before the application is initialised, as Qt chooses its platform when it
  // starts.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Cleared so that settings from the developer's desktop cannot make the scaling finding below a
  // problem.
  unsetenv("QT_SCALE_FACTOR");
  unsetenv("QT_SCREEN_SCALE_FACTORS");
  Application->Initialize();
  TCardForm* form = nullptr;
  Application->CreateForm(form);
  int reports = 0;
  bool visible = false;
  TDisplayReport seen;
  // The hook is set before the loop runs, so the first paint cannot pass unnoticed. The callback
  // refers to local variables, which is possible because Run returns before they go out of scope.
  CheckDisplayAfterFirstPaint(*form, *form->Image, [&](const TDisplayReport& report) {
    ++reports;
    // Noted at the moment of the report, since the form is closed by the time the expectations are
    // checked.
    visible = form->GetVisible();
    seen = report;
    // Another paint reaches the handler again, as it would from a backend
    // that reports every paint: still no second report.
    QTimer::singleShot(0, [form] {
      form->OnFirstPaint(form);
      form->Close();
    });
  });
  {
    // Kept in a block of its own, so it covers only the time in which the loop runs.
    testsupport::LoopWatchdog watchdog("the display check after the first paint");
    Application->Run();
  }
  EXPECT_EQ(reports, 1);
  EXPECT_TRUE(visible);
  // Without X only the scaling can be judged; the check says so and is not clear.
  EXPECT_FALSE(seen.Depth.Checked);
  // The offscreen platform has no X server to read pixels from. The reason is part of the finding
  // and differs from the one given when the deadline passes.
  EXPECT_EQ(seen.Readback.Summary, "not an X display");
  EXPECT_TRUE(seen.Scaling.Checked);
  EXPECT_FALSE(seen.Scaling.Problem) << seen.Scaling.Summary;
  // The one check that ran found nothing, but the others are open, and that must not add up to a
  // clear display.
  EXPECT_FALSE(seen.AllClear());
}

TEST(FirstPaint, AWindowNeverPaintedIsCheckedAtTheDeadlineOnce) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  TCardForm* form = nullptr;
  Application->CreateForm(form);
  int reports = 0;
  TDisplayReport seen;
  // A loop of its own serves here in place of Application->Run, since no window is shown whose
  // closing could end the run. It is declared before the callback that quits it.
  QEventLoop loop;
  // The form is never shown before the deadline, so it never paints.
  CheckDisplayAfterFirstPaint(
      *form, *form->Image,
      [&](const TDisplayReport& report) {
        ++reports;
        seen = report;
        // The report is the only thing that ends the wait, so without the deadline the loop would
        // go on running.
        loop.quit();
      },
      50);
  {
    testsupport::LoopWatchdog watchdog("the display check at the deadline");
    loop.exec();
  }
  // Stops on any other count, because without a report the findings below would be default values.
  ASSERT_EQ(reports, 1);
  EXPECT_FALSE(seen.Readback.Checked);
  EXPECT_EQ(seen.Readback.Summary, "the window was not painted in time");
  EXPECT_FALSE(seen.AllClear());

  // The window's real first paint, after the deadline, reports nothing more.
  const auto checkOnPaint = form->OnFirstPaint;
  QEventLoop later;
  bool painted = false;
  // Wraps the handler taken over just above. The check's own handler runs first and the loop is
  // left only afterwards, so a second report caused by this paint would be counted before the
  // expectation is read.
  form->OnFirstPaint = [&](TObject* sender) {
    checkOnPaint(sender);
    painted = true;
    later.quit();
  };
  // Must come after the wrapping, or the first paint could reach the old handler alone and the
  // loop would never be told to quit.
  form->Show();
  {
    testsupport::LoopWatchdog watchdog("the window's first paint");
    later.exec();
  }
  // Proves that the paint really took place. Without it the unchanged count below could just mean
  // that nothing had happened.
  EXPECT_TRUE(painted);
  EXPECT_EQ(reports, 1);
  form->Close();
}

}  // namespace
}  // namespace nivellum
