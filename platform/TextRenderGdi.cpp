// The text engine on Windows: GDI, without antialiasing, into a memory bitmap
// whose pixels are read back as ink.

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/TextRender.h"
#include "platform/Win32Text.h"

// After the platform's headers: its colour helpers share names with macros of
// this one.
#include <windows.h>

namespace nivellum::textrender {

namespace {

// "MS Shell Dlg 2" is a name the system maps to a real face; the map lives in
// the registry, and GDI alone would not apply it to a face name it is given.
std::wstring SubstituteFor(const std::wstring& name) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return name;
  }
  wchar_t value[LF_FACESIZE] = {};
  DWORD size = sizeof value - sizeof(wchar_t);
  DWORD type = 0;
  const LSTATUS status =
      RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ || value[0] == L'\0') return name;
  return value;
}

std::wstring FaceNameFor(const TFont& font) {
  // The platform's default face names the dialog font.
  if (_stricmp(font.Name.c_str(), "MS Sans Serif") == 0) return SubstituteFor(L"MS Shell Dlg 2");
  return SubstituteFor(win32::Widen(font.Name));
}

// A memory DC with the font selected; everything released on every exit.
class FontDC {
 public:
  explicit FontDC(const TFont& font) {
    LOGFONTW logFont{};
    logFont.lfHeight = font.GetHeight();
    logFont.lfWeight = (font.Style & fsBold) != 0 ? FW_BOLD : FW_NORMAL;
    logFont.lfItalic = (font.Style & fsItalic) != 0;
    logFont.lfUnderline = (font.Style & fsUnderline) != 0;
    logFont.lfStrikeOut = (font.Style & fsStrikeOut) != 0;
    logFont.lfCharSet = DEFAULT_CHARSET;
    logFont.lfOutPrecision = OUT_DEFAULT_PRECIS;
    logFont.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    logFont.lfQuality = NONANTIALIASED_QUALITY;
    logFont.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    const std::wstring face = FaceNameFor(font);
    wcsncpy(logFont.lfFaceName, face.c_str(), LF_FACESIZE - 1);
    FDC = CreateCompatibleDC(nullptr);
    FFont = CreateFontIndirectW(&logFont);
    if (FDC == nullptr || FFont == nullptr) {
      Release();
      throw Exception("Cannot load font \"" + font.Name + "\"");
    }
    FOldFont = SelectObject(FDC, FFont);
  }
  ~FontDC() { Release(); }
  FontDC(const FontDC&) = delete;
  FontDC& operator=(const FontDC&) = delete;

  HDC DC() const { return FDC; }

 private:
  void Release() {
    if (FDC != nullptr && FOldFont != nullptr) SelectObject(FDC, FOldFont);
    if (FFont != nullptr) ::DeleteObject(FFont);
    if (FDC != nullptr) DeleteDC(FDC);
    FDC = nullptr;
    FFont = nullptr;
    FOldFont = nullptr;
  }

  HDC FDC = nullptr;
  HFONT FFont = nullptr;
  HGDIOBJ FOldFont = nullptr;
};

std::mutex& EngineMutex() {
  static std::mutex mutex;
  return mutex;
}

TTextMetrics MetricsOf(HDC dc) {
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  return {static_cast<int>(metrics.tmAscent), static_cast<int>(metrics.tmDescent)};
}

int WidthOf(HDC dc, const std::wstring& text) {
  SIZE size{};
  if (text.empty() ||
      !GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size)) {
    return 0;
  }
  return static_cast<int>(size.cx);
}

}  // namespace

std::string ResolvedFontFile(const TFont& font) {
  std::lock_guard lock(EngineMutex());
  FontDC dc(font);
  wchar_t face[LF_FACESIZE] = {};
  GetTextFaceW(dc.DC(), LF_FACESIZE, face);
  return win32::Narrow(face);
}

TTextMetrics Metrics(const TFont& font) {
  std::lock_guard lock(EngineMutex());
  FontDC dc(font);
  return MetricsOf(dc.DC());
}

int TextWidth(const TFont& font, const std::string& text) {
  std::lock_guard lock(EngineMutex());
  FontDC dc(font);
  return WidthOf(dc.DC(), win32::Widen(text));
}

void RenderText(const TFont& font, const std::string& text,
                const std::function<void(int dx, int dy)>& plot) {
  std::vector<std::pair<int, int>> ink;
  {
    std::lock_guard lock(EngineMutex());
    FontDC dc(font);
    const std::wstring wide = win32::Widen(text);
    if (wide.empty()) return;
    const TTextMetrics metrics = MetricsOf(dc.DC());
    // Overhangs of italic or bold glyphs may reach past the cell: a margin of
    // one cell height on every side catches them.
    const int margin = std::max(metrics.CellHeight(), 1);
    const int width = WidthOf(dc.DC(), wide) + 2 * margin;
    const int height = metrics.CellHeight() + 2 * margin;

    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc.DC(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
      if (bitmap != nullptr) ::DeleteObject(bitmap);
      throw EOutOfMemory();
    }
    const HGDIOBJ oldBitmap = SelectObject(dc.DC(), bitmap);
    std::memset(bits, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    SetTextColor(dc.DC(), RGB(255, 255, 255));
    SetBkColor(dc.DC(), RGB(0, 0, 0));
    SetBkMode(dc.DC(), OPAQUE);
    SetTextAlign(dc.DC(), TA_LEFT | TA_TOP | TA_NOUPDATECP);
    ExtTextOutW(dc.DC(), margin, margin, 0, nullptr, wide.c_str(), static_cast<UINT>(wide.size()),
                nullptr);
    GdiFlush();
    const auto* pixels = static_cast<const uint32_t*>(bits);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        if ((pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] &
             0xFFFFFF) != 0) {
          ink.emplace_back(x - margin, y - margin);
        }
      }
    }
    SelectObject(dc.DC(), oldBitmap);
    ::DeleteObject(bitmap);
  }
  for (const auto& [dx, dy] : ink) plot(dx, dy);
}

}  // namespace nivellum::textrender
