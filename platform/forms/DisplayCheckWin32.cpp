// The display check's readings on Windows: GDI for the depth, the screen's
// pixels over the window and the gamma ramp; the display configuration for
// advanced colour; the DPI awareness in force for scaling. Windows tells no
// program whether the graphics card sends a limited range.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/Graphics.h"
#include "platform/Win32Text.h"
#include "platform/forms/DisplayCheck.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsBackend.h"
#include "platform/forms/FormsWin32.h"

namespace nivellum {

namespace {

// Reads how a window and its monitor show a picture, and returns the findings as one report.
// CheckDisplay drives it: it resolves the window handle, then runs the scaling, depth, readback,
// gamma ramp and advanced colour checks in that order. The first three work from the window, the
// last two from the monitor nearest to it. Each check turns a failed system call into a NotChecked
// finding or a fallback value, so one that fails does not stop the rest; only a missing window or
// unreadable monitor ends the run early. The two device context holders release their handles on
// every return path.
struct WindowDc {
  explicit WindowDc(HWND w) : Window(w), Dc(GetDC(w)) {}
  ~WindowDc() {
    if (Dc != nullptr) ReleaseDC(Window, Dc);
  }
  WindowDc(const WindowDc&) = delete;
  WindowDc& operator=(const WindowDc&) = delete;
  HWND Window;
  HDC Dc;
};

// Owns a context made by CreateDCW, which must be freed with DeleteDC, whereas a context from
// GetDC goes back through ReleaseDC with its window. Dc is null when creation fails, so callers
// test it before use.
struct MonitorDc {
  explicit MonitorDc(const wchar_t* device) : Dc(CreateDCW(device, device, nullptr, nullptr)) {}
  ~MonitorDc() {
    if (Dc != nullptr) DeleteDC(Dc);
  }
  MonitorDc(const MonitorDc&) = delete;
  MonitorDc& operator=(const MonitorDc&) = delete;
  HDC Dc;
};

int Bits(DWORD mask) {
  int bits = 0;
  // Each pass clears the lowest set bit, so the loop runs once per set bit: 0xF800 takes five
  // passes and gives 5, and a zero mask gives 0.
  for (; mask != 0; mask &= mask - 1) ++bits;
  return bits;
}

// The device's bits per pixel and, where the driver tells, its channel masks
// (a 16-bit device is 5-6-5 or 5-5-5).
TVisualDescription DescribeDevice(HDC dc) {
  TVisualDescription visual;
  // Colour bits may be spread over several planes, so the full depth is the product of both
  // values.
  visual.Depth = GetDeviceCaps(dc, BITSPIXEL) * GetDeviceCaps(dc, PLANES);
  if (visual.Depth >= 24) {
    visual.RedBits = visual.GreenBits = visual.BlueBits = 8;
  } else if (visual.Depth == 16 || visual.Depth == 15) {
    // These widths stand when the probe below cannot be made or yields no masks. Depth 16 starts
    // as 5-6-5, depth 15 as 5-5-5.
    visual.RedBits = visual.BlueBits = 5;
    visual.GreenBits = visual.Depth == 16 ? 6 : 5;
    // A bitmap compatible with the device takes on its pixel format, so a single pixel is enough
    // to ask GDI for the channel masks.
    const HBITMAP probe = CreateCompatibleBitmap(dc, 1, 1);
    if (probe != nullptr) {
      // GetDIBits writes the three masks directly behind the header, so the room for them must
      // follow it in memory.
      struct {
        BITMAPINFOHEADER Header;
        DWORD Masks[3];
      } info{};
      // The bit count stays zero from the initialiser, which is what makes the first GetDIBits
      // call report the format instead of converting pixels.
      info.Header.biSize = sizeof(BITMAPINFOHEADER);
      auto* bitmapInfo = reinterpret_cast<BITMAPINFO*>(&info);
      // The first call fills the header, the second the masks.
      if (GetDIBits(dc, probe, 0, 1, nullptr, bitmapInfo, DIB_RGB_COLORS) != 0 &&
          info.Header.biCompression == BI_BITFIELDS &&
          GetDIBits(dc, probe, 0, 1, nullptr, bitmapInfo, DIB_RGB_COLORS) != 0 &&
          info.Masks[0] != 0) {
        // Only the number of set bits matters here, not their position: masks 0xF800, 0x07E0 and
        // 0x001F give 5, 6 and 5.
        visual.RedBits = Bits(info.Masks[0]);
        visual.GreenBits = Bits(info.Masks[1]);
        visual.BlueBits = Bits(info.Masks[2]);
      }
      DeleteObject(probe);
    }
  } else {
    // A palette device: at most this many distinct levels per channel.
    visual.RedBits = visual.GreenBits = visual.BlueBits = visual.Depth / 3;
  }
  return visual;
}

struct Rect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
};

// Works on edges instead of sizes. Rectangles that do not meet get a width or height of 0, never a
// negative one, so callers can test for emptiness by comparing with 0.
Rect Intersect(const Rect& a, const Rect& b) {
  const int left = std::max(a.Left, b.Left);
  const int top = std::max(a.Top, b.Top);
  const int right = std::min(a.Left + a.Width, b.Left + b.Width);
  const int bottom = std::min(a.Top + a.Height, b.Top + b.Height);
  return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// The screen's pixels in area (screen coordinates) as red, green, blue bytes,
// as the desktop is composed: what Windows does between the window and the
// screen shows. Empty when GDI will not give them.
std::vector<uint8_t> ReadScreenPixels(const Rect& area) {
  const WindowDc screen(nullptr);
  if (screen.Dc == nullptr) return {};
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = area.Width;
  info.bmiHeader.biHeight = -area.Height;  // top row first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  const HBITMAP section = CreateDIBSection(screen.Dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (section == nullptr || bits == nullptr) return {};
  std::vector<uint8_t> rgb;
  const HDC memory = CreateCompatibleDC(screen.Dc);
  if (memory != nullptr) {
    const HGDIOBJ previous = SelectObject(memory, section);
    if (BitBlt(memory, 0, 0, area.Width, area.Height, screen.Dc, area.Left, area.Top,
               SRCCOPY | CAPTUREBLT)) {
      GdiFlush();
      const auto* pixel = static_cast<const uint8_t*>(bits);
      const size_t count = static_cast<size_t>(area.Width) * static_cast<size_t>(area.Height);
      rgb.resize(count * 3);
      for (size_t i = 0; i < count; ++i) {
        rgb[3 * i] = pixel[4 * i + 2];
        rgb[3 * i + 1] = pixel[4 * i + 1];
        rgb[3 * i + 2] = pixel[4 * i];
      }
    }
    SelectObject(memory, previous);
    DeleteDC(memory);
  }
  DeleteObject(section);
  return rgb;
}

TDisplayFinding CheckReadback(HWND window, const TNativePlacement& placement, const TBitmap& card,
                              int magnification) {
  const int k = std::max(1, magnification);
  const int64_t cardPixels = int64_t{card.GetWidth()} * card.GetHeight() * k * k;
  RECT client;
  GetClientRect(window, &client);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  // Each card pixel is k x k device pixels from the control's corner; only
  // what lies inside the control, the window and the screen is shown.
  Rect area{placement.Left, placement.Top, card.GetWidth() * k, card.GetHeight() * k};
  area = Intersect(area, {placement.Left, placement.Top, placement.Width, placement.Height});
  area = Intersect(area, {0, 0, client.right, client.bottom});
  area =
      Intersect(area, {GetSystemMetrics(SM_XVIRTUALSCREEN) - origin.x,
                       GetSystemMetrics(SM_YVIRTUALSCREEN) - origin.y,
                       GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)});
  if (area.Width == 0 || area.Height == 0) return AnalyseReadback({}, cardPixels);

  const std::vector<uint8_t> shown =
      ReadScreenPixels({origin.x + area.Left, origin.y + area.Top, area.Width, area.Height});
  if (shown.empty()) return NotChecked("the screen's pixels cannot be read back");
  std::vector<uint8_t> expected;
  expected.reserve(shown.size());
  for (int y = 0; y < area.Height; ++y)
    for (int x = 0; x < area.Width; ++x) {
      // Against the card replicated: a blend between card pixels is found
      // as surely as a wrong level.
      const TColor color = card.GetPixelColor((area.Left - placement.Left + x) / k,
                                              (area.Top - placement.Top + y) / k);
      expected.push_back(GetRValue(color));
      expected.push_back(GetGValue(color));
      expected.push_back(GetBValue(color));
    }
  return AnalyseReadback(CompareLevels(expected, shown), cardPixels, k);
}

TDisplayFinding CheckGammaRamp(HDC monitorDc, const std::string& monitorName) {
  WORD table[3][256];
  if (monitorDc == nullptr || !GetDeviceGammaRamp(monitorDc, table))
    return NotChecked("the display driver gives no gamma ramp");
  TGammaRamp ramp;
  ramp.Crtc = monitorName;
  ramp.Red.assign(table[0], table[0] + 256);
  ramp.Green.assign(table[1], table[1] + 256);
  ramp.Blue.assign(table[2], table[2] + 256);
  // The driver's ramp is the one in force, whatever its shape.
  return AnalyseGammaRamps({ramp}, TRampSource::DisplayDriver);
}

const char* EncodingName(DISPLAYCONFIG_COLOR_ENCODING encoding) {
  switch (encoding) {
    case DISPLAYCONFIG_COLOR_ENCODING_RGB:
      return "RGB";
    case DISPLAYCONFIG_COLOR_ENCODING_YCBCR444:
      return "YCbCr 4:4:4";
    case DISPLAYCONFIG_COLOR_ENCODING_YCBCR422:
      return "YCbCr 4:2:2";
    case DISPLAYCONFIG_COLOR_ENCODING_YCBCR420:
      return "YCbCr 4:2:0";
    case DISPLAYCONFIG_COLOR_ENCODING_INTENSITY:
      return "intensity";
    default:
      return "an unknown encoding";
  }
}

// Advanced colour (HDR, or wide colour gamut) makes Windows map SDR content
// into another signal, so the card's levels do not reach the panel as drawn.
// Windows tells through the display configuration of the monitor's path;
// where it does not, there is nothing to say.
std::optional<TDisplayFinding> CheckAdvancedColour(const wchar_t* monitorDevice,
                                                   const std::string& monitorName) {
  const std::optional<TDisplayFinding> unknown;
  UINT32 pathCount = 0, modeCount = 0;
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount) != ERROR_SUCCESS)
    return unknown;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &pathCount, paths.data(), &modeCount, modes.data(),
                         nullptr) != ERROR_SUCCESS)
    return unknown;
  paths.resize(pathCount);
  for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source{};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS) continue;
    if (std::wcscmp(source.viewGdiDeviceName, monitorDevice) != 0) continue;
    DISPLAYCONFIG_GET_ADVANCED_COLOR_INFO colour{};
    colour.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_ADVANCED_COLOR_INFO;
    colour.header.size = sizeof colour;
    colour.header.adapterId = path.targetInfo.adapterId;
    colour.header.id = path.targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&colour.header) != ERROR_SUCCESS) return unknown;
    TDisplayFinding finding;
    finding.Checked = true;
    const std::string signal =
        FormatText("%s, %u bits per channel", EncodingName(colour.colorEncoding),
                   static_cast<unsigned>(colour.bitsPerColorChannel));
    if (colour.advancedColorEnabled) {
      finding.Problem = true;
      finding.Summary =
          FormatText("%s: advanced colour (HDR) is on (%s)", monitorName.c_str(), signal.c_str());
      finding.Warning = FormatText(
          "advanced colour (HDR) is on for %s: Windows maps the card's levels into another "
          "signal, so patches are not shown at their own levels",
          monitorName.c_str());
    } else {
      finding.Summary =
          FormatText("%s: advanced colour (HDR) is off (%s)", monitorName.c_str(), signal.c_str());
    }
    return finding;
  }
  return unknown;
}

