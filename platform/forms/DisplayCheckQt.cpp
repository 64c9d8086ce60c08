// The display check's readings on the Qt backend: X11 through Qt's own xcb
// connection, RandR for ramps and output properties.

#include <QtGui/qguiapplication_platform.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/Graphics.h"
#include "platform/forms/DisplayCheck.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsBackend.h"
#include "platform/forms/WaylandOutputs.h"

namespace nivellum {

namespace {

// xcb replies are malloc'd and freed by the caller.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
// A null Reply means the request failed, so callers test it before use. The xcb accessors return
// pointers into the reply's own memory; the Reply must outlive what they point to.
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

// Takes a request's error with its reply: left to the event queue, Qt would
// print it, and a failed question is no news for the user.
class Errors {
 public:
  Errors() = default;
  // Two copies would free the same error twice.
  Errors(const Errors&) = delete;
  Errors& operator=(const Errors&) = delete;
  ~Errors() { std::free(FError); }
  // Gives xcb the address to store the error at. Passed as a temporary, the object lives until the
  // whole call expression ends, so the error is written first and freed after.
  operator xcb_generic_error_t**() { return &FError; }

 private:
  xcb_generic_error_t* FError = nullptr;
};

// The masks stay 0 for visuals that are neither TrueColor nor DirectColor; ReadWindowPixels turns
// such visuals away before a mask is used.
struct VisualFacts {
  TVisualDescription Description;
  uint8_t Class = 0;
  uint32_t RedMask = 0, GreenMask = 0, BlueMask = 0;
};

// Walks the setup data the connection already holds, so it costs no request. It stops at the first
// visual with the id; when none matches it returns false and leaves facts as they were.
bool FindVisual(const xcb_setup_t* setup, xcb_visualid_t id, VisualFacts& facts) {
  for (auto screen = xcb_setup_roots_iterator(setup); screen.rem; xcb_screen_next(&screen)) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen.data); depth.rem;
         xcb_depth_next(&depth)) {
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
           xcb_visualtype_next(&visual)) {
        if (visual.data->visual_id != id) continue;
        facts.Class = visual.data->_class;
        // The depth belongs to the list the visual stands in, not to the visual itself, hence the
        // loop over depths.
        facts.Description.Depth = depth.data->depth;
        if (facts.Class == XCB_VISUAL_CLASS_TRUE_COLOR ||
            facts.Class == XCB_VISUAL_CLASS_DIRECT_COLOR) {
          facts.RedMask = visual.data->red_mask;
          facts.GreenMask = visual.data->green_mask;
          facts.BlueMask = visual.data->blue_mask;
          // The number of bits set in the mask is the channel's width: 0xF800 gives 5, 0x07E0
          // gives 6.
          facts.Description.RedBits = std::popcount(facts.RedMask);
          facts.Description.GreenBits = std::popcount(facts.GreenMask);
          facts.Description.BlueBits = std::popcount(facts.BlueMask);
        } else {
          // A colour map of few entries: the bits the server keeps per entry
          // are no guide to how many greys fit.
          const int bits = std::min<int>(visual.data->bits_per_rgb_value, depth.data->depth / 3);
          // All three channels get the same count, at most a third of the depth: with a depth of 8
          // that is 8 / 3 = 2 bits, even if bits_per_rgb_value is 8.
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
  // The mask must not be 0: the shift would then be 32, too wide for the type, and top could not
  // divide below. ReadWindowPixels checks this. For 0xF800 the shift is 11 and top is 31, which
  // gives a table of 32 levels.
  const int shift = std::countr_zero(mask);
  const uint32_t top = mask >> shift;
  std::vector<uint8_t> levels(top + 1);
  // An even spread, rounded, which stands wherever the colour map cannot be asked. With top 31,
  // value 16 becomes (16 * 255 + 15) / 31 = 132.
  for (uint32_t v = 0; v <= top; ++v) levels[v] = static_cast<uint8_t>((v * 255 + top / 2) / top);
  if (colormap == XCB_NONE || top > 0xFFFF) return levels;
  std::vector<uint32_t> pixels(top + 1);
  // Each pixel sets the bits of this one channel and leaves the others at 0; from the answer, too,
  // only this channel is taken.
  for (uint32_t v = 0; v <= top; ++v) pixels[v] = v << shift;
  Reply<xcb_query_colors_reply_t> colors(xcb_query_colors_reply(
      connection,
      xcb_query_colors(connection, colormap, static_cast<uint32_t>(pixels.size()), pixels.data()),
      Errors()));
  // A reply with fewer colours than pixels asked for would be read past its end below, so the even
  // spread is returned instead.
  if (!colors || xcb_query_colors_colors_length(colors.get()) != static_cast<int>(pixels.size()))
    return levels;
  const xcb_rgb_t* rgb = xcb_query_colors_colors(colors.get());
  for (uint32_t v = 0; v <= top; ++v) {
    // The channel is told by its mask, so mask has to be one of the three in facts; anything else
    // would be read as blue.
    const uint16_t value = mask == facts.RedMask     ? rgb[v].red
                           : mask == facts.GreenMask ? rgb[v].green
                                                     : rgb[v].blue;
    // Rounds 16 bits to 8: 32896 (0x8080) gives (32896 * 255 + 32767) / 65535 = 128. The largest
    // product, 65535 * 255, still fits in 32 bits.
    levels[v] = static_cast<uint8_t>((uint32_t{value} * 255 + 32767) / 65535);
  }
  return levels;
}

struct Rect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// Rectangles that do not meet give a width or height of 0, not a negative one, so callers can test
// for 0. Spans 0 to 100 and 80 to 130 share 80 to 100, a width of 20.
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
  // Both the shifts and the division in ChannelLevels need a mask that is not 0.
  if (facts.RedMask == 0 || facts.GreenMask == 0 || facts.BlueMask == 0) return {};
  // The area must not be empty and must lie inside the window and the screen: the server answers a
  // rectangle that reaches beyond them with an error and no image. CheckReadback clips it first.
  // The mask ~0u asks for all planes.
  Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection,
      xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, static_cast<int16_t>(area.Left),
                    static_cast<int16_t>(area.Top), static_cast<uint16_t>(area.Width),
                    static_cast<uint16_t>(area.Height), ~0u),
      Errors()));
  if (!image) return {};
  const xcb_setup_t* setup = xcb_get_setup(connection);
  int bitsPerPixel = 0, pad = 0;
  // Depth and storage size differ: a depth of 24 is commonly stored in 32 bits. The server's
  // format list gives the size and the row padding for the image's depth. With no entry for it,
  // bitsPerPixel stays 0 and the test below returns before pad is used as a divisor.
  for (auto format = xcb_setup_pixmap_formats_iterator(setup); format.rem; xcb_format_next(&format))
    if (format.data->depth == image->depth) {
      bitsPerPixel = format.data->bits_per_pixel;
      pad = format.data->scanline_pad;
    }
  if (bitsPerPixel != 8 && bitsPerPixel != 16 && bitsPerPixel != 24 && bitsPerPixel != 32)
    return {};
  // Rows are padded to a multiple of pad bits. Five pixels of 24 bits with a pad of 32 take 120
  // bits, rounded up to 128, so a row starts every 16 bytes, not every 15.
  const size_t stride = (static_cast<size_t>(area.Width) * bitsPerPixel + pad - 1) / pad * pad / 8;
  const size_t bytes = static_cast<size_t>(xcb_get_image_data_length(image.get()));
  // The loops below read Height rows of stride bytes without further checks, so a shorter reply
  // has to be refused here.
  if (bytes < stride * static_cast<size_t>(area.Height)) return {};
  const uint8_t* data = xcb_get_image_data(image.get());
  const bool msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

  // Each table asks the server once at most, before the loop; after that a pixel costs three
  // lookups and no request.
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
      // Puts the pixel together from its most significant byte down, in the server's byte order,
      // whatever the client's own is. With the least significant byte first, the bytes 00 F8 are
      // taken as F8, then 00, and make 0xF800: red 31, green 0, blue 0.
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

