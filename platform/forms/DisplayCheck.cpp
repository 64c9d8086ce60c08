#include "platform/forms/DisplayCheck.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/Graphics.h"
#include "platform/forms/Forms.h"

namespace nivellum {

namespace {

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool Contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

TDisplayFinding NotChecked(const std::string& why) {
  TDisplayFinding finding;
  finding.Summary = why;
  return finding;
}

// xcb replies are malloc'd and freed by the caller.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Takes a request's error with its reply: left to the event queue, Qt would
// print it, and a failed question is no news for the user.
class Errors {
 public:
  Errors() = default;
  Errors(const Errors&) = delete;
  Errors& operator=(const Errors&) = delete;
  ~Errors() { std::free(FError); }
  operator xcb_generic_error_t**() { return &FError; }

 private:
  xcb_generic_error_t* FError = nullptr;
};

}  // namespace

// --- depth -------------------------------------------------------------------

TDisplayFinding AnalyseDepth(const TVisualDescription& visual) {
  TDisplayFinding finding;
  finding.Checked = true;
  finding.Summary = Format("%d bits per pixel (red %d, green %d, blue %d bits)", visual.Depth,
                           visual.RedBits, visual.GreenBits, visual.BlueBits);
  if (std::min({visual.RedBits, visual.GreenBits, visual.BlueBits}) < 8) {
    finding.Problem = true;
    finding.Warning = Format(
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
  const size_t pixels = std::min(expectedRgb.size(), shownRgb.size()) / 3;
  difference.ComparedPixels = static_cast<int64_t>(pixels);
  for (size_t i = 0; i < pixels; ++i) {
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

TDisplayFinding AnalyseReadback(const TLevelDifference& difference, int64_t cardPixels) {
  TDisplayFinding finding;
  finding.Checked = difference.ComparedPixels > 0;
  if (!finding.Checked) {
    finding.Summary = "no pixel of the card is on the screen";
    return finding;
  }
  const std::string part = difference.ComparedPixels < cardPixels
                               ? Format(" (only %lld of the card's %lld pixels are on the screen)",
                                        static_cast<long long>(difference.ComparedPixels),
                                        static_cast<long long>(cardPixels))
                               : std::string();
  if (difference.DifferingPixels == 0) {
    finding.Summary = Format("all %lld card pixels on screen as drawn",
                             static_cast<long long>(difference.ComparedPixels)) +
                      part;
    return finding;
  }
  finding.Problem = true;
  finding.Summary =
      Format("%lld of %lld card pixels differ on screen, largest level error %d",
             static_cast<long long>(difference.DifferingPixels),
             static_cast<long long>(difference.ComparedPixels), difference.LargestError) +
      part;
  finding.Warning = Format(
      "the card on screen differs from its bitmap in %lld of %lld pixels, by "
      "up to %d levels: patches show other levels than their numbers",
      static_cast<long long>(difference.DifferingPixels),
      static_cast<long long>(difference.ComparedPixels), difference.LargestError);
  return finding;
}

// --- gamma ramps -------------------------------------------------------------

double RampDeviation(std::span<const uint16_t> channel) {
  if (channel.empty()) return 0;
  const size_t last = channel.size() - 1;
  double largest = 0;
  for (int level = 0; level <= 255; ++level) {
    const double place = static_cast<double>(level) * static_cast<double>(last) / 255.0;
    const size_t below = std::min(static_cast<size_t>(place), last);
    const size_t above = std::min(below + 1, last);
    const double fraction = place - static_cast<double>(below);
    const double value =
        channel[below] + fraction * (static_cast<double>(channel[above]) - channel[below]);
    largest = std::max(largest, std::abs(value * 255.0 / 65535.0 - level));
  }
  return largest;
}

bool IsUnsetRamp(const TGammaRamp& ramp) {
  const auto zero = [](const std::vector<uint16_t>& channel) {
    return std::all_of(channel.begin(), channel.end(), [](uint16_t v) { return v == 0; });
  };
  return zero(ramp.Red) && zero(ramp.Green) && zero(ramp.Blue);
}

TDisplayFinding AnalyseGammaRamps(const std::vector<TGammaRamp>& ramps) {
  TDisplayFinding finding;
  finding.Checked = true;
  if (ramps.empty()) {
    finding.Summary = "no active CRTC";
    return finding;
  }
  std::string worstCrtc;
  const char* worstChannel = "";
  double worst = 0;
  int unset = 0;
  std::string clear;
  for (const TGammaRamp& ramp : ramps) {
    if (IsUnsetRamp(ramp)) {
      ++unset;
      continue;
    }
    const std::pair<const char*, const std::vector<uint16_t>*> channels[] = {
        {"red", &ramp.Red}, {"green", &ramp.Green}, {"blue", &ramp.Blue}};
    for (const auto& [name, values] : channels) {
      const double deviation = RampDeviation(*values);
      if (deviation > worst) {
        worst = deviation;
        worstCrtc = ramp.Crtc;
        worstChannel = name;
      }
    }
  }
  const int loaded = static_cast<int>(ramps.size()) - unset;
  if (worst <= kRampTolerance) {
    if (loaded == 0)
      finding.Summary = Format("%d CRTC%s without a loaded ramp", unset, unset == 1 ? "" : "s");
    else
      finding.Summary = Format("%d CRTC%s with the identity ramp (largest deviation %.1f levels)",
                               loaded, loaded == 1 ? "" : "s", worst);
    return finding;
  }
  finding.Problem = true;
  finding.Summary = Format("%s: the ramp moves levels by up to %.1f (%s)", worstCrtc.c_str(), worst,
                           worstChannel);
  finding.Warning = Format(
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

TOutputRange RangeOfProperty(const std::string& name, const std::string& value) {
  if (!IsRangePropertyName(name)) return TOutputRange::NotRange;
  const std::string lower = Lower(value);
  if (Contains(lower, "limited") || Contains(lower, "16:235") || Contains(lower, "16-235"))
    return TOutputRange::Limited;
  if (Contains(lower, "full") || Contains(lower, "0:255") || Contains(lower, "0-255"))
    return TOutputRange::Full;
  if (Contains(lower, "auto")) return TOutputRange::Automatic;
  return TOutputRange::Unknown;
}

TDisplayFinding AnalyseOutputRange(const std::vector<TOutputProperty>& properties) {
  TDisplayFinding finding;
  finding.Checked = true;
  std::vector<std::string> notes;
  for (const TOutputProperty& property : properties) {
    const std::string described = Format("%s: %s = %s", property.Output.c_str(),
                                         property.Name.c_str(), property.Value.c_str());
    switch (RangeOfProperty(property.Name, property.Value)) {
      case TOutputRange::Limited:
        if (!finding.Problem) {
          finding.Problem = true;
          finding.Summary = described + ", a limited range";
          finding.Warning = Format(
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
  if (finding.Problem) return finding;
  finding.Summary = "no output sends a limited range";
  for (const std::string& note : notes) finding.Summary += "; " + note;
  return finding;
}

// --- scaling -----------------------------------------------------------------

std::vector<std::pair<std::string, std::string>> ScalingEnvironment(
    const TEnvironmentLookup& lookup) {
  std::vector<std::pair<std::string, std::string>> found;
  // The program switches the screen-based scaling off itself; these two scale
  // windows even then.
  if (const char* factor = lookup("QT_SCALE_FACTOR"); factor != nullptr && *factor != '\0') {
    char* end = nullptr;
    const double value = std::strtod(factor, &end);
    if (end == factor || *end != '\0' || value != 1.0)
      found.emplace_back("QT_SCALE_FACTOR", factor);
  }
  if (const char* factors = lookup("QT_SCREEN_SCALE_FACTORS");
      factors != nullptr && *factors != '\0')
    found.emplace_back("QT_SCREEN_SCALE_FACTORS", factors);
  return found;
}

TDisplayFinding AnalyseScaling(
    double devicePixelRatio, const std::vector<std::pair<std::string, std::string>>& environment) {
  TDisplayFinding finding;
  finding.Checked = true;
  std::string variables;
  for (const auto& [name, value] : environment)
    variables += (variables.empty() ? "" : ", ") + name + "=" + value;
  finding.Summary = Format("device-pixel ratio %g, ", devicePixelRatio) +
                    (variables.empty() ? "no scaling in the environment" : variables);
  if (devicePixelRatio == 1.0 && environment.empty()) return finding;
  finding.Problem = true;
  finding.Warning = Format(
      "the window is scaled (device-pixel ratio %g%s%s): it is not shown at its own size and "
      "place, and where the card's pixels are scaled too, patches blend with their neighbours",
      devicePixelRatio, variables.empty() ? "" : "; ", variables.c_str());
  return finding;
}

// --- the whole check -----------------------------------------------------------

bool TDisplayReport::AllClear() const {
  for (const TDisplayFinding* finding : {&Depth, &Readback, &GammaRamps, &OutputRange, &Scaling})
    if (!finding->Checked || finding->Problem) return false;
  return true;
}

std::string FormatDisplayReport(const TDisplayReport& report) {
  std::string text;
  const std::pair<const char*, const TDisplayFinding*> lines[] = {
      {"depth", &report.Depth},
      {"readback", &report.Readback},
      {"gamma ramps", &report.GammaRamps},
      {"limited range", &report.OutputRange},
      {"scaling", &report.Scaling}};
  for (const auto& [name, finding] : lines) {
    const char* status = !finding->Checked ? "not checked" : finding->Problem ? "problem" : "ok";
    text += Format("%s: %s: ", name, status) + finding->Summary + "\n";
  }
  text += Format("dpi: %d", report.LogicalDpi);
  if (report.PhysicalDpi > 0) text += Format(" (the screen's size gives %.0f)", report.PhysicalDpi);
  text += "\n";
  text += report.AllClear() ? "result: the card reaches the screen exactly\n"
                            : "result: the card may not reach the screen exactly\n";
  return text;
}

std::vector<std::string> DisplayWarnings(const TDisplayReport& report) {
  std::vector<std::string> lines;
  for (const TDisplayFinding* finding :
       {&report.Depth, &report.Readback, &report.GammaRamps, &report.OutputRange, &report.Scaling})
    if (finding->Problem) lines.push_back("nivellum: warning: " + finding->Warning);
  return lines;
}

// --- reading the display -------------------------------------------------------

namespace {

struct VisualFacts {
  TVisualDescription Description;
  uint8_t Class = 0;
  uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0;
};

bool FindVisual(const xcb_setup_t* setup, xcb_visualid_t id, VisualFacts& facts) {
  for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
         xcb_depth_next(&depth)) {
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
           xcb_visualtype_next(&visual)) {
        if (visual.data->visual_id != id) continue;
        facts.Class = visual.data->_class;
        facts.Description.Depth = depth.data->depth;
        if (facts.Class == XCB_VISUAL_CLASS_TRUE_COLOR ||
            facts.Class == XCB_VISUAL_CLASS_DIRECT_COLOR) {
          facts.RedMask = visual.data->red_mask;
          facts.GreenMask = visual.data->green_mask;
          facts.BlueMask = visual.data->blue_mask;
          facts.Description.RedBits = std::popcount(facts.RedMask);
          facts.Description.GreenBits = std::popcount(facts.GreenMask);
          facts.Description.BlueBits = std::popcount(facts.BlueMask);
        } else {
          // A colour map of few entries: the bits the server keeps per entry
          // are no guide to how many greys fit.
          const int bits = std::min<int>(visual.data->bits_per_rgb_value, depth.data->depth / 3);
          facts.Description.RedBits = facts.Description.GreenBits = facts.Description.BlueBits =
              bits;
        }
        return true;
      }
    }
  }
  return false;
}

// For each value of a channel, the 8-bit level the colour map gives it; the
// colour map, not a formula, says what a pixel value stands for.
std::vector<uint8_t> ChannelLevels(xcb_connection_t* connection, xcb_colormap_t colormap,
                                   const VisualFacts& facts, uint32_t mask) {
  const int shift = std::countr_zero(mask);
  const uint32_t top = mask >> shift;
  std::vector<uint8_t> levels(top + 1);
  for (uint32_t v = 0; v <= top; ++v) levels[v] = static_cast<uint8_t>((v * 255 + top / 2) / top);
  if (colormap == XCB_NONE || top > 0xFFFF) return levels;
  std::vector<uint32_t> pixels(top + 1);
  for (uint32_t v = 0; v <= top; ++v) pixels[v] = v << shift;
  Reply<xcb_query_colors_reply_t> colors(xcb_query_colors_reply(
      connection,
      xcb_query_colors(connection, colormap, static_cast<uint32_t>(pixels.size()), pixels.data()),
      Errors()));
  if (!colors || xcb_query_colors_colors_length(colors.get()) != static_cast<int>(pixels.size()))
    return levels;
  const xcb_rgb_t* rgb = xcb_query_colors_colors(colors.get());
  for (uint32_t v = 0; v <= top; ++v) {
    const uint16_t value = mask == facts.RedMask     ? rgb[v].red
                           : mask == facts.GreenMask ? rgb[v].green
                                                     : rgb[v].blue;
    levels[v] = static_cast<uint8_t>((uint32_t{value} * 255 + 32767) / 65535);
  }
  return levels;
}

struct Rect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

Rect Intersect(const Rect& a, const Rect& b) {
  const int left = std::max(a.Left, b.Left);
  const int top = std::max(a.Top, b.Top);
  const int right = std::min(a.Left + a.Width, b.Left + b.Width);
  const int bottom = std::min(a.Top + a.Height, b.Top + b.Height);
  return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// The window's pixels in area as red, green, blue bytes, through the colour
// map; empty when the server would not give them.
std::vector<uint8_t> ReadWindowPixels(xcb_connection_t* connection, xcb_window_t window,
                                      const Rect& area, const VisualFacts& facts,
                                      xcb_colormap_t colormap) {
  if (facts.Class != XCB_VISUAL_CLASS_TRUE_COLOR && facts.Class != XCB_VISUAL_CLASS_DIRECT_COLOR)
    return {};
  if (facts.RedMask == 0 || facts.GreenMask == 0 || facts.BlueMask == 0) return {};
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(area.Left),
                    static_cast<int16_t>(area.Top), static_cast<uint16_t>(area.Width),
                    static_cast<uint16_t>(area.Height), ~0u),
      Errors()));
  if (!image) return {};
  const xcb_setup_t* setup = xcb_get_setup(connection);
  int bitsPerPixel = 0, pad = 0;
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format))
    if (format.data->depth == image->depth) {
      bitsPerPixel = format.data->bits_per_pixel;
      pad = format.data->scanline_pad;
    }
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)
    return {};
  const size_t stride = (static_cast<size_t>(area.Width) * bitsPerPixel + pad - 1) / pad * pad / 8;
  const size_t bytes = static_cast<size_t>(xcb_get_image_data_length(image.get()));
  if (bytes < stride * static_cast<size_t>(area.Height)) return {};
  const uint8_t* data = xcb_get_image_data(image.get());
  const bool msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

  const std::vector<uint8_t> red = ChannelLevels(connection, colormap, facts, facts.RedMask);
  const std::vector<uint8_t> green = ChannelLevels(connection, colormap, facts, facts.GreenMask);
  const std::vector<uint8_t> blue = ChannelLevels(connection, colormap, facts, facts.BlueMask);
  const int bytesPerPixel = bitsPerPixel / 8;
  std::vector<uint8_t> rgb(static_cast<size_t>(area.Width) * area.Height * 3);
  uint8_t* out = rgb.data();
  for (int y = 0; y < area.Height; ++y) {
    const uint8_t* row = data + stride * y;
    for (int x = 0; x < area.Width; ++x) {
      const uint8_t* p = row + static_cast<size_t>(x) * bytesPerPixel;
      uint32_t pixel = 0;
      for (int b = 0; b < bytesPerPixel; ++b) {
        const int index = msbFirst ? b : bytesPerPixel - 1 - b;
        pixel = (pixel << 8) | p[index];
      }
      *out++ = red[(pixel & facts.RedMask) >> std::countr_zero(facts.RedMask)];
      *out++ = green[(pixel & facts.GreenMask) >> std::countr_zero(facts.GreenMask)];
      *out++ = blue[(pixel & facts.BlueMask) >> std::countr_zero(facts.BlueMask)];
    }
  }
  return rgb;
}

TDisplayFinding CheckReadback(xcb_connection_t* connection, const TNativePlacement& placement,
                              const TBitmap& card, const VisualFacts& facts,
                              xcb_colormap_t colormap) {
  const xcb_window_t window = placement.Window;
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), Errors()));
  if (!geometry) return NotChecked("the window's size cannot be read");
  Reply<xcb_get_geometry_reply_t> rootGeometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, geometry->root), Errors()));
  Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      connection, xcb_translate_coordinates(connection, window, geometry->root, 0, 0), Errors()));
  if (!rootGeometry || !origin) return NotChecked("the window's place cannot be read");

  const int64_t cardPixels = int64_t{card.GetWidth()} * card.GetHeight();
  // The card is drawn one pixel per device pixel from the control's corner;
  // only what lies inside the control, the window and the screen is shown.
  Rect area{placement.Left, placement.Top, card.GetWidth(), card.GetHeight()};
  area = Intersect(area, {placement.Left, placement.Top, placement.Width, placement.Height});
  area = Intersect(area, {0, 0, geometry->width, geometry->height});
  area =
      Intersect(area, {-origin->dst_x, -origin->dst_y, rootGeometry->width, rootGeometry->height});
  if (area.Width == 0 || area.Height == 0) return AnalyseReadback({}, cardPixels);

  const std::vector<uint8_t> shown = ReadWindowPixels(connection, window, area, facts, colormap);
  if (shown.empty()) return NotChecked("the server does not give the window's pixels");
  std::vector<uint8_t> expected;
  expected.reserve(shown.size());
  for (int y = 0; y < area.Height; ++y)
    for (int x = 0; x < area.Width; ++x) {
      const TColor color =
          card.GetPixelColor(area.Left - placement.Left + x, area.Top - placement.Top + y);
      expected.push_back(GetRValue(color));
      expected.push_back(GetGValue(color));
      expected.push_back(GetBValue(color));
    }
  return AnalyseReadback(CompareLevels(expected, shown), cardPixels);
}