const char* AwarenessName(TDpiAwareness awareness) {
  // The result is worded to follow "the program is" in the scaling summary. Unknown leaves the
  // switch and gets the last text.
  switch (awareness) {
    case TDpiAwareness::Unaware:
      return "DPI unaware";
    case TDpiAwareness::System:
      return "system DPI aware";
    case TDpiAwareness::PerMonitor:
      return "per-monitor DPI aware";
    case TDpiAwareness::PerMonitorV2:
      return "per-monitor DPI aware (v2)";
    case TDpiAwareness::Unknown:
      break;
  }
  return "of unknown DPI awareness";
}

// Windows stretches the bitmap of a window whose awareness does not cover the
// DPI of the monitor it is on.
TDisplayFinding CheckScaling(HWND window) {
  const TDpiState state = DpiStateOf(window);
  if (state.Awareness == TDpiAwareness::Unknown)
    return NotChecked("the window's DPI awareness cannot be read");
  // Stays 0 for both per-monitor modes, which marks a window that Windows does not stretch.
  unsigned drawnAt = 0;  // the DPI the window believes in, when Windows scales it
  if (state.Awareness == TDpiAwareness::Unaware) drawnAt = 96;
  if (state.Awareness == TDpiAwareness::System) drawnAt = state.SystemDpi;
  TDisplayFinding finding;
  finding.Checked = true;
  const std::string facts =
      FormatText("the program is %s, the window at %u DPI", AwarenessName(state.Awareness),
                 state.WindowDpi) +
      (state.MonitorDpi != 0 ? FormatText(" on a monitor of %u DPI", state.MonitorDpi) : "");
  if (drawnAt == 0 || state.MonitorDpi == 0 || state.MonitorDpi == drawnAt) {
    finding.Summary = facts + ", not stretched";
    // A fixed drawing DPI cannot be judged without the monitor's DPI, so the finding goes back to
    // unchecked but keeps the facts gathered so far.
    if (drawnAt != 0 && state.MonitorDpi == 0) {
      finding.Checked = false;
      finding.Summary = facts + ", the monitor's DPI is unknown";
    }
    return finding;
  }
  // A system-aware program drawn at 96 DPI on a 144 DPI monitor gives 1.50; drawn at 144 on a 96
  // DPI monitor it gives 0.67, a shrink that is reported as a problem too.
  const double factor = static_cast<double>(state.MonitorDpi) / drawnAt;
  finding.Problem = true;
  finding.Summary = facts + FormatText(", stretched by %.2f", factor);
  finding.Warning = FormatText(
      "Windows stretches the window by %.2f (%s on a monitor of %u DPI): the card's pixels are "
      "interpolated",
      factor, AwarenessName(state.Awareness), state.MonitorDpi);
  return finding;
}

}  // namespace