// Clips the magnified card to what can be seen, reads that part of the window back from the server
// and compares it with the same part worked out from the bitmap. Rectangles are in the window's
// coordinates, with placement.Left and Top as the control's corner.
TDisplayFinding CheckReadback(xcb_connection_t* connection, const TNativePlacement& placement,
                              const TBitmap& card, int magnification, const VisualFacts& facts,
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

  // At least 1, because the card coordinates below are divided by k.
  const int k = std::max(1, magnification);
  // The whole magnified card in screen pixels, not the clipped part, so that AnalyseReadback can
  // set the pixels compared against it. A card of 800 x 600 at k = 2 counts 1,920,000.
  const int64_t cardPixels = int64_t{card.GetWidth()} * card.GetHeight() * k * k;
  // Each card pixel is k x k device pixels from the control's corner; only
  // what lies inside the control, the window and the screen is shown.
  Rect area{placement.Left, placement.Top, card.GetWidth() * k, card.GetHeight() * k};
  area = Intersect(area, {placement.Left, placement.Top, placement.Width, placement.Height});
  area = Intersect(area, {0, 0, geometry->width, geometry->height});
  // The origin is the window's corner on the root, so its negative is the screen's corner as seen
  // from the window. A window at x = -30 gives a left edge of 30, which cuts off the 30 columns
  // left of the screen.
  area =
      Intersect(area, {-origin->dst_x, -origin->dst_y, rootGeometry->width, rootGeometry->height});
  // With nothing in view there is no image to ask for; the analysis gets a difference of 0
  // compared pixels.
  if (area.Width == 0 || area.Height == 0) return AnalyseReadback({}, cardPixels);

  const std::vector<uint8_t> shown = ReadWindowPixels(connection, window, area, facts, colormap);
  if (shown.empty()) return NotChecked("the server does not give the window's pixels");
  std::vector<uint8_t> expected;
  expected.reserve(shown.size());
  // Goes row by row in red, green, blue order, as ReadWindowPixels does, so both vectors have the
  // length and order CompareLevels needs. Whole-number division maps k screen pixels to one card
  // pixel: at k = 2 an offset of 3 is card column 1. The clipping keeps the offsets from being
  // negative or running past the card.
  for (int y = 0; y < area.Height; ++y)
    for (int x = 0; x < area.Width; ++x) {
      // Compared with the card replicated, so that a blend between card
      // pixels is found as surely as a wrong level.
      const TColor color = card.GetPixelColor((area.Left - placement.Left + x) / k,
                                              (area.Top - placement.Top + y) / k);
      expected.push_back(GetRValue(color));
      expected.push_back(GetGValue(color));
      expected.push_back(GetBValue(color));
    }
  return AnalyseReadback(CompareLevels(expected, shown), cardPixels, k);
}