std::string AtomName(xcb_connection_t* connection, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> name(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), Errors()));
  if (!name) return {};
  return std::string(xcb_get_atom_name_name(name.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
}

std::string OutputName(xcb_connection_t* connection, xcb_randr_output_t output,
                       xcb_timestamp_t timestamp, xcb_randr_crtc_t* crtc = nullptr) {
  Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
      connection, xcb_randr_get_output_info(connection, output, timestamp), Errors()));
  if (!info) return Format("output %u", output);
  if (crtc != nullptr) *crtc = info->crtc;
  return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                     static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
}

// The value of an output property as text: an atom's name, numbers, or a
// string.
std::string PropertyValue(xcb_connection_t* connection, xcb_randr_output_t output,
                          xcb_atom_t property) {
  Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      connection,
      xcb_randr_get_output_property(connection, output, property, XCB_ATOM_ANY, 0, 64, 0, 0),
      Errors()));
  if (!reply) return {};
  const uint8_t* data = xcb_randr_get_output_property_data(reply.get());
  const uint32_t items = reply->num_items;
  if (reply->type == XCB_ATOM_ATOM && reply->format == 32 && items > 0) {
    uint32_t atom;
    std::memcpy(&atom, data, sizeof atom);
    return AtomName(connection, atom);
  }
  if (reply->type == XCB_ATOM_STRING && reply->format == 8)
    return std::string(reinterpret_cast<const char*>(data), items);
  if ((reply->type == XCB_ATOM_INTEGER || reply->type == XCB_ATOM_CARDINAL) && items > 0) {
    if (reply->format == 32) {
      int32_t value;
      std::memcpy(&value, data, sizeof value);
      return std::to_string(value);
    }
    if (reply->format == 16) {
      int16_t value;
      std::memcpy(&value, data, sizeof value);
      return std::to_string(value);
    }
    return std::to_string(static_cast<int8_t>(data[0]));
  }
  return {};
}

