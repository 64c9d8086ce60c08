/*
 * Judges whether a card's pixels reach the screen at the levels they were drawn with, and turns
 * the answers into a report, warnings and an exit code. The Analyse functions take values already
 * gathered and return a finding: whether the point was checked, whether it is a problem, a summary
 * and sometimes a warning. ReportLines puts a report's findings in order, and the exit code, the
 * text and the warnings are all built from that list. CheckDisplayAfterFirstPaint runs the check
 * at the form's first paint or at a deadline, whichever comes first, and hands the report over
 * once.
 */
#include "platform/forms/DisplayCheck.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsBackend.h"

namespace nivellum {

namespace {

std::string Lower(std::string text) {
  // tolower takes only unsigned char values or EOF, so bytes above 127, negative where char is
  // signed, are cast first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

// Sets only the summary, so the reason takes the place of a result on the report's line and there
// is no warning to print.
TDisplayFinding NotChecked(const std::string& why) {
  TDisplayFinding finding;
  finding.Summary = why;
  return finding;
}

// --- depth -------------------------------------------------------------------

TDisplayFinding AnalyseDepth(const TVisualDescription& visual) {
  TDisplayFinding finding;
  finding.Checked = true;
  finding.Summary = FormatText("%d bits per pixel (red %d, green %d, blue %d bits)", visual.Depth,
                               visual.RedBits, visual.GreenBits, visual.BlueBits);
  // The weakest channel decides, since fewer than 8 bits cannot tell 256 levels apart: a display
  // with 5, 6 and 5 bits gives 5 and is a problem, one with 10 bits each is not.
  if (std::min({visual.RedBits, visual.GreenBits, visual.BlueBits}) < 8) {
    finding.Problem = true;
    finding.Warning = FormatText(
        "the display has %d bits per pixel: grey levels 0\u201331 cannot be "
        "shown exactly",
        visual.Depth);
  }
  return finding;
}

// --- readback ----------------------------------------------------------------

TLevelDifference CompareLevels(std::span<const uint8_t> expectedRgb,
                               std::span<const uint8_t> shownRgb) {
  TLevelDifference difference;
  // Only whole pixels present in both buffers are compared: 12 and 10 bytes give 10 / 3 = 3
  // pixels. An empty buffer gives 0, which AnalyseReadback reports as not checked.
  const size_t pixels = std::min(expectedRgb.size(), shownRgb.size()) / 3;
  difference.ComparedPixels = static_cast<int64_t>(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    // A pixel counts once, by its worst channel: errors of 2, 5 and 0 add one differing pixel with
    // an error of 5.
    int largest = 0;
    for (size_t c = 0; c < 3; ++c)
      largest = std::max(largest, std::abs(int{expectedRgb[3 * i + c]} - int{shownRgb[3 * i + c]}));
    if (largest != 0) {
      ++difference.DifferingPixels;
      difference.LargestError = std::max(difference.LargestError, largest);
    }
  }
  return difference;
}

TDisplayFinding AnalyseReadback(const TLevelDifference& difference, int64_t cardPixels,
                                int magnification) {
  TDisplayFinding finding;
  // With nothing compared there are also no differing pixels, so without this test a card wholly
  // off the screen would pass as exact.
  finding.Checked = difference.ComparedPixels > 0;
  if (!finding.Checked) {
    finding.Summary = "no pixel of the card is on the screen";
    return finding;
  }
  // A partly visible card is still judged by the pixels that were compared; this note goes into
  // the summary whether they match or not.
  const std::string part =
      difference.ComparedPixels < cardPixels
          ? FormatText(" (only %lld of the card's %lld pixels are on the screen)",
                       static_cast<long long>(difference.ComparedPixels),
                       static_cast<long long>(cardPixels))
          : std::string();
  if (difference.DifferingPixels == 0) {
    finding.Summary =
        (magnification > 1
             ? FormatText("all %lld screen pixels of the card on screen as drawn, each card "
                          "pixel %d \u00d7 %d",
                          static_cast<long long>(difference.ComparedPixels), magnification,
                          magnification)
             : FormatText("all %lld card pixels on screen as drawn",
                          static_cast<long long>(difference.ComparedPixels))) +
        part;
    return finding;
  }
  finding.Problem = true;
  finding.Summary =
      FormatText("%lld of %lld card pixels differ on screen, largest level error %d",
                 static_cast<long long>(difference.DifferingPixels),
                 static_cast<long long>(difference.ComparedPixels), difference.LargestError) +
      part;
  finding.Warning = FormatText(
      "the card on screen differs from its bitmap in %lld of %lld pixels, by "
      "up to %d levels: patches show other levels than their numbers",
      static_cast<long long>(difference.DifferingPixels),
      static_cast<long long>(difference.ComparedPixels), difference.LargestError);
  return finding;
}

// --- magnification -------------------------------------------------------------

TDisplayFinding AnalyseCardShown(int magnification, const TDisplayFinding& readback) {
  TDisplayFinding finding;
  const std::string shown =
      magnification > 1
          ? FormatText("card shown \u00d7%d, each card pixel %d \u00d7 %d screen pixels",
                       magnification, magnification, magnification)
          : std::string("card 1:1");
  // The card line is only as certain as the readback: magnification alone never proves the levels,
  // so an unchecked readback leaves this line unchecked too.
  finding.Checked = readback.Checked;
  if (!readback.Checked) {
    finding.Summary = shown + " (levels not read back)";
  } else if (readback.Problem) {
    // The readback's own line warns; this one says what it bears on.
    finding.Problem = true;
    finding.Summary = shown + " (levels not exact, see readback)";
  } else {
    finding.Summary = magnification > 1 ? shown + " (levels exact)" : shown;
  }
  return finding;
}

// --- gamma ramps -------------------------------------------------------------

double RampDeviation(std::span<const uint16_t> channel) {
  if (channel.empty()) return 0;
  const size_t last = channel.size() - 1;
  double largest = 0;
  for (int level = 0; level <= 255; ++level) {
    // In a ramp of 1024 entries, level 100 falls at 100 * 1023 / 255, about 401.18, so the value
    // is taken between entries 401 and 402, 0.18 of the way up.
    const double place = static_cast<double>(level) * static_cast<double>(last) / 255.0;
    const size_t below = std::min(static_cast<size_t>(place), last);
    // Level 255 lands on the last entry, where there is no next one to read; both neighbours are
    // then the same entry.
    const size_t above = std::min(below + 1, last);
    const double fraction = place - static_cast<double>(below);
    const double value =
        channel[below] + fraction * (static_cast<double>(channel[above]) - channel[below]);
    largest = std::max(largest, std::abs(value * 255.0 / 65535.0 - level));
  }
  return largest;
}

// all_of is true for an empty range, so a ramp without entries counts as unset here;
// AnalyseGammaRamps tests for junk first and never gets that far with one.
bool IsUnsetRamp(const TGammaRamp& ramp) {
  const auto zero = [](const std::vector<uint16_t>& channel) {
    return std::all_of(channel.begin(), channel.end(), [](uint16_t v) { return v == 0; });
  };
  return zero(ramp.Red) && zero(ramp.Green) && zero(ramp.Blue);
}

// A usable ramp has at least two entries per channel and runs in one direction, level stretches
// allowed. A falling ramp is therefore not junk but is measured, and shows up as a large
// deviation. An all-zero ramp passes as well and is left to IsUnsetRamp.
bool IsJunkRamp(const TGammaRamp& ramp) {
  const auto monotonic = [](const std::vector<uint16_t>& channel) {
    return std::is_sorted(channel.begin(), channel.end()) ||
           std::is_sorted(channel.rbegin(), channel.rend());
  };
  return ramp.Red.size() < 2 || ramp.Green.size() < 2 || ramp.Blue.size() < 2 ||
         !monotonic(ramp.Red) || !monotonic(ramp.Green) || !monotonic(ramp.Blue);
}

TDisplayFinding AnalyseGammaRamps(const std::vector<TGammaRamp>& ramps, TRampSource source) {
  TDisplayFinding finding;
  finding.Checked = true;
  if (ramps.empty()) {
    finding.Summary = "no active CRTC";
    return finding;
  }
  // Only ramps from the X server are sorted into junk and unset. From another source an all-zero
  // ramp is measured like any other and deviates by 255 levels.
  const bool fromServer = source == TRampSource::XServer;
  std::string worstCrtc;
  const char* worstChannel = "";
  double worst = 0;
  int unset = 0;
  int junk = 0;
  for (const TGammaRamp& ramp : ramps) {
    if (fromServer && IsJunkRamp(ramp)) {
      ++junk;
      continue;
    }
    if (fromServer && IsUnsetRamp(ramp)) {
      ++unset;
      continue;
    }
    const std::pair<const char*, const std::vector<uint16_t>*> channels[] = {
        {"red", &ramp.Red}, {"green", &ramp.Green}, {"blue", &ramp.Blue}};
    for (const auto& [name, values] : channels) {
      const double deviation = RampDeviation(*values);
      // Strictly greater, so of equal deviations the first CRTC and channel found are the ones
      // named.
      if (deviation > worst) {
        worst = deviation;
        worstCrtc = ramp.Crtc;
        worstChannel = name;
      }
    }
  }
  // What remains was measured: of three ramps, one junk and one unset, one counts as loaded.
  const int loaded = static_cast<int>(ramps.size()) - unset - junk;
  // No measured ramp is off by more than the tolerance. The summary then joins a part for each
  // kind of CRTC present. With no ramp measured, worst is still 0 and the code comes here too.
  if (worst <= kRampTolerance) {
    std::vector<std::string> parts;
    // Junk says nothing of the ramp in force: that CRTC was not checked.
    if (junk > 0) {
      finding.Checked = false;
      parts.push_back(junk == static_cast<int>(ramps.size())
                          ? std::string("the server returns no usable ramp")
                          : FormatText("the server returns no usable ramp for %d CRTC%s", junk,
                                       junk == 1 ? "" : "s"));
    }
    if (loaded > 0)
      parts.push_back(FormatText("%d CRTC%s with the identity ramp (largest deviation %.1f levels)",
                                 loaded, loaded == 1 ? "" : "s", worst));
    if (unset > 0)
      parts.push_back(FormatText("%d CRTC%s without a loaded ramp", unset, unset == 1 ? "" : "s"));
    for (const std::string& part : parts)
      finding.Summary += (finding.Summary.empty() ? "" : "; ") + part;
    return finding;
  }
  // One ramp that moves the levels is a problem whatever the others are. Checked stays true even
  // if some ramps were junk, since the deviation itself was measured.
  finding.Problem = true;
  finding.Summary = FormatText("%s: the ramp moves levels by up to %.1f (%s)", worstCrtc.c_str(),
                               worst, worstChannel);
  finding.Warning = FormatText(
      "%s has a gamma ramp that moves levels by up to %.1f (%s): patches are "
      "not shown at their own levels",
      worstCrtc.c_str(), worst, worstChannel);
  return finding;
}

// --- output range ------------------------------------------------------------

namespace {

// Intel's and the Raspberry Pi's drivers call it "Broadcast RGB"; others speak
// of a quantization range or an RGB range.
bool IsRangePropertyName(const std::string& name) {
  const std::string lower = Lower(name);
  return lower == "broadcast rgb" || Contains(lower, "quantization") ||
         (Contains(lower, "rgb") && Contains(lower, "range"));
}

}  // namespace

// Turns a property's raw bytes into text that RangeOfProperty can read: an atom through atomName,
// a string as it is, a number in decimal. Only the first item of an atom or number property is
// used. An empty result means that the value could not be read.
std::string RandrPropertyText(const TRandrPropertyValue& value,
                              const std::function<std::string(uint32_t)>& atomName) {
  const size_t itemBytes = value.Format == 32   ? 4
                           : value.Format == 16 ? 2
                           : value.Format == 8  ? 1
                                                : 0;
  // The reads below rely on this: at least one item, a known item size and as many bytes as the
  // items need. Two 32-bit items, for example, need 8 bytes.
  if (itemBytes == 0 || value.Items == 0 || value.Data.size() < itemBytes * value.Items) return {};
  const uint8_t* data = value.Data.data();
  switch (value.Type) {
    case TPropertyType::Atom: {
      if (value.Format != 32) return {};
      uint32_t atom;
      // Copied rather than read through a cast pointer, because the byte buffer promises no
      // alignment for a uint32_t.
      std::memcpy(&atom, data, sizeof atom);
      return atomName(atom);
    }
    case TPropertyType::String:
      if (value.Format != 8) return {};
      // The length comes from Items, so the bytes need no terminating zero.
      return std::string(reinterpret_cast<const char*>(data), value.Items);
    case TPropertyType::Integer:
    case TPropertyType::Cardinal: {
      const bool isSigned = value.Type == TPropertyType::Integer;
      if (value.Format == 32) {
        uint32_t bits;
        std::memcpy(&bits, data, sizeof bits);
        return isSigned ? std::to_string(static_cast<int32_t>(bits)) : std::to_string(bits);
      }
      if (value.Format == 16) {
        uint16_t bits;
        std::memcpy(&bits, data, sizeof bits);
        // The bits are read unsigned and reinterpreted only for Integer: 0xFFFF becomes \"-1\"
        // there and \"65535\" for Cardinal.
        return isSigned ? std::to_string(static_cast<int16_t>(bits)) : std::to_string(bits);
      }
      return isSigned ? std::to_string(static_cast<int8_t>(data[0])) : std::to_string(data[0]);
    }
    case TPropertyType::Other:
      break;
  }
  return {};
}

// The name is tested first, so that a value such as \"Full\" on an unrelated property is not taken
// for a range. Case is ignored.
TOutputRange RangeOfProperty(const std::string& name, const std::string& value) {
  if (!IsRangePropertyName(name)) return TOutputRange::NotRange;
  const std::string lower = Lower(value);
  // The order matters where a value contains several of the words: limited wins over full, and
  // both win over automatic, so \"Automatic (limited)\" is Limited.
  if (Contains(lower, "limited") || Contains(lower, "16:235") || Contains(lower, "16-235"))
    return TOutputRange::Limited;
  if (Contains(lower, "full") || Contains(lower, "0:255") || Contains(lower, "0-255"))
    return TOutputRange::Full;
  if (Contains(lower, "auto")) return TOutputRange::Automatic;
  return TOutputRange::Unknown;
}

// Only a limited range is a problem. Automatic and unknown values become notes, while full ranges
// and unrelated properties are passed over, so an empty list gives a finding without a problem.
TDisplayFinding AnalyseOutputRange(const std::vector<TOutputProperty>& properties) {
  TDisplayFinding finding;
  finding.Checked = true;
  std::vector<std::string> notes;
  for (const TOutputProperty& property : properties) {
    const std::string described = FormatText("%s: %s = %s", property.Output.c_str(),
                                             property.Name.c_str(), property.Value.c_str());
    switch (RangeOfProperty(property.Name, property.Value)) {
      case TOutputRange::Limited:
        // The first limited output supplies the summary and the warning; later ones do not replace
        // them.
        if (!finding.Problem) {
          finding.Problem = true;
          finding.Summary = described + ", a limited range";
          finding.Warning = FormatText(
              "output %s sends a limited range (%s: %s): levels are squeezed "
              "into 16\u2013235, so the darkest and brightest patches may "
              "merge with black and white",
              property.Output.c_str(), property.Name.c_str(), property.Value.c_str());
        }
        break;
      case TOutputRange::Automatic:
        notes.push_back(described + " (the driver chooses)");
        break;
      case TOutputRange::Unknown:
        notes.push_back(described + " (not understood)");
        break;
      case TOutputRange::Full:
      case TOutputRange::NotRange:
        break;
    }
  }
  // The notes on other outputs are dropped here, which leaves the summary to the limited output.
  if (finding.Problem) return finding;
  finding.Summary = "no output sends a limited range";
  for (const std::string& note : notes) finding.Summary += "; " + note;
  return finding;
}

// Either sign is enough: the extension, or an output whose name starts with XWAYLAND. rfind with
// position 0 can match only at the start, so the word further along in a name does not count.
bool IsXwayland(bool hasXwaylandExtension, const std::vector<std::string>& outputNames) {
  if (hasXwaylandExtension) return true;
  for (const std::string& name : outputNames)
    if (name.rfind("XWAYLAND", 0) == 0) return true;
  return false;
}

// --- scaling -----------------------------------------------------------------

namespace {

// A factor Qt would read as 1; anything else, unreadable text included,
// may scale the window.
bool IsOne(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  const double value = std::strtod(begin, &end);
  // The number must fill the whole text: \"1\" and \"1.0\" are one, while \"\", \"1x\" and \"1.5\"
  // are not.
  return end != begin && *end == '\0' && value == 1.0;
}

}  // namespace

// Splits a list such as \"eDP-1=2;1.5\" into {\"eDP-1\", \"2\"} and {\"\", \"1.5\"}. Factors stay
// text, so that IsOne can judge unreadable ones too. Empty entries are dropped and take no place
// in the result.
std::vector<TScreenFactor> ParseScreenScaleFactors(const std::string& text) {
  std::vector<TScreenFactor> entries;
  size_t start = 0;
  // After the last entry start becomes size + 1 and the loop ends. start may equal size after a
  // closing semicolon; substr allows that and gives an empty entry.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    if (!entry.empty()) {
      const size_t equals = entry.find('=');
      if (equals == std::string::npos)
        entries.push_back({"", entry});
      else
        entries.push_back({entry.substr(0, equals), entry.substr(equals + 1)});
    }
    start = end + 1;
  }
  return entries;
}

// Returns the variables that may scale the window on this screen, with their full values. One that
// is unset, empty or a plain factor of 1 is left out, so an empty result means that neither
// variable scales it.
std::vector<std::pair<std::string, std::string>> ScalingEnvironment(
    const TEnvironmentLookup& lookup, const TScreenIdentity& screen) {
  std::vector<std::pair<std::string, std::string>> found;
  // The program switches the screen-based scaling off itself; these two scale
  // windows even then.
  if (const char* factor = lookup("QT_SCALE_FACTOR");
      factor != nullptr && *factor != '\0' && !IsOne(factor))
    found.emplace_back("QT_SCALE_FACTOR", factor);
  if (const char* factors = lookup("QT_SCREEN_SCALE_FACTORS");
      factors != nullptr && *factors != '\0') {
    const std::vector<TScreenFactor> entries = ParseScreenScaleFactors(factors);
    // If neither the screen's name nor its index is known, no entry can be ruled out, and a factor
    // other than 1 in any of them counts.
    const bool known = !screen.Name.empty() || screen.Index >= 0;
    bool applies = false;
    // Qt gives an entry without a name to the screen at the entry's place.
    for (size_t i = 0; i < entries.size(); ++i) {
      const TScreenFactor& entry = entries[i];
      // With \"2;1\", the screen at index 0 gets the factor 2 and the variable is reported; the
      // screen at index 1 gets 1 and it is not. A named entry has to match the name exactly,
      // wherever it stands.
      const bool forScreen = !known || (entry.Screen.empty() ? screen.Index == static_cast<int>(i)
                                                             : entry.Screen == screen.Name);
      if (forScreen && !IsOne(entry.Factor)) applies = true;
    }
    if (applies) found.emplace_back("QT_SCREEN_SCALE_FACTORS", factors);
  }
  return found;
}

// Scaling as the program itself sees it, from the ratio and the environment.
// AnalyseXwaylandScaling builds on this finding when the compositor adds no scaling of its own or
// its scaling is unknown.
TDisplayFinding AnalyseScaling(double devicePixelRatio,
                               const std::vector<std::pair<std::string, std::string>>& environment,
                               int magnification) {
  TDisplayFinding finding;
  finding.Checked = true;
  std::string variables;
  for (const auto& [name, value] : environment)
    variables += (variables.empty() ? "" : ", ") + name + "=" + value;
  finding.Summary = FormatText("device-pixel ratio %g, ", devicePixelRatio) +
                    (variables.empty() ? "no scaling in the environment" : variables);
  if (devicePixelRatio == 1.0 && environment.empty()) return finding;
  // A ratio of 2 with a card magnified 2 times is no problem: the card was drawn for that ratio.
  // This holds even when the variables in the summary caused the ratio.
  if (magnification > 1 && devicePixelRatio == magnification) {
    finding.Summary += FormatText("; the card drawn for it and magnified \u00d7%d", magnification);
    return finding;
  }
  finding.Problem = true;
  finding.Warning = FormatText(
      "the window is scaled (device-pixel ratio %g%s%s): it is not shown at its own size and "
      "place, and where the card's pixels are scaled too, patches blend with their neighbours",
      devicePixelRatio, variables.empty() ? "" : "; ", variables.c_str());
  return finding;
}

namespace {

// Ratios are said to two decimals: the logical sizes they come from are
// rounded to whole units.
std::string Ratio(double ratio) {
  // %g drops trailing zeros: 1.3333 becomes \"1.33\" and 1.5 stays \"1.5\".
  return FormatText("%g", std::round(ratio * 100) / 100);
}

std::string EnvironmentText(const std::vector<std::pair<std::string, std::string>>& environment) {
  std::string variables;
  for (const auto& [name, value] : environment)
    variables += (variables.empty() ? "" : ", ") + name + "=" + value;
  return variables;
}

// Within the rounding of a logical size, size * scale is the mode.
bool SameSize(int mode, int logical, double scale) {
  // The tolerance is one logical unit. A mode 2560 wide at scale 1.5 may have a logical width of
  // 1707: 1707 * 1.5 = 2560.5, only 0.5 away. A logical width of 1280 gives 1920, 640 away, and
  // fails.
  return std::abs(logical * scale - mode) <= scale;
}

}  // namespace

// wl_output's odd transforms are the quarter turns, 1 and 3 plain, 5 and 7 flipped; for these,
// width and height change places.
bool TurnsSideways(int transform) {
  return transform % 2 == 1;
}

std::pair<int, int> TurnedMode(const TWaylandOutput& output) {
  if (TurnsSideways(output.Transform)) return {output.ModeHeight, output.ModeWidth};
  return {output.ModeWidth, output.ModeHeight};
}

void ImplyLogicalSize(TWaylandOutput& output) {
  if (output.LogicalWidth != 0 || output.Scale <= 0) return;
  const auto [width, height] = TurnedMode(output);
  output.LogicalWidth = width / output.Scale;
  output.LogicalHeight = height / output.Scale;
}

// Device pixels per logical unit, by width alone, after the turn: 2560 over 1707 is about 1.5.
// Zero means unknown, and it also keeps the division from meeting a zero width.
double EffectiveScale(const TWaylandOutput& output) {
  const int turnedWidth = TurnedMode(output).first;
  if (output.LogicalWidth <= 0 || turnedWidth <= 0) return 0;
  return static_cast<double>(turnedWidth) / output.LogicalWidth;
}

namespace {

// wl_output's transforms as the report names them.
std::string TransformText(int transform) {
  static const char* const kTurns[] = {"", " turned 90\u00b0", " turned 180\u00b0",
                                       " turned 270\u00b0"};
  if (transform <= 0 || transform > 7) return "";
  return std::string(transform >= 4 ? " flipped" : "") + kTurns[transform % 4];
}

}  // namespace

TDisplayFinding NotAvailable(const std::string& where) {
  return NotChecked("not available on " + where);
}

// Compares the scale the card is drawn at with the scale of the output. If they agree, the
// compositor has nothing to resample; if not, the card is stretched or shrunk by their ratio.
TDisplayFinding AnalyseWaylandScaling(
    double bufferScale, const TWaylandOutput& output,
    const std::vector<std::pair<std::string, std::string>>& environment, int magnification,
    double ownSurfaceScale) {
  TDisplayFinding finding;
  const bool ownSurface = ownSurfaceScale > 0;
  // A positive ownSurfaceScale means that the card has its own surface, whose scale then counts
  // instead of the window's.
  if (ownSurface) bufferScale = ownSurfaceScale;
  const double effective = EffectiveScale(output);
  if (effective <= 0 || bufferScale <= 0)
    return NotChecked("the compositor does not say how it scales the window's output");
  finding.Checked = true;
  const auto [turnedWidth, turnedHeight] = TurnedMode(output);
  const std::string described =
      FormatText("output %s, mode %d\u00d7%d%s, logical size %d\u00d7%d", output.Name.c_str(),
                 output.ModeWidth, output.ModeHeight, TransformText(output.Transform).c_str(),
                 output.LogicalWidth, output.LogicalHeight);
  const std::string variables = EnvironmentText(environment);
  // Both directions must fit, within the rounding that SameSize allows.
  const bool exact = SameSize(turnedWidth, output.LogicalWidth, bufferScale) &&
                     SameSize(turnedHeight, output.LogicalHeight, bufferScale);
  const std::string drawnAt = ownSurface ? FormatText("own surface, scale %g", bufferScale)
                                         : FormatText("window layout \u00d7%g", bufferScale);
  if (exact) {
    const std::string shown =
        magnification > 1
            ? FormatText("card shown \u00d7%d, each card pixel %d \u00d7 %d screen pixels",
                         magnification, magnification, magnification)
            : std::string("card 1:1");
    finding.Summary = ownSurface || bufferScale != 1 ? shown + " (" + drawnAt + ")" : shown;
    finding.Summary += " (" + described + ")";
  } else {
    // The factor from drawn pixels to screen pixels: drawn at scale 2 for an output at 1.5, the
    // card is shrunk by 1.5 / 2 = 0.75.
    const std::string factor = Ratio(effective / bufferScale);
    finding.Problem = true;
    finding.Summary = "card resampled by " + factor + " (" + drawnAt + "; " + described + ")";
    finding.Warning = "the compositor resamples the card by " + factor +
                      ": patches blend with their neighbours and are not shown at their own "
                      "levels";
  }
  // Scaling variables are a problem even if the sizes agree. If the card is resampled as well,
  // that warning stays and the variables appear only in the summary.
  if (!variables.empty()) {
    finding.Summary += "; " + variables;
    if (!finding.Problem) {
      finding.Problem = true;
      finding.Warning = "the window is scaled (" + variables +
                        "): it is not shown at its own size, and where the card's pixels are "
                        "scaled too, patches blend with their neighbours";
    }
  }
  return finding;
}

std::pair<int, int> CrtcScreenSize(const TRandrCrtc& crtc) {
  // RandR's 90 and 270 degree bits.
  if ((crtc.Rotation & (2 | 8)) != 0) return {crtc.ModeHeight, crtc.ModeWidth};
  return {crtc.ModeWidth, crtc.ModeHeight};
}

// Under Xwayland the compositor may scale the whole X screen, which the device-pixel ratio does
// not show. The width of the CRTC in X is therefore set against the output's width in device
// pixels.
TDisplayFinding AnalyseXwaylandScaling(
    const TRandrCrtc& crtc, const TWaylandOutput& output, double devicePixelRatio,
    const std::vector<std::pair<std::string, std::string>>& environment) {
  const int xWidth = CrtcScreenSize(crtc).first;
  const int outputWidth = TurnedMode(output).first;
  if (xWidth <= 0 || outputWidth <= 0) {
    TDisplayFinding finding = AnalyseScaling(devicePixelRatio, environment);
    finding.Summary += "; Xwayland, the compositor's scaling unknown";
    return finding;
  }
  const double ratio = static_cast<double>(outputWidth) / xWidth;
  // An X width of 1920 on an output 2880 wide gives 1.5 and is reported below. Less than 0.01 away
  // from 1 counts as unscaled, and the ordinary scaling check decides.
  if (std::abs(ratio - 1) < 0.01) {
    TDisplayFinding finding = AnalyseScaling(devicePixelRatio, environment);
    finding.Summary += FormatText("; Xwayland, output %s shown 1:1", output.Name.c_str());
    return finding;
  }
  TDisplayFinding finding;
  finding.Checked = true;
  finding.Problem = true;
  const std::string factor = Ratio(ratio);
  finding.Summary =
      "the compositor scales this window by " + factor +
      FormatText(" with smoothing (X screen %d pixels wide, output %s %d device pixels wide)",
                 xWidth, output.Name.c_str(), outputWidth);
  finding.Warning = "the compositor scales this window by " + factor +
                    " with smoothing: patches blend with their neighbours and are not shown at "
                    "their own levels";
  return finding;
}

// --- the whole check -----------------------------------------------------------

namespace {

// The report's lines in order, each with its finding; the HDR line only when
// there is one.
std::vector<std::pair<const char*, const TDisplayFinding*>> ReportLines(
    const TDisplayReport& report) {
  // The list holds pointers into the report, so the report must outlive it. A finding added here
  // reaches the text, the warnings and the exit code together; one left out reaches none of them.
  std::vector<std::pair<const char*, const TDisplayFinding*>> lines = {
      {"depth", &report.Depth},
      {"readback", &report.Readback},
      {"card", &report.Card},
      {"gamma ramps", &report.GammaRamps},
      {"limited range", &report.OutputRange}};
  if (report.AdvancedColour) lines.emplace_back("hdr", &*report.AdvancedColour);
  lines.emplace_back("scaling", &report.Scaling);
  return lines;
}

}  // namespace

// Not the opposite of AnyProblem: a finding that was not checked makes this false without being a
// problem.
bool TDisplayReport::AllClear() const {
  for (const auto& [name, finding] : ReportLines(*this))
    if (!finding->Checked || finding->Problem) return false;
  return true;
}

bool TDisplayReport::AnyProblem() const {
  for (const auto& [name, finding] : ReportLines(*this))
    if (finding->Problem) return true;
  return false;
}

int DisplayCheckExitCode(const TDisplayReport& report) {
  // A known problem outranks anything unchecked; incomplete is returned only when nothing was
  // found wrong but something was not looked at.
  if (report.AnyProblem()) return kCheckProblem;
  return report.AllClear() ? kCheckClear : kCheckIncomplete;
}

std::string FormatDisplayReport(const TDisplayReport& report) {
  std::string text;
  const auto lines = ReportLines(report);
  for (const auto& [name, finding] : lines) {
    const char* status = !finding->Checked ? "not checked" : finding->Problem ? "problem" : "ok";
    text += FormatText("%s: %s: ", name, status) + finding->Summary + "\n";
  }
  text += FormatText("dpi: %d", report.LogicalDpi);
  // Without a known physical size there is no second figure to compare, and only the logical
  // resolution is printed.
  if (report.PhysicalDpi > 0)
    text += FormatText(" (the screen's size gives %.0f)", report.PhysicalDpi);
  text += "\n";
  if (report.AnyProblem()) {
    text += "result: the card may not reach the screen exactly\n";
  } else if (report.AllClear()) {
    text += "result: the card reaches the screen exactly\n";
  } else {
    // There is no problem here and yet not all is clear, so at least one finding was not checked
    // and the list of names is not empty.
    std::string unchecked;
    for (const auto& [name, finding] : lines)
      if (!finding->Checked) unchecked += (unchecked.empty() ? "" : ", ") + std::string(name);
    text += "result: no problem found, but not checked: " + unchecked + "\n";
  }
  return text;
}

// A problem without a warning text gives no line. AnalyseCardShown leaves its warning empty, so an
// inexact readback is warned of once, not twice.
std::vector<std::string> DisplayWarnings(const TDisplayReport& report) {
  std::vector<std::string> lines;
  for (const auto& [name, finding] : ReportLines(report))
    if (finding->Problem && !finding->Warning.empty())
      lines.push_back("nivellum: warning: " + finding->Warning);
  return lines;
}

// --- after the first paint -----------------------------------------------------

namespace {

bool TestVariableSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

// Arranges for the check to run once and passes its report to done. The image is held by
// reference, so it must still exist when the paint or the deadline comes.
void CheckDisplayAfterFirstPaint(TForm& form, TImage& image,
                                 std::function<void(const TDisplayReport&)> done,
                                 int paintTimeoutMs) {
  // Whichever comes first, the first paint or the deadline, hands over the
  // report; the other then does nothing.
  auto pending = std::make_shared<std::function<void(const TDisplayReport&)>>(std::move(done));
  auto run = [&image, pending](const char* unpainted) {
    if (!*pending) return;
    // Emptied before the check begins, so that a second call arriving while it runs, or
    // afterwards, returns at the test above.
    const auto finish = std::exchange(*pending, nullptr);
    TDisplayReport report;
    try {
      // Tests make the check fail to see that the card is shown all the same.
      if (TestVariableSet(kTestFailCheckVariable)) throw Exception("made to fail for a test");
      report = CheckDisplay(image);
      // At the deadline no painted card can be relied on, so the reason replaces whatever was read
      // back. The card line is worked out after this and becomes unchecked too.
      if (unpainted != nullptr) report.Readback = NotChecked(unpainted);
      report.Card = AnalyseCardShown(image.GetMagnification(), report.Readback);
    } catch (...) {
      // A check that fails finds nothing; the card is shown all the same.
      std::string why = ExceptionMessage(std::current_exception());
      const TDisplayFinding failed =
          NotChecked(why.empty() ? std::string("the check failed") : "the check failed: " + why);
      // Starts from a fresh report, so that no finding gathered before the failure stands beside
      // the failed ones.
      report = TDisplayReport();
      report.Depth = report.Readback = report.Card = report.GammaRamps = report.OutputRange =
          report.Scaling = failed;
      // The labels' resolution is the program's own and known all the same.
      report.LogicalDpi = ScreenPixelsPerInch();
    }
    // Outside the try block, so an exception thrown by the receiver is not reported as a failed
    // check, and done is not called a second time.
    finish(report);
    // A clear check prints nothing, so that "not run yet" and "clear" would
    // look alike to a test; tests ask for a line at the end.
    if (TestVariableSet(kTestCheckEndVariable)) {
      std::fprintf(stderr, "%s\n", kCheckEndLine);
      std::fflush(stderr);
    }
  };
  // A null reason marks a real paint and keeps the readback that CheckDisplay made.
  form.OnFirstPaint = [run](TObject*) { run(nullptr); };
  // A window manager may map the window minimised or never let it paint; a
  // check that waited for the paint would then never end.
  if (paintTimeoutMs > 0)
    RunAfterDelay(paintTimeoutMs, [run] { run("the window was not painted in time"); });
}

}  // namespace nivellum