std::string AtomName(xcb_connection_t* connection, xcb_atom_t atom) {
  Reply<xcb_get_atom_name_reply_t> name(
      xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, atom), Errors()));
  if (!name) return {};
  // The name in the reply has no terminating zero, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(name.get()),
                     static_cast<size_t>(xcb_get_atom_name_name_length(name.get())));
}

std::string OutputName(xcb_connection_t* connection, xcb_randr_output_t output,
                       xcb_timestamp_t timestamp, xcb_randr_crtc_t* crtc = nullptr) {
  Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
      connection, xcb_randr_get_output_info(connection, output, timestamp), Errors()));
  // A failed request still gives a name for the report, but leaves *crtc as the caller set it. A
  // caller that passes crtc must therefore give it a starting value.
  if (!info) return FormatText("output %u", output);
  if (crtc != nullptr) *crtc = info->crtc;
  return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                     static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
}

// The value of an output property as text: an atom's name, numbers, or a
// string.
std::string PropertyValue(xcb_connection_t* connection, xcb_randr_output_t output,
                          xcb_atom_t property) {
  // Reads from offset 0 at most 64 units of four bytes, 256 bytes in all. The last two zeros ask
  // to keep the property and to read its current value, not the pending one.
  Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
      connection,
      xcb_randr_get_output_property(connection, output, property, XCB_ATOM_ANY, 0, 64, 0, 0),
      Errors()));
  if (!reply) return {};
  TRandrPropertyValue value;
  value.Type = reply->type == XCB_ATOM_ATOM       ? TPropertyType::Atom
               : reply->type == XCB_ATOM_STRING   ? TPropertyType::String
               : reply->type == XCB_ATOM_INTEGER  ? TPropertyType::Integer
               : reply->type == XCB_ATOM_CARDINAL ? TPropertyType::Cardinal
                                                  : TPropertyType::Other;
  value.Format = reply->format;
  value.Items = reply->num_items;
  const uint8_t* data = xcb_randr_get_output_property_data(reply.get());
  value.Data.assign(data, data + xcb_randr_get_output_property_data_length(reply.get()));
  // AtomName is called back only when the text needs an atom's name, so other types cost no second
  // request.
  return RandrPropertyText(value,
                           [connection](uint32_t atom) { return AtomName(connection, atom); });
}

