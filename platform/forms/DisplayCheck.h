#pragma once

// Whether the card reaches the screen unchanged. Between the bitmap and the
// panel the window system may drop bits (a shallow visual), load a gamma ramp,
// send a limited range to the monitor or scale the window; each of these moves
// the very levels the card is read by. The analyses below are plain functions
// of values read from the display, so that they can be tried on made-up
// values; CheckDisplay reads those values from the running display, and is
// built for each window-system backend.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace nivellum {

class TForm;
class TImage;

// What one check found.
struct TDisplayFinding {
  // False when the display could not be asked (no X connection, no RandR, a
  // Wayland client that may not read the screen).
  bool Checked = false;
  bool Problem = false;
  // For the report: what was seen, problem or not.
  std::string Summary;
  // For a problem: what was found and what it does to the card, one line.
  std::string Warning;
};

// A finding for a check that could not run, with the reason.
TDisplayFinding NotChecked(const std::string& why);

// --- depth -------------------------------------------------------------------

struct TVisualDescription {
  int Depth = 0;
  int RedBits = 0;
  int GreenBits = 0;
  int BlueBits = 0;
};

TDisplayFinding AnalyseDepth(const TVisualDescription& visual);

// --- readback ----------------------------------------------------------------

struct TLevelDifference {
  int64_t ComparedPixels = 0;
  int64_t DifferingPixels = 0;
  // Largest difference of any channel, in 8-bit levels.
  int LargestError = 0;
};

// Both spans hold the same number of pixels as red, green, blue bytes.
TLevelDifference CompareLevels(std::span<const uint8_t> expectedRgb,
                               std::span<const uint8_t> shownRgb);

TDisplayFinding AnalyseReadback(const TLevelDifference& difference, int64_t cardPixels);

// --- gamma ramps -------------------------------------------------------------

struct TGammaRamp {
  std::string Crtc;  // how the report names the CRTC, with its outputs
  std::vector<uint16_t> Red, Green, Blue;
};

// The largest distance, over the 8-bit levels 0 to 255, between a level and
// what the ramp makes of it, in 8-bit levels. A ramp of any length is sampled
// at each level's place with linear interpolation.
double RampDeviation(std::span<const uint16_t> channel);

// Ramps that are all zero are what a server without gamma hardware reports
// (a ramp loaded that way would show nothing at all); they count as none.
bool IsUnsetRamp(const TGammaRamp& ramp);

// A ramp with fewer than two entries, or with a channel that neither rises
// nor falls throughout, is no gamma curve: servers without ramps (Xvfb,
// Xwayland) hand out whatever memory they hold. Curves that tools load are
// monotonic.
bool IsJunkRamp(const TGammaRamp& ramp);

// At most this many levels of deviation count as the identity (rounding in
// the ramp loader).
inline constexpr double kRampTolerance = 1.0;

TDisplayFinding AnalyseGammaRamps(const std::vector<TGammaRamp>& ramps);

// --- output range ------------------------------------------------------------

struct TOutputProperty {
  std::string Output;  // the RandR output's name
  std::string Name;    // the property's name
  std::string Value;   // an atom's name, or the number as text
};

enum class TOutputRange { NotRange, Full, Limited, Automatic, Unknown };

// What a property says about the range an output sends; NotRange for the
// properties that do not speak of it.
TOutputRange RangeOfProperty(const std::string& name, const std::string& value);

TDisplayFinding AnalyseOutputRange(const std::vector<TOutputProperty>& properties);

// --- scaling -----------------------------------------------------------------

// The environment variables set in the process that make Qt scale windows or
// fonts, as name and value.
using TEnvironmentLookup = std::function<const char*(const char*)>;
std::vector<std::pair<std::string, std::string>> ScalingEnvironment(
    const TEnvironmentLookup& lookup);

TDisplayFinding AnalyseScaling(double devicePixelRatio,
                               const std::vector<std::pair<std::string, std::string>>& environment);

// A Wayland output as the compositor describes it: its current mode in
// device pixels, and its size in the compositor's logical units.
struct TWaylandOutput {
  std::string Name;
  int ModeWidth = 0, ModeHeight = 0;
  int LogicalX = 0, LogicalY = 0;
  int LogicalWidth = 0, LogicalHeight = 0;
  int Scale = 1;  // the whole-number scale clients are asked to draw at
};

// The compositor's effective scale of an output: its mode over its logical
// size; 0 when unknown.
double EffectiveScale(const TWaylandOutput& output);

// A Wayland window drawn at bufferScale (whole number) on an output of
// effectiveScale: the card is 1:1 when the two agree; otherwise the compositor
// resamples the buffer by their ratio.
TDisplayFinding AnalyseWaylandScaling(
    int bufferScale, const TWaylandOutput& output,
    const std::vector<std::pair<std::string, std::string>>& environment);

// An X11 window on Xwayland: the compositor shows X pixels at the ratio of the
// Wayland output's mode to the X screen's mode.
TDisplayFinding AnalyseXwaylandScaling(
    int xModeWidth, const TWaylandOutput& output, double devicePixelRatio,
    const std::vector<std::pair<std::string, std::string>>& environment);

// Readings no client of this window system can make.
TDisplayFinding NotAvailable();

// --- the whole check -----------------------------------------------------------

struct TDisplayReport {
  TDisplayFinding Depth;
  TDisplayFinding Readback;
  TDisplayFinding GammaRamps;
  TDisplayFinding OutputRange;
  TDisplayFinding Scaling;
  // The resolution the card's labels are drawn for, and the one the X
  // screen's size in millimetres gives; 0 when unknown.
  int LogicalDpi = 0;
  double PhysicalDpi = 0;

  // Every check ran and none found a problem.
  bool AllClear() const;
  bool AnyProblem() const;
};

// --check-display's exit codes.
inline constexpr int kCheckClear = 0;
inline constexpr int kCheckProblem = 1;
inline constexpr int kCheckIncomplete = 3;

// 1 when a check found a problem, else 3 when a check could not run, else 0.
int DisplayCheckExitCode(const TDisplayReport& report);

// The report for stdout: one line per check, the DPI and the verdict.
std::string FormatDisplayReport(const TDisplayReport& report);

// One line per problem, each "nivellum: warning: " and the finding.
std::vector<std::string> DisplayWarnings(const TDisplayReport& report);

// Checks the display now; image is the control that shows the card. A backend
// fills every finding: a check its window system cannot make is
// NotAvailable(), so that the exit code says some checks could not run.
TDisplayReport CheckDisplay(TImage& image);

// Has the display checked once the form's first paint has gone to the screen,
// from the message loop, so that neither the first paint nor the close waits
// for it; then hands the report to done. With a timeout (milliseconds, 0 for
// none) a window still unpainted by then is checked without its readback.
void CheckDisplayAfterFirstPaint(TForm& form, TImage& image,
                                 std::function<void(const TDisplayReport&)> done,
                                 int paintTimeoutMs = 0);

}  // namespace nivellum
