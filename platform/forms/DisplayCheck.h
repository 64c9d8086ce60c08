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
#include <optional>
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

// cardPixels and the difference count screen pixels; a card magnified by k
// covers k x k screen pixels for each of its own.
TDisplayFinding AnalyseReadback(const TLevelDifference& difference, int64_t cardPixels,
                                int magnification = 1);

// --- magnification -------------------------------------------------------------

// How the card is shown, as measured: 1:1, or each card pixel as k x k screen
// pixels. Its levels are exact only where the readback compared them (against
// the card replicated k x k) and found no difference.
TDisplayFinding AnalyseCardShown(int magnification, const TDisplayFinding& readback);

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
// nor falls throughout, is no gamma curve: X servers without ramps (Xvfb,
// Xwayland) hand out whatever memory they hold. Curves that tools load are
// monotonic.
bool IsJunkRamp(const TGammaRamp& ramp);

// At most this many levels of deviation count as the identity (rounding in
// the ramp loader).
inline constexpr double kRampTolerance = 1.0;

// Where the ramps come from. An X server may hand out junk or all zeros for a
// CRTC without gamma hardware; a display driver's ramp (Windows) is always
// the one in force, and is judged as it is.
enum class TRampSource { XServer, DisplayDriver };

// A ramp that moves a level by more than the tolerance is a problem; junk
// from an X server is no measurement, so the finding is then not checked.
TDisplayFinding AnalyseGammaRamps(const std::vector<TGammaRamp>& ramps,
                                  TRampSource source = TRampSource::XServer);

// --- output range ------------------------------------------------------------

struct TOutputProperty {
  std::string Output;  // the RandR output's name
  std::string Name;    // the property's name
  std::string Value;   // an atom's name, or the number as text
};

// A RandR output property's value as the server returns it: its type, the
// size of one item in bits (8, 16 or 32) and the items' bytes in the
// client's byte order.
enum class TPropertyType { Atom, String, Integer, Cardinal, Other };
struct TRandrPropertyValue {
  TPropertyType Type = TPropertyType::Other;
  int Format = 0;
  uint32_t Items = 0;
  std::vector<uint8_t> Data;
};

// The value as text: the first atom's name (asked of atomName), the string,
// or the first number; empty for anything else or too few bytes.
std::string RandrPropertyText(const TRandrPropertyValue& value,
                              const std::function<std::string(uint32_t)>& atomName);

enum class TOutputRange { NotRange, Full, Limited, Automatic, Unknown };

// What a property says about the range an output sends; NotRange for the
// properties that do not speak of it.
TOutputRange RangeOfProperty(const std::string& name, const std::string& value);

TDisplayFinding AnalyseOutputRange(const std::vector<TOutputProperty>& properties);

// Whether the X server is Xwayland: it announces itself with an extension of
// its name; older ones only by the names of their RandR outputs.
bool IsXwayland(bool hasXwaylandExtension, const std::vector<std::string>& outputNames);

// --- scaling -----------------------------------------------------------------

// The window's screen, as QT_SCREEN_SCALE_FACTORS names its entries: by name,
// or by place in the toolkit's list of screens. An empty name and an index of
// -1 stand for a screen that is not known.
struct TScreenIdentity {
  std::string Name;
  int Index = -1;
};

// One entry of QT_SCREEN_SCALE_FACTORS ("name=factor" or a bare factor).
struct TScreenFactor {
  std::string Screen;  // empty for an entry without a name
  std::string Factor;  // as written
};

// The entries of QT_SCREEN_SCALE_FACTORS, separated by semicolons; empty
// entries are skipped.
std::vector<TScreenFactor> ParseScreenScaleFactors(const std::string& text);

// The environment variables set in the process that make Qt scale the
// window on the given screen, as name and value. QT_SCREEN_SCALE_FACTORS
// counts when the entry for that screen is not 1: the entry of its name, or
// without names the entry at its place; for a screen that is not known, any
// entry that is not 1.
using TEnvironmentLookup = std::function<const char*(const char*)>;
std::vector<std::pair<std::string, std::string>> ScalingEnvironment(
    const TEnvironmentLookup& lookup, const TScreenIdentity& screen = {});

// A ratio that the card's own magnification matches is no problem: the card is
// drawn for it and replicated to it.
TDisplayFinding AnalyseScaling(double devicePixelRatio,
                               const std::vector<std::pair<std::string, std::string>>& environment,
                               int magnification = 1);