// What RandR says of the CRTC that shows a point of the screen.
struct ScreenFacts {
  bool Xwayland = false;  // the X server is Xwayland, by its extension or output names
  // The CRTC's corner on the X screen, which CheckXwaylandScaling looks up among the logical
  // places of the Wayland outputs.
  int CrtcX = 0, CrtcY = 0;
  TRandrCrtc Crtc;
};

// The CRTC's mode as scanned out, and its rotation; a turned CRTC covers the
// X screen with width and height swapped.
TRandrCrtc DescribeCrtc(const xcb_randr_get_screen_resources_current_reply_t* resources,
                        const xcb_randr_get_crtc_info_reply_t& info) {
  // Starts from the size the CRTC covers, which is already turned, and replaces it with the mode's
  // own. A 1920 x 1080 mode turned by 90 degrees is 1080 x 1920 in info, but 1920 x 1080 in the
  // list of modes.
  TRandrCrtc crtc{info.width, info.height, info.rotation};
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
  for (int m = 0; m < xcb_randr_get_screen_resources_current_modes_length(resources); ++m)
    if (modes[m].id == info.mode) {
      crtc.ModeWidth = modes[m].width;
      crtc.ModeHeight = modes[m].height;
      return crtc;
    }
  // Without the mode, the size the CRTC covers stands for a mode that is not
  // turned.
  crtc.Rotation = 1;
  return crtc;
}

bool HasXwaylandExtension(xcb_connection_t* connection) {
  static const char name[] = "XWAYLAND";
  // The protocol takes a counted string, so the terminating zero is left out of the length. A
  // failed request counts as the extension not being there.
  Reply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
      connection, xcb_query_extension(connection, sizeof name - 1, name), Errors()));
  return reply && reply->present;
}

