// The card's own Wayland surface: where it lies and how big it is, worked
// out by hand from the fractional-scale protocol's units (120ths).

#include <gtest/gtest.h>

#include "platform/forms/WaylandCardSurface.h"

namespace nivellum {
namespace {

struct GeometryCase {
  const char* Name;
  QPoint PictureDevice;
  QSize Picture;
  int Scale120;
  int Left, Top;
  QPoint Offset;
  QSize LogicalSize, BufferSize;
};

class CardSurfaceGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// The viewport's logical size times the scale is the buffer's size exactly,
// and the picture has at least a pixel of background on every side.
TEST_P(CardSurfaceGeometryTest, WholeDevicePixelsWithAMarginAroundThePicture) {
  const GeometryCase& c = GetParam();
  const TCardSurfaceGeometry g = CardSurfaceGeometry(c.PictureDevice, c.Picture, c.Scale120);
  EXPECT_EQ(g.Left, c.Left);
  EXPECT_EQ(g.Top, c.Top);
  EXPECT_EQ(g.Offset, c.Offset);
  EXPECT_EQ(g.LogicalSize, c.LogicalSize);
  EXPECT_EQ(g.BufferSize, c.BufferSize);
  EXPECT_EQ(g.LogicalSize.width() * c.Scale120 % 120, 0);
  EXPECT_EQ(g.LogicalSize.height() * c.Scale120 % 120, 0);
  EXPECT_GE(g.Offset.x(), 1);
  EXPECT_GE(g.Offset.y(), 1);
  EXPECT_GE(g.BufferSize.width() - g.Offset.x() - c.Picture.width(), 1);
  EXPECT_GE(g.BufferSize.height() - g.Offset.y() - c.Picture.height(), 1);
}

// The card at 16, 16: 15 device pixels are 10 logical at 1.5 (step 2, since
// 2 logical pixels are 3 device pixels), 12 at 1.25 (step 4), 8 and a bit at
// 1.75 (8 logical are 14 device pixels, so the card is 2 inside).
INSTANTIATE_TEST_SUITE_P(
    Scales, CardSurfaceGeometryTest,
    ::testing::Values(
        GeometryCase{"Scale1", {16, 16}, {400, 450}, 120, 15, 15, {1, 1}, {402, 452}, {402, 452}},
        GeometryCase{"Scale125", {16, 16}, {400, 450}, 150, 12, 12, {1, 1}, {324, 364}, {405, 455}},
        GeometryCase{"Scale15", {16, 16}, {400, 450}, 180, 10, 10, {1, 1}, {268, 302}, {402, 453}},
        GeometryCase{"Scale175", {16, 16}, {400, 450}, 210, 8, 8, {2, 2}, {232, 260}, {406, 455}},
        GeometryCase{"Scale2", {16, 16}, {400, 450}, 240, 7, 7, {2, 2}, {202, 227}, {404, 454}},
        // Magnified by 2 at 32, 32.
        GeometryCase{
            "Magnified15", {32, 32}, {800, 900}, 180, 20, 20, {2, 2}, {536, 602}, {804, 903}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace nivellum