void CheckRandr(xcb_connection_t* connection, xcb_window_t root, TDisplayReport& report) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_randr_id);
  Reply<xcb_randr_query_version_reply_t> version;
  if (extension != nullptr && extension->present)
    version.reset(xcb_randr_query_version_reply(
        connection, xcb_randr_query_version(connection, 1, 3), Errors()));
  if (!version || (version->major_version == 1 && version->minor_version < 2)) {
    report.GammaRamps = NotChecked("the display has no RandR 1.2");
    report.OutputRange = NotChecked("the display has no RandR 1.2");
    return;
  }
  Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
      xcb_randr_get_screen_resources_current_reply(
          connection, xcb_randr_get_screen_resources_current(connection, root), Errors()));
  if (!resources) {
    report.GammaRamps = NotChecked("the display's CRTCs cannot be read");
    report.OutputRange = NotChecked("the display's outputs cannot be read");
    return;
  }
  const xcb_timestamp_t timestamp = resources->config_timestamp;

  std::vector<TGammaRamp> ramps;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
    Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
        connection, xcb_randr_get_crtc_info(connection, crtcs[i], timestamp), Errors()));
    // A CRTC that drives nothing shows nothing.
    if (!info || info->mode == XCB_NONE || info->num_outputs == 0) continue;
    Reply<xcb_randr_get_crtc_gamma_reply_t> gamma(xcb_randr_get_crtc_gamma_reply(
        connection, xcb_randr_get_crtc_gamma(connection, crtcs[i]), Errors()));
    if (!gamma) continue;
    TGammaRamp ramp;
    std::string outputs;
    const xcb_randr_output_t* driven = xcb_randr_get_crtc_info_outputs(info.get());
    for (int o = 0; o < info->num_outputs; ++o)
      outputs += (o == 0 ? "" : ", ") + OutputName(connection, driven[o], timestamp);
    ramp.Crtc = Format("CRTC %u (%s)", crtcs[i], outputs.c_str());
    const uint16_t* red = xcb_randr_get_crtc_gamma_red(gamma.get());
    const uint16_t* green = xcb_randr_get_crtc_gamma_green(gamma.get());
    const uint16_t* blue = xcb_randr_get_crtc_gamma_blue(gamma.get());
    ramp.Red.assign(red, red + gamma->size);
    ramp.Green.assign(green, green + gamma->size);
    ramp.Blue.assign(blue, blue + gamma->size);
    ramps.push_back(std::move(ramp));
  }
  report.GammaRamps = AnalyseGammaRamps(ramps);

  std::vector<TOutputProperty> properties;
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
    xcb_randr_crtc_t crtc = XCB_NONE;
    const std::string name = OutputName(connection, outputs[i], timestamp, &crtc);
    if (crtc == XCB_NONE) continue;  // not showing anything
    Reply<xcb_randr_list_output_properties_reply_t> list(xcb_randr_list_output_properties_reply(
        connection, xcb_randr_list_output_properties(connection, outputs[i]), Errors()));
    if (!list) continue;
    const xcb_atom_t* atoms = xcb_randr_list_output_properties_atoms(list.get());
    for (int a = 0; a < xcb_randr_list_output_properties_atoms_length(list.get()); ++a) {
      const std::string property = AtomName(connection, atoms[a]);
      if (!IsRangePropertyName(property)) continue;
      properties.push_back({name, property, PropertyValue(connection, outputs[i], atoms[a])});
    }
  }
  report.OutputRange = AnalyseOutputRange(properties);
}

}  // namespace