// Fills GammaRamps and OutputRange on every way out, the early returns included, and puts what the
// scaling check needs into facts. windowX and windowY are the window's corner on the root.
void CheckRandr(xcb_connection_t* connection, xcb_window_t root, int windowX, int windowY,
                TDisplayReport& report, ScreenFacts& facts) {
  const bool xwaylandExtension = HasXwaylandExtension(connection);
  // A first answer from the extension alone, so that facts holds one even when the function
  // returns before any output name is known.
  facts.Xwayland = IsXwayland(xwaylandExtension, {});
  // The connection owns and caches this reply; it must not be freed, so it is a plain pointer and
  // not a Reply.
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
  // The CRTC and output queries below carry this time, which ties them to the configuration that
  // resources describes.
  const xcb_timestamp_t timestamp = resources->config_timestamp;

  std::vector<TGammaRamp> ramps;
  std::vector<std::string> outputNames;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
    Reply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
        connection, xcb_randr_get_crtc_info(connection, crtcs[i], timestamp), Errors()));
    // A CRTC that drives nothing shows nothing.
    if (!info || info->mode == XCB_NONE || info->num_outputs == 0) continue;
    // The right and bottom edges do not count: with CRTCs at 0 and 1920, both 1920 wide, a window
    // at x = 1920 is on the second one alone.
    const bool showsWindow = windowX >= info->x && windowX < info->x + info->width &&
                             windowY >= info->y && windowY < info->y + info->height;
    // The first active CRTC is kept as a stand-by while ModeWidth is still 0, and any CRTC that
    // holds the window's corner replaces it. A corner outside all of them, such as one left of the
    // screen, thus still gets a CRTC.
    if (showsWindow || facts.Crtc.ModeWidth == 0) {
      facts.CrtcX = info->x;
      facts.CrtcY = info->y;
      facts.Crtc = DescribeCrtc(resources.get(), *info);
    }
    std::string outputs;
    const xcb_randr_output_t* driven = xcb_randr_get_crtc_info_outputs(info.get());
    for (int o = 0; o < info->num_outputs; ++o) {
      const std::string name = OutputName(connection, driven[o], timestamp);
      // Collected before the ramp is asked for, so that an output counts for the Xwayland test
      // even if its CRTC's ramp cannot be read.
      outputNames.push_back(name);
      outputs += (o == 0 ? "" : ", ") + name;
    }
    Reply<xcb_randr_get_crtc_gamma_reply_t> gamma(xcb_randr_get_crtc_gamma_reply(
        connection, xcb_randr_get_crtc_gamma(connection, crtcs[i]), Errors()));
    if (!gamma) continue;
    TGammaRamp ramp;
    ramp.Crtc = FormatText("CRTC %u (%s)", crtcs[i], outputs.c_str());
    const uint16_t* red = xcb_randr_get_crtc_gamma_red(gamma.get());
    const uint16_t* green = xcb_randr_get_crtc_gamma_green(gamma.get());
    const uint16_t* blue = xcb_randr_get_crtc_gamma_blue(gamma.get());
    // All three channels have gamma->size entries. They are copied because the reply is freed at
    // the end of this turn of the loop.
    ramp.Red.assign(red, red + gamma->size);
    ramp.Green.assign(green, green + gamma->size);
    ramp.Blue.assign(blue, blue + gamma->size);
    ramps.push_back(std::move(ramp));
  }
  report.GammaRamps = AnalyseGammaRamps(ramps);
  // Asked again now that the names are known, for a server without the extension. It has to follow
  // the loop and come before the outputs' properties are read.
  facts.Xwayland = IsXwayland(xwaylandExtension, outputNames);
  if (facts.Xwayland) {
    // Xwayland keeps ramps and outputs of its own that no panel ever sees.
    report.GammaRamps = NotChecked("not available on Xwayland: its ramps reach no panel");
    report.OutputRange = NotChecked("not available on Xwayland: its outputs are not the panel's");
    return;
  }

  std::vector<TOutputProperty> properties;
  const xcb_randr_output_t* outputs =
      xcb_randr_get_screen_resources_current_outputs(resources.get());
  for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
    // Must start as XCB_NONE: OutputName leaves it alone when the output cannot be read, and the
    // output is then skipped like one that is switched off.
    xcb_randr_crtc_t crtc = XCB_NONE;
    const std::string name = OutputName(connection, outputs[i], timestamp, &crtc);
    if (crtc == XCB_NONE) continue;  // not showing anything
    Reply<xcb_randr_list_output_properties_reply_t> list(xcb_randr_list_output_properties_reply(
        connection, xcb_randr_list_output_properties(connection, outputs[i]), Errors()));
    if (!list) continue;
    const xcb_atom_t* atoms = xcb_randr_list_output_properties_atoms(list.get());
    for (int a = 0; a < xcb_randr_list_output_properties_atoms_length(list.get()); ++a) {
      const std::string property = AtomName(connection, atoms[a]);
      // The name alone decides here, so that a value is fetched just for the properties that speak
      // of the range. RangeOfProperty must therefore tell the two kinds apart without the value.
      if (RangeOfProperty(property, "") == TOutputRange::NotRange) continue;
      properties.push_back({name, property, PropertyValue(connection, outputs[i], atoms[a])});
    }
  }
  report.OutputRange = AnalyseOutputRange(properties);
}

