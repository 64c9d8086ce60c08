#pragma once

// How large the card is drawn and how much it is magnified on a screen of a
// given DPI. The card's layout is fixed in pixels (400 x 450, rows 25 apart,
// columns 100 apart) while its label font follows the DPI, so on a dense
// screen the label cells would grow into each other, across the seam between
// the halves and over the labels drawn before them. There the card is drawn
// at DPI / k and each of its pixels shown as a k x k block of its own level.
// Plain functions of values: the program and the page decide alike.

#include <array>
#include <functional>
#include <string>

namespace nivellum {

// A label's place as the card's layout gives it: the level, the column centre
// its text is centred on, and the top of its cell. In drawing order: the 32
// dark labels, then the 32 light ones.
struct TCardLabelPlace {
  int Level = 0;
  int Centre = 0;
  int Top = 0;
};
std::array<TCardLabelPlace, 64> CardLabelPlaces(int width, int height);

// The label font at one DPI as the text engine measures it: the cell height
// (ascent plus descent) and the width of each level's label text.
struct TCardLabelMetrics {
  int CellHeight = 0;
  std::function<int(int level)> LabelWidth;
};

// A label's opaque cell: left and top inclusive, right and bottom exclusive.
struct TCardCell {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
};
// Centred by its own width, the half taken by integer division.
TCardCell CardLabelCell(const TCardLabelPlace& place, const TCardLabelMetrics& metrics);

// The card's geometry holds: every cell lies inside the card and in its own
// half, and no cell touches another (not even edge to edge or corner to
// corner), so no label is drawn over another and every glyph is whole.
bool CardGeometrySound(const TCardLabelMetrics& metrics, int width = 400, int height = 450);

// What a screen of some DPI gets: the card drawn with its labels at DrawingDpi
// and shown with each card pixel as Factor x Factor screen pixels.
struct TCardMagnification {
  int Factor = 1;
  int DrawingDpi = 96;
  bool operator==(const TCardMagnification&) const = default;
};

// For test failures: "x2 at 96 DPI".
std::string DescribeCardMagnification(const TCardMagnification& magnification);

// The largest factor tried; beyond it the screen is not one the card's
// layout can be made for.
inline constexpr int kMaxCardMagnification = 16;

// The smallest whole k for which the card drawn at screenDpi / k (to the
// nearest whole DPI, halves up) keeps its geometry sound, by the metrics the
// text engine gives at that DPI. Where no k up to the largest does, the card
// is drawn at the screen's DPI unmagnified, as it would be without this rule.
using TCardLabelMeasure = std::function<TCardLabelMetrics(int dpi)>;
TCardMagnification ChooseCardMagnification(double screenDpi, const TCardLabelMeasure& measure);

}  // namespace nivellum
