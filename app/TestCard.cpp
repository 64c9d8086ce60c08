#include "app/TestCard.h"

#include <array>
#include <cstdint>
#include <memory>

#include "platform/SysUtils.h"

namespace nivellum {

namespace {

constexpr TColor Grey(int level) {
  return static_cast<TColor>(level) * 0x010101u;
}

void DrawLabel(TCanvas& canvas, const TCardLabelPlace& place) {
  canvas.Brush().Color = Grey(place.Level);
  const std::string text = TestCardLabel(place.Level);
  canvas.TextOut(place.Centre - canvas.TextWidth(text) / 2, place.Top, text);
}

void SetLabelFont(TFont& font) {
  font.Style = font.Style | fsBold;
  font.SetSize(10);
}

}  // namespace

std::string TestCardLabel(int level) {
  return Format("  %3.0d  ", level);
}

void DrawTestCard(TBitmap& bitmap) {
  TCanvas& canvas = bitmap.Canvas();
  const int64_t width = bitmap.GetWidth();
  const int64_t height = bitmap.GetHeight();
  SetLabelFont(canvas.Font());
  canvas.Brush().Style = TBrushStyle::bsSolid;

  canvas.Brush().Color = clBlack;
  canvas.FillRect({0, 0, static_cast<int32_t>(width / 2), static_cast<int32_t>(height)});
  canvas.Brush().Color = clWhite;
  canvas.FillRect({static_cast<int32_t>(width / 2), 0, static_cast<int32_t>(width),
                   static_cast<int32_t>(height)});

  for (const TCardLabelPlace& place : CardLabelPlaces(bitmap.GetWidth(), bitmap.GetHeight())) {
    canvas.Font().Color = place.Level <= 31 ? clBlack : clWhite;
    DrawLabel(canvas, place);
  }
}

TCardLabelMetrics MeasureCardLabels(int dpi) {
  TBitmap scratch;
  TCanvas& canvas = scratch.Canvas();
  canvas.Font().PixelsPerInch = dpi;
  SetLabelFont(canvas.Font());
  // Each label by its own width, as it is centred: digits need not be
  // equally wide.
  auto widths = std::make_shared<std::array<int, 256>>();
  for (const TCardLabelPlace& place : CardLabelPlaces(400, 450))
    (*widths)[static_cast<size_t>(place.Level)] = canvas.TextWidth(TestCardLabel(place.Level));
  return {canvas.TextHeight(TestCardLabel(0)),
          [widths](int level) { return (*widths)[static_cast<size_t>(level & 0xFF)]; }};
}

TCardMagnification CardMagnificationFor(double screenDpi) {
  try {
    return ChooseCardMagnification(screenDpi, MeasureCardLabels);
  } catch (...) {
    // A face that cannot be measured cannot be drawn either: the card is
    // left as it would be without magnification, and drawing it raises the
    // error where the show event reports it.
    return ChooseCardMagnification(screenDpi, nullptr);
  }
}

}  // namespace nivellum