// The Wayland output a screen of Qt's stands for: by name, or the only one.
const TWaylandOutput* FindOutput(const std::vector<TWaylandOutput>& outputs,
                                 const QScreen* screen) {
  // Outputs without a name are passed over. The result points into outputs, so the vector must
  // outlive it.
  if (screen != nullptr)
    for (const TWaylandOutput& output : outputs)
      if (!output.Name.empty() && QString::fromStdString(output.Name) == screen->name())
        return &output;
  // With several outputs and no match by name, nullptr is returned rather than a guess.
  return outputs.size() == 1 ? &outputs.front() : nullptr;
}

// The screen the program's one visible window is on, or the primary one.
const QScreen* WindowScreen() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  // The loop does not stop at a match: with more than one visible window, the last in Qt's list
  // decides. The result is null when there is no screen at all.
  for (const QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible() && window->screen() != nullptr) screen = window->screen();
  return screen;
}

// How QT_SCREEN_SCALE_FACTORS would name the window's screen.
TScreenIdentity WindowScreenIdentity() {
  const QScreen* screen = WindowScreen();
  if (screen == nullptr) return {};
  const QList<QScreen*> screens = QGuiApplication::screens();
  // indexOf gives -1 for a screen missing from the list, the same value TScreenIdentity uses for
  // an unknown place.
  return {screen->name().toStdString(), static_cast<int>(screens.indexOf(screen))};
}

// All the scaling analyses get their variables from here, so they judge the environment for the
// same screen.
std::vector<std::pair<std::string, std::string>> WindowScalingEnvironment() {
  return ScalingEnvironment(std::getenv, WindowScreenIdentity());
}

// A Wayland client sees neither the screen's pixels nor its ramps, nor the
// depth the compositor shows it at (Qt's depth is a constant); what it can
// learn is how the compositor scales the window's output.
void CheckWayland(const TNativePlacement& placement, int magnification, TDisplayReport& report) {
  report.Depth = report.Readback = report.GammaRamps = report.OutputRange = NotAvailable();
  const QScreen* screen = WindowScreen();
  // Kept in a variable of its own because output points into it until the analysis is done.
  const std::vector<TWaylandOutput> outputs = ReadWaylandOutputs();
  const TWaylandOutput* output = FindOutput(outputs, screen);
  if (output == nullptr) {
    report.Scaling = NotChecked("the window's Wayland output cannot be found");
    return;
  }
  // Replaces the finding CheckDisplay made from the ratio alone. An output with a mode 3840 wide
  // and a logical width of 2560 has an effective scale of 1.5: a window drawn at 1.5 is shown 1:1,
  // one drawn at 2 is resampled.
  report.Scaling =
      AnalyseWaylandScaling(placement.DevicePixelRatio, *output, WindowScalingEnvironment(),
                            magnification, placement.OwnSurfaceScale);
}

// On Xwayland the compositor shows the X screen on its outputs, scaled when
// the X screen was made at the output's logical size.
void CheckXwaylandScaling(const ScreenFacts& facts, const TNativePlacement& placement,
                          TDisplayReport& report) {
  const std::vector<TWaylandOutput> outputs = ReadWaylandOutputs();
  const TWaylandOutput* shown = nullptr;
  // Matched by place: the CRTC's corner on the X screen has to equal the output's logical corner
  // exactly.
  for (const TWaylandOutput& output : outputs)
    if (output.LogicalX == facts.CrtcX && output.LogicalY == facts.CrtcY) shown = &output;
  // A single output must be the one that shows the window, even where the two corners differ.
  if (shown == nullptr && outputs.size() == 1) shown = &outputs.front();
  if (shown == nullptr) {
    report.Scaling = NotChecked(
        "Xwayland: the compositor's scaling cannot be read without its Wayland socket "
        "(WAYLAND_DISPLAY)");
    return;
  }
  // A 3840 wide mode behind a CRTC that covers 1920 X pixels shows each X pixel at a ratio of 2,
  // which Qt's own ratio does not reveal.
  report.Scaling = AnalyseXwaylandScaling(facts.Crtc, *shown, placement.DevicePixelRatio,
                                          WindowScalingEnvironment());
}

}  // namespace