TDisplayReport CheckDisplay(TImage& image) {
  TDisplayReport report;
  const TNativePlacement placement = image.GetNativePlacement();
  report.Scaling = AnalyseScaling(placement.DevicePixelRatio, ScalingEnvironment(std::getenv));
  report.LogicalDpi = ScreenPixelsPerInch();

  const auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // Qt's own connection: its requests, the first paint among them, reach the
  // server before ours.
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  if (connection == nullptr || placement.Window == 0) {
    const TDisplayFinding none = NotChecked("not an X display");
    report.Depth = report.Readback = report.GammaRamps = report.OutputRange = none;
    return report;
  }

  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, placement.Window), Errors()));
  VisualFacts facts;
  if (!attributes || !FindVisual(xcb_get_setup(connection), attributes->visual, facts)) {
    report.Depth = report.Readback = NotChecked("the window's visual cannot be read");
  } else {
    report.Depth = AnalyseDepth(facts.Description);
    const auto* card = dynamic_cast<const TBitmap*>(image.Picture().GetGraphic());
    if (card == nullptr || card->GetEmpty())
      report.Readback = NotChecked("the window shows no card");
    else if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
      report.Readback = NotChecked("the window is not on the screen");
    else
      report.Readback = CheckReadback(connection, placement, *card, facts, attributes->colormap);
  }

  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, placement.Window), Errors()));
  if (geometry) {
    for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
         xcb_screen_next(&screen))
      if (screen.data->root == geometry->root && screen.data->height_in_millimeters > 0)
        report.PhysicalDpi =
            screen.data->height_in_pixels * 25.4 / screen.data->height_in_millimeters;
    CheckRandr(connection, geometry->root, report);
  } else {
    report.GammaRamps = report.OutputRange = NotChecked("the window's screen cannot be read");
  }
  return report;
}

