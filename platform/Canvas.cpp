/*
 * Paints on a bitmap by turning a colour into the bitmap's own pixel layout and then storing that
 * value wherever it is needed. FillRect, TextOut and SetPixel share one path: Pack works out the
 * value, ScanLine yields the row, Store writes the pixel, and the target's Changed is called once
 * the pixels are in place. Store checks no bounds, so its callers clip to the target's width and
 * height first.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/Graphics.h"
#include "platform/TextRender.h"

namespace nivellum {

namespace {

// A colour in the bitmap's own pixel layout, ready to store.
struct PackedPixel {
  int Bits = 0;
  // A palette index up to 8 bits, a 16-bit word at 16, otherwise red, green and blue with blue in
  // the low byte.
  uint32_t Value = 0;
};

PackedPixel Pack(const TBitmap& bitmap, TColor color) {
  const TPixelFormat format = bitmap.GetPixelFormat();
  const uint32_t r = GetRValue(color);
  const uint32_t g = GetGValue(color);
  const uint32_t b = GetBValue(color);
  PackedPixel pixel;
  pixel.Bits = BitsPerPixel(format);
  switch (pixel.Bits) {
    case 1:
    case 4:
    case 8: {
      // Nearest palette entry, no dithering.
      PALETTEENTRY entries[256];
      const uint32_t count = GetPaletteEntries(bitmap.GetPalette(), 0, 256, entries);
      if (count > 0) {
        pixel.Value = NearestPaletteIndex(entries, count, color);
      } else {
        // With no palette entries the mean of the channels picks the highest or the lowest index:
        // (200, 100, 90) averages 130, which gives 15 at 4 bits.
        pixel.Value = (r + g + b) / 3 >= 128 ? (1u << pixel.Bits) - 1 : 0;
      }
      break;
    }
    case 16:
      // Low bits are cut, not rounded. Red 255, green 128, blue 0 becomes 0x7E00 in pf15bit and
      // 0xFC00 in pf16bit, where green keeps six bits.
      pixel.Value = format == TPixelFormat::pf15bit ? ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)
                                                    : ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
      break;
    default:
      pixel.Value = b | (g << 8) | (r << 16);
      break;
  }
  return pixel;
}

// x must lie inside the row. Below 8 bits a byte holds several pixels, so the neighbours' bits are
// read and put back.
void Store(uint8_t* row, int x, const PackedPixel& pixel) {
  switch (pixel.Bits) {
    case 1: {
      // The leftmost pixel is the top bit: x = 10 is bit 5 of byte 1.
      const int shift = 7 - (x & 7);
      uint8_t& byte = row[x >> 3];
      byte = static_cast<uint8_t>((byte & ~(1 << shift)) | ((pixel.Value & 1) << shift));
      break;
    }
    case 4: {
      const int shift = (x & 1) != 0 ? 0 : 4;
      uint8_t& byte = row[x >> 1];
      byte = static_cast<uint8_t>((byte & ~(0xF << shift)) | ((pixel.Value & 0xF) << shift));
      break;
    }
    case 8:
      row[x] = static_cast<uint8_t>(pixel.Value);
      break;
    case 16:
      row[2 * x] = static_cast<uint8_t>(pixel.Value);
      row[2 * x + 1] = static_cast<uint8_t>(pixel.Value >> 8);
      break;
    case 24:
      row[3 * x] = static_cast<uint8_t>(pixel.Value);
      row[3 * x + 1] = static_cast<uint8_t>(pixel.Value >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(pixel.Value >> 16);
      break;
    case 32:
      row[4 * x] = static_cast<uint8_t>(pixel.Value);
      row[4 * x + 1] = static_cast<uint8_t>(pixel.Value >> 8);
      row[4 * x + 2] = static_cast<uint8_t>(pixel.Value >> 16);
      row[4 * x + 3] = 0;
      break;
    default:
      break;
  }
}

}  // namespace

// Right and bottom are exclusive: Left -5 and Right 10 fill columns 0 to 9. A rectangle wholly
// outside returns before Changed is called.
void TCanvas::FillRect(const TRect& rect) {
  if (FBrush.Style == TBrushStyle::bsClear) return;
  const int left = std::max(rect.Left, 0);
  const int top = std::max(rect.Top, 0);
  const int right = std::min(rect.Right, FTarget.GetWidth());
  const int bottom = std::min(rect.Bottom, FTarget.GetHeight());
  if (left >= right || top >= bottom) return;
  const PackedPixel pixel = Pack(FTarget, FBrush.Color);
  for (int y = top; y < bottom; ++y) {
    uint8_t* row = FTarget.ScanLine(y);
    if (pixel.Bits == 8) {
      std::memset(row + left, static_cast<int>(pixel.Value), static_cast<size_t>(right - left));
    } else {
      for (int x = left; x < right; ++x) Store(row, x, pixel);
    }
  }
  FTarget.Changed();
}

void TCanvas::TextOut(int x, int y, const std::string& text) {
  // The background goes first, since filling the cell later would cover the glyphs. Any other
  // brush style leaves the old pixels showing between the strokes.
  if (FBrush.Style == TBrushStyle::bsSolid) {
    const int width = textrender::TextWidth(FFont, text);
    const int height = textrender::Metrics(FFont).CellHeight();
    // Sums in 64 bits: a cell near INT_MAX must clip, not wrap.
    const auto clampAdd = [](int a, int b) {
      return static_cast<int>(std::clamp<int64_t>(int64_t{a} + b, INT32_MIN, INT32_MAX));
    };
    const TRect cell{x, y, clampAdd(x, width), clampAdd(y, height)};
    FillRect(cell);
  }
  const int w = FTarget.GetWidth();
  const int h = FTarget.GetHeight();
  const PackedPixel ink = Pack(FTarget, FFont.Color);
  // Remembers the last row so that ScanLine is called only when the row changes; -1 matches no row
  // that passes the clipping below.
  int lastRow = -1;
  uint8_t* row = nullptr;
  textrender::RenderText(FFont, text, [&](int dx, int dy) {
    const int64_t px = int64_t{x} + dx;
    const int64_t py = int64_t{y} + dy;
    if (px < 0 || py < 0 || px >= w || py >= h) return;
    if (py != lastRow) {
      row = FTarget.ScanLine(static_cast<int>(py));
      lastRow = static_cast<int>(py);
    }
    Store(row, static_cast<int>(px), ink);
  });
  FTarget.Changed();
}

int TCanvas::TextWidth(const std::string& text) {
  return textrender::TextWidth(FFont, text);
}

// The height depends on the font alone, so an empty string is as tall as any other.
int TCanvas::TextHeight(const std::string&) {
  return textrender::Metrics(FFont).CellHeight();
}

void TCanvas::Draw(int x, int y, TGraphic& graphic) {
  graphic.Draw(*this, TRect{x, y, x + graphic.GetWidth(), y + graphic.GetHeight()});
}

TColor TCanvas::GetPixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= FTarget.GetWidth() || y >= FTarget.GetHeight()) return 0xFFFFFFFF;
  return FTarget.GetPixelColor(x, y);
}

void TCanvas::SetPixel(int x, int y, TColor color) {
  if (x < 0 || y < 0 || x >= FTarget.GetWidth() || y >= FTarget.GetHeight()) return;
  // The colour is packed again on each call, palette search included; FillRect does that once for
  // a whole area.
  Store(FTarget.ScanLine(y), x, Pack(FTarget, color));
  FTarget.Changed();
}

}  // namespace nivellum