// Each question to the X server waits for its answer before the next is sent. A question that
// fails marks its own findings as not checked and leaves the others to run, so the report comes
// back whole rather than cut short at the first failure.
TDisplayReport CheckDisplay(TImage& image) {
  TDisplayReport report;
  const TNativePlacement placement = image.GetNativePlacement();
  const int magnification = image.GetMagnification();
  // Set first, from what Qt itself knows. It stands on a plain X server and on other platforms;
  // the Wayland and Xwayland checks below overwrite it, so it must not move after them.
  report.Scaling =
      AnalyseScaling(placement.DevicePixelRatio, WindowScalingEnvironment(), magnification);
  report.LogicalDpi = ScreenPixelsPerInch();
  // The prefix also takes in platform names such as wayland-egl.
  if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
    CheckWayland(placement, magnification, report);
    return report;
  }

  const auto* x11 =
      qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // Qt's own connection: its requests, the first paint among them, reach the
  // server before ours.
  xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
  // Scaling keeps the finding made above, since it needs no X connection.
  if (connection == nullptr || placement.Window == 0) {
    const TDisplayFinding none = NotChecked("not an X display");
    report.Depth = report.Readback = report.GammaRamps = report.OutputRange = none;
    return report;
  }

  // One reply serves three uses: the visual for the depth, the map state to see whether the window
  // can be read, and the colour map for the levels.
  Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, placement.Window), Errors()));
  VisualFacts facts;
  if (!attributes || !FindVisual(xcb_get_setup(connection), attributes->visual, facts)) {
    report.Depth = report.Readback = NotChecked("the window's visual cannot be read");
  } else {
    report.Depth = AnalyseDepth(facts.Description);
    const auto* card = dynamic_cast<const TBitmap*>(image.Picture().GetGraphic());
    // The order matters: the card must be a bitmap with something in it before its size is used,
    // and the window must be viewable because the server refuses to read an image from one that is
    // not.
    if (card == nullptr || card->GetEmpty())
      report.Readback = NotChecked("the window shows no card");
    else if (attributes->map_state != XCB_MAP_STATE_VIEWABLE)
      report.Readback = NotChecked("the window is not on the screen");
    else
      report.Readback =
          CheckReadback(connection, placement, *card, magnification, facts, attributes->colormap);
  }

  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection, xcb_get_geometry(connection, placement.Window), Errors()));
  if (geometry) {
    // Finds the screen by its root window. A height of 0 millimetres would divide by zero, so
    // PhysicalDpi then stays 0 for unknown. With 1080 pixels on 286 mm it is 1080 * 25.4 / 286,
    // about 95.9.
    for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem;
         xcb_screen_next(&screen))
      if (screen.data->root == geometry->root && screen.data->height_in_millimeters > 0)
        report.PhysicalDpi =
            screen.data->height_in_pixels * 25.4 / screen.data->height_in_millimeters;
    Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, placement.Window, geometry->root, 0, 0),
        Errors()));
    ScreenFacts screen;
    // If the window's place cannot be read, 0, 0 stands in for it, and the ramps and outputs are
    // still checked.
    CheckRandr(connection, geometry->root, origin ? origin->dst_x : 0, origin ? origin->dst_y : 0,
               report, screen);
    if (screen.Xwayland) {
      // Added only to a readback that ran; one that did not already gives its reason in its place.
      if (report.Readback.Checked)
        report.Readback.Summary += "; Xwayland: the readback sees the window before the compositor";
      CheckXwaylandScaling(screen, placement, report);
    }
  } else {
    // Depth, readback and scaling have their findings by now; these two need the root window that
    // the geometry would have named.
    report.GammaRamps = report.OutputRange = NotChecked("the window's screen cannot be read");
  }
  return report;
}

}  // namespace nivellum
