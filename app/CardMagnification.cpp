#include "app/CardMagnification.h"

#include <cmath>
#include <cstdint>

namespace nivellum {

namespace {

// Half-open ranges that meet at an edge or a corner still touch: two cells
// side by side would read as one strip.
bool Touch(const TCardCell& a, const TCardCell& b) {
  return a.Left <= b.Right && b.Left <= a.Right && a.Top <= b.Bottom && b.Top <= a.Bottom;
}

}  // namespace

std::array<TCardLabelPlace, 64> CardLabelPlaces(int width, int height) {
  // 64-bit, so that the products cannot overflow for wide cards.
  const auto at = [width](int64_t eighths) { return static_cast<int>(width * eighths / 8); };
  const int pitch = height / 18;
  // Label i of a column pair: 0 to 15 in the outer column, 16 to 31 in the
  // inner one, each column filled from the second row down.
  const auto top = [pitch](int i) { return (i <= 15 ? i + 1 : i - 15) * pitch; };
  std::array<TCardLabelPlace, 64> places{};
  for (int i = 0; i <= 31; ++i) {
    places[static_cast<size_t>(i)] = {i, i <= 15 ? at(1) : at(3), top(i)};
    places[static_cast<size_t>(32 + i)] = {255 - i, i <= 15 ? at(7) : at(5), top(i)};
  }
  return places;
}

TCardCell CardLabelCell(const TCardLabelPlace& place, const TCardLabelMetrics& metrics) {
  const int width = metrics.LabelWidth(place.Level);
  const int left = place.Centre - width / 2;
  return {left, place.Top, left + width, place.Top + metrics.CellHeight};
}

bool CardGeometrySound(const TCardLabelMetrics& metrics, int width, int height) {
  if (metrics.CellHeight <= 0 || !metrics.LabelWidth) return false;
  const auto places = CardLabelPlaces(width, height);
  std::array<TCardCell, 64> cells{};
  for (size_t i = 0; i < places.size(); ++i) {
    const TCardCell cell = CardLabelCell(places[i], metrics);
    const bool dark = places[i].Level <= 31;
    const int halfLeft = dark ? 0 : width / 2;
    const int halfRight = dark ? width / 2 : width;
    if (cell.Right <= cell.Left || cell.Left < halfLeft || cell.Right > halfRight || cell.Top < 0 ||
        cell.Bottom > height)
      return false;
    cells[i] = cell;
  }
  for (size_t i = 0; i < cells.size(); ++i)
    for (size_t j = i + 1; j < cells.size(); ++j)
      if (Touch(cells[i], cells[j])) return false;
  return true;
}

TCardMagnification ChooseCardMagnification(double screenDpi, const TCardLabelMeasure& measure) {
  const int screen = static_cast<int>(std::floor(screenDpi + 0.5));
  if (screen <= 0 || !measure) return {1, screen > 0 ? screen : 96};
  for (int k = 1; k <= kMaxCardMagnification; ++k) {
    const int dpi = static_cast<int>(std::floor(screenDpi / k + 0.5));
    if (dpi <= 0) break;
    if (CardGeometrySound(measure(dpi))) return {k, dpi};
  }
  return {1, screen};
}

std::string DescribeCardMagnification(const TCardMagnification& magnification) {
  return "x" + std::to_string(magnification.Factor) + " at " +
         std::to_string(magnification.DrawingDpi) + " DPI";
}

}  // namespace nivellum