// A Wayland output as the compositor describes it: its current mode in
// device pixels as the panel scans it out, its transform (wl_output's:
// 0 normal, 1 to 3 turned by 90, 180, 270 degrees, 4 to 7 the same flipped),
// and its place and size in the compositor's logical units, which are those
// of the turned output.
struct TWaylandOutput {
  std::string Name;
  int ModeWidth = 0, ModeHeight = 0;
  int LogicalX = 0, LogicalY = 0;
  int LogicalWidth = 0, LogicalHeight = 0;
  int Scale = 1;  // the whole-number scale clients are asked to draw at
  int Transform = 0;
};

// Whether a wl_output transform turns the output by 90 or 270 degrees.
bool TurnsSideways(int transform);

// The output's mode as the desktop lies on it: width and height swapped for
// an output turned by 90 or 270 degrees.
std::pair<int, int> TurnedMode(const TWaylandOutput& output);

// An output the compositor gave no logical size (no xdg-output): the size the
// core protocol implies, the turned mode over the scale. An output with a
// logical size keeps it.
void ImplyLogicalSize(TWaylandOutput& output);

// The compositor's effective scale of an output: its turned mode over its
// logical size; 0 when unknown.
double EffectiveScale(const TWaylandOutput& output);

// A Wayland window drawn at bufferScale on an output of effectiveScale: the
// card is 1:1 when the two agree; otherwise the compositor resamples the
// buffer by their ratio. Both are compared as they are, fractions included.
// Where the card is on a surface of its own (ownSurfaceScale above 0), that
// surface's scale is the one compared, and the report says so.
TDisplayFinding AnalyseWaylandScaling(
    double bufferScale, const TWaylandOutput& output,
    const std::vector<std::pair<std::string, std::string>>& environment, int magnification = 1,
    double ownSurfaceScale = 0);

// A RandR CRTC: its mode as scanned out and its rotation (RandR's bits: 1 for
// 0, 2 for 90, 4 for 180, 8 for 270 degrees, reflections above).
struct TRandrCrtc {
  int ModeWidth = 0, ModeHeight = 0;
  int Rotation = 1;
};

// The part of the X screen the CRTC shows, width and height: its mode,
// swapped when turned by 90 or 270 degrees.
std::pair<int, int> CrtcScreenSize(const TRandrCrtc& crtc);

// An X11 window on Xwayland: the compositor shows X pixels at the ratio of the
// Wayland output's turned mode to the part of the X screen its CRTC shows.
TDisplayFinding AnalyseXwaylandScaling(
    const TRandrCrtc& crtc, const TWaylandOutput& output, double devicePixelRatio,
    const std::vector<std::pair<std::string, std::string>>& environment);

// Readings no client of this window system can make: "not available on "
// and where.
TDisplayFinding NotAvailable(const std::string& where = "this platform");

// --- the whole check -----------------------------------------------------------

struct TDisplayReport {
  TDisplayFinding Depth;
  TDisplayFinding Readback;
  // 1:1 or magnified, and whether the readback saw the levels exact.
  TDisplayFinding Card;
  TDisplayFinding GammaRamps;
  TDisplayFinding OutputRange;
  // Whether Windows maps the desktop into an HDR signal: a line of its own,
  // there only when Windows reports it.
  std::optional<TDisplayFinding> AdvancedColour;
  TDisplayFinding Scaling;
  // The screen's resolution in device pixels, as the card's magnification is
  // chosen for, and the one the X screen's size in millimetres gives; 0 when
  // unknown.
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

// One line per problem, each "nivellum: warning: " and the finding; a
// problem another line already warns of has no line of its own.
std::vector<std::string> DisplayWarnings(const TDisplayReport& report);

// Checks the display now; image is the control that shows the card. A backend
// fills every finding: a check its window system cannot make is
// NotAvailable(), so that the exit code says some checks could not run.
TDisplayReport CheckDisplay(TImage& image);

// Set in the environment by tests only. With the first, the end of the check
// after the first paint is one line on standard error, kCheckEndLine, after
// any warnings or report; with the second, the check fails as a check that
// cannot ask the display would.
inline constexpr const char* kTestCheckEndVariable = "NIVELLUM_TEST_REPORT_CHECK_END";
inline constexpr const char* kTestFailCheckVariable = "NIVELLUM_TEST_FAIL_DISPLAY_CHECK";
inline constexpr const char* kCheckEndLine = "nivellum: display check done";

// Has the display checked once the form's first paint has gone to the screen,
// from the message loop, so that neither the first paint nor the close waits
// for it; then hands the report to done. With a timeout (milliseconds, 0 for
// none) a window still unpainted by then is checked without its readback.
void CheckDisplayAfterFirstPaint(TForm& form, TImage& image,
                                 std::function<void(const TDisplayReport&)> done,
                                 int paintTimeoutMs = 0);

}  // namespace nivellum
