#include "app/TestCard.h"

#include <cstdint>

#include "platform/SysUtils.h"

namespace nivellum {

namespace {

constexpr TColor Grey(int level) {
  return static_cast<TColor>(level) * 0x010101u;
}

// Label i of a column pair: 0 to 15 in the outer column, 16 to 31 in the inner
// one, each column filled from the second row down.
int RowTop(int i, int pitch) {
  return (i <= 15 ? i + 1 : i - 15) * pitch;
}

void DrawLabel(TCanvas& canvas, int level, int centre, int top) {
  canvas.Brush().Color = Grey(level);
  const std::string text = TestCardLabel(level);
  canvas.TextOut(centre - canvas.TextWidth(text) / 2, top, text);
}

}  // namespace

std::string TestCardLabel(int level) {
  return Format("  %3.0d  ", level);
}

void DrawTestCard(TBitmap& bitmap) {
  TCanvas& canvas = bitmap.Canvas();
  // 64-bit, so that the products below cannot overflow for wide bitmaps.
  const int64_t width = bitmap.GetWidth();
  const int64_t height = bitmap.GetHeight();
  const int pitch = static_cast<int>(height / 18);
  const auto at = [width](int64_t eighths) { return static_cast<int>(width * eighths / 8); };

  canvas.Font().Style = canvas.Font().Style | fsBold;
  canvas.Font().SetSize(10);
  canvas.Brush().Style = TBrushStyle::bsSolid;

  canvas.Brush().Color = clBlack;
  canvas.FillRect({0, 0, static_cast<int32_t>(width / 2), static_cast<int32_t>(height)});
  canvas.Brush().Color = clWhite;
  canvas.FillRect({static_cast<int32_t>(width / 2), 0, static_cast<int32_t>(width),
                   static_cast<int32_t>(height)});

  canvas.Font().Color = clBlack;
  for (int i = 0; i <= 31; ++i) DrawLabel(canvas, i, i <= 15 ? at(1) : at(3), RowTop(i, pitch));

  canvas.Font().Color = clWhite;
  for (int i = 0; i <= 31; ++i)
    DrawLabel(canvas, 255 - i, i <= 15 ? at(7) : at(5), RowTop(i, pitch));
}

}  // namespace nivellum
