#pragma once

// A Wayland surface of the program's own for a picture that must reach the
// screen in device pixels, placed over the toolkit's control.
//
// Qt 6.4 knows only whole-number scales: at a desktop scale of 1.5 it draws
// at 2 and the compositor shrinks the window by 0.75 with smoothing. Where
// the compositor announces a fractional scale per surface, a subsurface with
// a buffer in device pixels and a viewport in logical pixels is shown 1:1.
// Qt keeps every widget; only the picture goes through this surface.

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QSize>
#include <functional>
#include <memory>

class QWidget;

namespace nivellum {

// Where the subsurface lies and how big it is, for a picture at
// pictureDevice (device pixels of the client area, laid out at the scale) and
// a scale in the protocol's 120ths: its corner in whole logical pixels of the
// client area, the picture's place in its buffer, its viewport's logical size
// (a whole number of device pixels) and its buffer's size in device pixels.
struct TCardSurfaceGeometry {
  int Left = 0, Top = 0;
  QPoint Offset;
  QSize LogicalSize;
  QSize BufferSize;
};
TCardSurfaceGeometry CardSurfaceGeometry(QPoint pictureDevice, QSize picture, int scale120);

class TWaylandCardSurface {
 public:
  // The surface over control, or null where the session is not Wayland, the
  // window has no surface yet, or the compositor offers no fractional scale
  // or viewport: then the control draws the picture itself, as before.
  // changed runs from the event loop whenever the compositor names another
  // scale for the surface, or has shown its latest picture.
  static std::unique_ptr<TWaylandCardSurface> Attach(QWidget& control,
                                                     std::function<void()> changed);

  // Whether Attach would try at all: a Wayland session of Qt's.
  static bool Possible();

  ~TWaylandCardSurface();
  TWaylandCardSurface(const TWaylandCardSurface&) = delete;
  TWaylandCardSurface& operator=(const TWaylandCardSurface&) = delete;

  // The compositor's scale for the surface (1.5 for 180/120); 0 until it has
  // named one.
  double Scale() const;

  // Whether the window's surface is still the one the subsurface hangs on.
  bool AttachedTo(const QWidget& control) const;

  // Shows picture (in device pixels) with its top-left corner at
  // pictureDevice, a point in device pixels of the window's client area,
  // whose corner lies at clientOrigin in the window surface's logical
  // pixels, on background. Drawn again only when something changed.
  void Show(const QImage& picture, QPoint pictureDevice, QPoint clientOrigin, QColor background);

  // Whether the last picture, at the current scale, has reached the screen
  // (the compositor's frame callback for it came).
  bool Presented() const;

  // Whether the card's way to the screen is still being settled: the
  // compositor has not yet answered whether it names a scale, or has named
  // one and the picture at it has not yet been presented.
  bool Settling() const;

  struct TState;

 private:
  explicit TWaylandCardSurface(std::unique_ptr<TState> state);
  void Redraw();
  std::unique_ptr<TState> FState;
};

}  // namespace nivellum