void CheckDisplayAfterFirstPaint(TForm& form, TImage& image,
                                 std::function<void(const TDisplayReport&)> done,
                                 int paintTimeoutMs) {
  // Whichever comes first, the first paint or the deadline, hands over the
  // report; the other then does nothing.
  auto pending = std::make_shared<std::function<void(const TDisplayReport&)>>(std::move(done));
  auto run = [&image, pending](const char* unpainted) {
    if (!*pending) return;
    const auto finish = std::exchange(*pending, nullptr);
    TDisplayReport report;
    try {
      report = CheckDisplay(image);
      if (unpainted != nullptr) report.Readback = NotChecked(unpainted);
    } catch (...) {
      // A check that fails finds nothing; the card is shown all the same.
      const TDisplayFinding failed = NotChecked("the check failed");
      report.Depth = report.Readback = report.GammaRamps = report.OutputRange = report.Scaling =
          failed;
    }
    finish(report);
  };
  form.OnFirstPaint = [run](TObject*) { run(nullptr); };
  // A window manager may map the window minimised or never let it paint; a
  // check that waited for the paint would then never end.
  if (paintTimeoutMs > 0)
    QTimer::singleShot(paintTimeoutMs, QCoreApplication::instance(),
                       [run] { run("the window was not painted in time"); });
}

}  // namespace nivellum