TDisplayReport CheckDisplay(TImage& image) {
  TDisplayReport report;
  report.LogicalDpi = ScreenPixelsPerInch();
  const TNativePlacement placement = image.GetNativePlacement();
  // Window handles have 32 significant bits; they widen with their sign.
  const HWND window =
      reinterpret_cast<HWND>(static_cast<intptr_t>(static_cast<int32_t>(placement.Window)));
  if (placement.Window == 0 || !IsWindow(window)) {
    const TDisplayFinding none = NotChecked("the window does not exist");
    report.Depth = report.Readback = report.GammaRamps = report.Scaling = none;
    report.OutputRange = NotAvailable("Windows");
    return report;
  }
  report.Scaling = CheckScaling(window);

  const WindowDc windowDc(window);
  if (windowDc.Dc == nullptr) {
    report.Depth = report.Readback = NotChecked("the window's device context cannot be had");
  } else {
    report.Depth = AnalyseDepth(DescribeDevice(windowDc.Dc));
    const auto* card = dynamic_cast<const TBitmap*>(image.Picture().GetGraphic());
    if (card == nullptr || card->GetEmpty())
      report.Readback = NotChecked("the window shows no card");
    else if (!IsWindowVisible(window) || IsIconic(window))
      report.Readback = NotChecked("the window is not on the screen");
    else
      report.Readback = CheckReadback(window, placement, *card, image.GetMagnification());
  }
  // Display drivers choose the output range (RGB full or limited over HDMI)
  // and no interface of Windows reports it.
  report.OutputRange = NotAvailable("Windows");

  MONITORINFOEXW monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) {
    report.GammaRamps = NotChecked("the window's monitor cannot be read");
    return report;
  }
  const std::string monitorName = win32::Narrow(monitor.szDevice);
  const MonitorDc monitorDc(monitor.szDevice);
  report.GammaRamps = CheckGammaRamp(monitorDc.Dc, monitorName);
  report.AdvancedColour = CheckAdvancedColour(monitor.szDevice, monitorName);
  if (monitorDc.Dc != nullptr) {
    const int millimetres = GetDeviceCaps(monitorDc.Dc, VERTSIZE);
    if (millimetres > 0)
      report.PhysicalDpi = GetDeviceCaps(monitorDc.Dc, VERTRES) * 25.4 / millimetres;
  }
  return report;
}

}  // namespace nivellum
