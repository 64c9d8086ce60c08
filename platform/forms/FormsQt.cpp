// The window layer's Qt 6 Widgets backend, for X11 and Wayland desktops.

#include <errno.h>
#include <fontconfig/fontconfig.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QBackingStore>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QKeySequence>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QPointingDevice>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nivellum/Version.h"
#include "platform/Exceptions.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsBackend.h"
#include "platform/forms/WaylandCardSurface.h"
#include "platform/forms/WaylandOutputs.h"

namespace nivellum {

namespace {

// Owned here rather than in TApplication so that the header stays free of Qt.
// Declared first so that it is destroyed last.
std::unique_ptr<QApplication> gQtApplication;

TApplication gApplication;

QString ToQString(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QColor ResolveColor(TColor color) {
  if ((color & clSystemColor) == clSystemColor) {
    const QPalette palette = QApplication::palette();
    switch (color) {
      case clWindowText:
        return palette.color(QPalette::WindowText);
      case clBtnFace:
      default:
        return palette.color(QPalette::Button);
    }
  }
  return QColor(GetRValue(color), GetGValue(color), GetBValue(color));
}

// The face the system would use for a stored font name. The platform's
// default face stands for whatever "MS Shell Dlg 2" is substituted by, so the
// window and the card's labels resolve it the same way.
QString ResolveFontFamily(const std::string& name) {
  const std::string query = name == "MS Sans Serif" ? "MS Shell Dlg 2" : name;
  QString family = ToQString(query);
  FcPattern* pattern = FcPatternCreate();
  if (pattern == nullptr) return family;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(query.c_str()));
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  if (match != nullptr) {
    FcChar8* matched = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &matched) == FcResultMatch && matched != nullptr)
      family = QString::fromUtf8(reinterpret_cast<const char*>(matched));
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  return family;
}

// The scale of the card's own surface, kept on its window while that
// surface shows the card.
const char* const kOwnSurfaceScale = "nivellumOwnSurfaceScale";
// Set while the card's own surface has not yet shown its latest picture: the
// window's first paint is not over before that.
const char* const kOwnSurfacePending = "nivellumOwnSurfacePending";

// Qt draws a window at the ratio of device pixels to its own units; on
// Wayland that is the output's scale, whatever the program asks for. Sizes
// stored in device pixels are given to Qt divided by it. Where the card has
// a surface of its own at the compositor's fractional scale, the window is
// laid out at that scale instead, so that it has its stored size on screen.
double LayoutRatio(const QWidget& widget) {
  const double own = widget.window()->property(kOwnSurfaceScale).toDouble();
  if (own > 0) return own;
  const double ratio = widget.devicePixelRatioF();
  return ratio > 0 ? ratio : 1.0;
}

// A control's place in Qt's units, which are whole: its edges, each rounded
// to the nearest, so neighbours stay neighbours. Bounds are relative to the
// client area, whose corner is a whole device pixel at any ratio.
QRect ToLayout(const TBounds& bounds, double ratio) {
  if (ratio == 1.0) return {bounds.Left, bounds.Top, bounds.Width, bounds.Height};
  const int left = qRound(bounds.Left / ratio);
  const int top = qRound(bounds.Top / ratio);
  return {left, top, qRound((bounds.Left + bounds.Width) / ratio) - left,
          qRound((bounds.Top + bounds.Height) / ratio) - top};
}

// The smallest rectangle in Qt's units that holds the bounds: a picture
// painted inside it can then start at its own device pixel.
QRect ToCoveringLayout(const TBounds& bounds, double ratio) {
  if (ratio == 1.0) return {bounds.Left, bounds.Top, bounds.Width, bounds.Height};
  const int left = static_cast<int>(std::floor(bounds.Left / ratio));
  const int top = static_cast<int>(std::floor(bounds.Top / ratio));
  return {left, top, static_cast<int>(std::ceil((bounds.Left + bounds.Width) / ratio)) - left,
          static_cast<int>(std::ceil((bounds.Top + bounds.Height) / ratio)) - top};
}

// A window's client size in Qt's units, from its own corner: never smaller
// than the stored size, so every control fits.
QSize ToClientLayout(int width, int height, double ratio) {
  if (ratio == 1.0) return {width, height};
  return {static_cast<int>(std::ceil(width / ratio)), static_cast<int>(std::ceil(height / ratio))};
}

// The device-pixel bounds a control was given, kept on its widget so that the
// layout can be made again for another ratio.
const char* const kDeviceBounds = "nivellumDeviceBounds";

QFont MakeFont(const TFontDescription& description, double ratio = 1.0, int dpi = 96) {
  QFont font(ResolveFontFamily(description.Name));
  // Pixels as stored: the form is not scaled to the screen's DPI.
  const int pixels = description.Height < 0 ? -description.Height
                                            : (description.Height > 0 ? description.Height : 11);
  if (ratio == 1.0)
    font.setPixelSize(pixels);
  else
    // Still that many device pixels: Qt takes only whole pixels in its own
    // units, but any point size, and renders it at the ratio.
    font.setPointSizeF(pixels / ratio * 72.0 / (dpi > 0 ? dpi : 96));
  font.setBold((description.Style & fsBold) != 0);
  font.setItalic((description.Style & fsItalic) != 0);
  font.setUnderline((description.Style & fsUnderline) != 0);
  font.setStrikeOut((description.Style & fsStrikeOut) != 0);
  return font;
}

// The pixels of a bitmap as a QImage, index for index or byte for byte, so
// that nothing is approximated on the way to the screen.
QImage BitmapToQImage(const TBitmap& bitmap) {
  const int width = bitmap.GetWidth();
  const int height = bitmap.GetHeight();
  if (width <= 0 || height <= 0) return {};
  const TPixelFormat format = bitmap.GetPixelFormat();

  if (format == TPixelFormat::pf8bit && bitmap.GetPalette() != nullptr) {
    QImage image(width, height, QImage::Format_Indexed8);
    if (image.isNull()) return {};
    PALETTEENTRY entries[256];
    const uint32_t count = GetPaletteEntries(bitmap.GetPalette(), 0, 256, entries);
    QList<QRgb> table(256, qRgb(0, 0, 0));
    for (uint32_t i = 0; i < count; ++i)
      table[static_cast<qsizetype>(i)] =
          qRgb(entries[i].peRed, entries[i].peGreen, entries[i].peBlue);
    image.setColorTable(table);
    for (int y = 0; y < height; ++y)
      std::memcpy(image.scanLine(y), bitmap.ScanLine(y), static_cast<size_t>(width));
    return image;
  }

  if (format == TPixelFormat::pf24bit) {
    QImage image(width, height, QImage::Format_BGR888);
    if (image.isNull()) return {};
    for (int y = 0; y < height; ++y)
      std::memcpy(image.scanLine(y), bitmap.ScanLine(y), static_cast<size_t>(width) * 3);
    return image;
  }

  QImage image(width, height, QImage::Format_RGB888);
  if (image.isNull()) return {};
  for (int y = 0; y < height; ++y) {
    uchar* row = image.scanLine(y);
    for (int x = 0; x < width; ++x) {
      const TColor color = bitmap.GetPixelColor(x, y);
      row[3 * x] = GetRValue(color);
      row[3 * x + 1] = GetGValue(color);
      row[3 * x + 2] = GetBValue(color);
    }
  }
  return image;
}

// Each pixel as factor x factor pixels of its own value, index or colour.
QImage Replicate(const QImage& image, int factor) {
  if (factor <= 1 || image.isNull()) return image;
  QImage magnified(image.width() * factor, image.height() * factor, image.format());
  if (magnified.isNull()) return {};
  magnified.setColorTable(image.colorTable());
  const size_t pixelBytes = static_cast<size_t>(image.depth() / 8);
  const size_t rowBytes = static_cast<size_t>(magnified.width()) * pixelBytes;
  for (int y = 0; y < image.height(); ++y) {
    uchar* first = magnified.scanLine(y * factor);
    WidenRow(image.constScanLine(y), first, image.width(), pixelBytes, factor);
    for (int copy = 1; copy < factor; ++copy)
      std::memcpy(magnified.scanLine(y * factor + copy), first, rowBytes);
  }
  return magnified;
}

QImage GraphicToQImage(TGraphic& graphic) {
  if (const auto* bitmap = dynamic_cast<const TBitmap*>(&graphic)) return BitmapToQImage(*bitmap);
  // Other formats draw themselves at their own size onto a true-colour bitmap.
  TBitmap canvasBitmap;
  canvasBitmap.SetPixelFormat(TPixelFormat::pf24bit);
  canvasBitmap.SetSize(graphic.GetWidth(), graphic.GetHeight());
  canvasBitmap.Canvas().Draw(0, 0, graphic);
  return BitmapToQImage(canvasBitmap);
}

// The device-pixel bounds a control was given, relative to the client area.
QRect DeviceBounds(const QWidget& widget) {
  return widget.property(kDeviceBounds).toRect();
}

class ImageWidget : public QWidget {
 public:
  ImageWidget(QWidget* parent, TImage& image) : QWidget(parent), FImage(image) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    TGraphic* graphic = FImage.Picture().GetGraphic();
    if (graphic == nullptr || graphic->GetEmpty()) return;
    QImage image;
    try {
      image = Replicate(GraphicToQImage(*graphic), FImage.GetMagnification());
    } catch (...) {
      return;  // a picture that cannot be drawn leaves the control empty
    }
    if (image.isNull()) return;
    if (ShowOnOwnSurface(image)) return;
    // One image pixel per device pixel, even if a scale factor slips through.
    const double ratio = devicePixelRatioF();
    image.setDevicePixelRatio(ratio);
    // The widget covers the control's device pixels from a whole unit of
    // Qt's; the picture starts at the control's own device pixel inside it.
    const QRect bounds = DeviceBounds(*this);
    const QPointF offset = bounds.isValid()
                               ? QPointF(bounds.x() / ratio - x(), bounds.y() / ratio - y())
                               : QPointF(0, 0);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(offset, image);
  }

 private:
  // Where the compositor names a fractional scale, the card goes to a surface
  // of its own in device pixels; until it has named one, and where it cannot,
  // the widget paints the card itself.
  bool ShowOnOwnSurface(const QImage& image) {
    if (!TWaylandCardSurface::Possible()) return false;
    if (!FSurface || !FSurface->AttachedTo(*this)) {
      FSurface = TWaylandCardSurface::Attach(*this, [this] { OwnScaleChanged(); });
      OwnScaleChanged();
    }
    if (!FSurface || FSurface->Scale() <= 0) return false;
    const QRect bounds = DeviceBounds(*this);
    const QPoint corner = mapTo(window(), QPoint(0, 0));
    const double ratio = FSurface->Scale();
    // The control's place in the client area's device pixels.
    const QPoint device(qRound((corner.x() - x()) * ratio) + bounds.x(),
                        qRound((corner.y() - y()) * ratio) + bounds.y());
    const QMargins frame =
        window()->windowHandle() != nullptr ? window()->windowHandle()->frameMargins() : QMargins();
    FSurface->Show(image, device, QPoint(frame.left(), frame.top()),
                   window()->palette().color(QPalette::Window));
    return true;
  }

  // The window is laid out and painted again at the surface's scale, and
  // its first paint ends once the surface has shown the card.
  void OwnScaleChanged() {
    const double scale = FSurface ? FSurface->Scale() : 0.0;
    const bool pending = FSurface && FSurface->Settling();
    if (window()->property(kOwnSurfaceScale).toDouble() != scale ||
        window()->property(kOwnSurfacePending).toBool() != pending) {
      window()->setProperty(kOwnSurfaceScale, scale);
      window()->setProperty(kOwnSurfacePending, pending);
      // The window's paint paints its children too.
      window()->update();
    }
  }

  TImage& FImage;
  std::unique_ptr<TWaylandCardSurface> FSurface;
};

// Pictures are painted at their own device pixels inside a widget that holds
// them; other controls paint themselves and take the nearest whole units.
QRect LayoutOf(const QWidget& widget, const TBounds& bounds, double ratio) {
  if (dynamic_cast<const ImageWidget*>(&widget) != nullptr) return ToCoveringLayout(bounds, ratio);
  return ToLayout(bounds, ratio);
}

// The application title goes where desktops name the program (task bars,
// window lists, icons): the window's icon name, while its caption stays the
// form's. Qt writes only the EWMH name, so the ICCCM one is written here.
void ShowApplicationTitle(QWidget& window, const std::string& title) {
  if (title.empty()) return;
  const QString text = ToQString(title);
  window.setWindowIconText(text);
  const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr) return;
  const bool latin1 = QString::fromLatin1(text.toLatin1()) == text;
  const QByteArray bytes = latin1 ? text.toLatin1() : text.toUtf8();
  xcb_atom_t type = XCB_ATOM_STRING;
  if (!latin1) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(x11->connection(), 0, 11, "UTF8_STRING");
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x11->connection(), cookie, nullptr);
    if (reply == nullptr) return;
    type = reply->atom;
    std::free(reply);
  }
  xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE,
                      static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_ICON_NAME, type, 8,
                      static_cast<uint32_t>(bytes.size()), bytes.constData());
  xcb_flush(x11->connection());
}

}  // namespace

TApplication* const Application = &gApplication;

void RunAfterDelay(int milliseconds, std::function<void()> work) {
  QTimer::singleShot(milliseconds, QCoreApplication::instance(), std::move(work));
}

// ---------------------------------------------------------------------------

class TWidgetHandle {
 public:
  explicit TWidgetHandle(QWidget* widget) : Widget(widget) {}
  ~TWidgetHandle() { delete Widget.data(); }
  TWidgetHandle(const TWidgetHandle&) = delete;
  TWidgetHandle& operator=(const TWidgetHandle&) = delete;
  QPointer<QWidget> Widget;
};

class TFormWindow : public QWidget {
 public:
  TFormWindow(TForm& form, Qt::WindowFlags flags, const TFormDescription& description)
      : QWidget(nullptr, flags), FForm(form), FDescription(description) {}

  // Sizes, places and the font in device pixels at the window's current ratio.
  void Layout() {
    const double ratio = LayoutRatio(*this);
    FLaidOutAt = ratio;
    setFont(MakeFont(FDescription.Font, ratio, logicalDpiY()));
    // The screen's DPI in device pixels, as at start-up; a form whose size
    // follows it takes the size for it.
    const QScreen* shownOn = screen();
    const int dpi =
        shownOn != nullptr ? qRound(shownOn->logicalDotsPerInchY() * ratio) : ScreenPixelsPerInch();
    const bool dpiChanged = FLaidOutDpi != 0 && dpi != FLaidOutDpi;
    FLaidOutDpi = dpi;
    TClientSize size{FDescription.ClientWidth, FDescription.ClientHeight};
    if (FForm.ClientSizeForDpi && dpiChanged) FSized = FForm.ClientSizeForDpi(dpi);
    if (FSized.Width > 0) size = FSized;
    // The size from the window's own corner, the place from the screen's: a
    // rounded position must not change the size.
    const QSize client = ToClientLayout(size.Width, size.Height, ratio);
    if (!FMoved) {
      // The outer position, as stored: the window is not centred.
      move(qRound(FDescription.Left / ratio), qRound(FDescription.Top / ratio));
      FMoved = true;
    }
    if (FDescription.BorderStyle == TBorderStyle::bsSizeable)
      resize(client);
    else
      setFixedSize(client);
    for (QObject* child : children()) {
      auto* widget = qobject_cast<QWidget*>(child);
      if (widget == nullptr) continue;
      const QVariant stored = widget->property(kDeviceBounds);
      if (!stored.isValid()) continue;
      const QRect bounds = stored.toRect();
      widget->setGeometry(
          LayoutOf(*widget, {bounds.x(), bounds.y(), bounds.width(), bounds.height()}, ratio));
    }
    // A buffer painted at the old ratio may be reused for the next frame; all
    // of it is painted again rather than only what moved.
    update();
    // Moved to an output of another scale: what is set in points, and a card
    // magnified for the DPI, is made again for the new one.
    if (dpiChanged) {
      SetScreenPixelsPerInch(dpi);
      RunFormEvent(FForm.OnDpiChange, &FForm);
    }
  }

  double LaidOutAt() const { return FLaidOutAt; }

 protected:
  // Moved to an output of another scale, the window is laid out again.
  bool event(QEvent* event) override {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::ScreenChangeInternal && LayoutRatio(*this) != FLaidOutAt)
      QTimer::singleShot(0, this, [this] { Layout(); });
    return handled;
  }

  // The window manager's close goes the same way as the Close button.
  void closeEvent(QCloseEvent* event) override {
    event->ignore();
    FForm.Close();
  }

  // The children paint in the same pass and the pass ends by sending the
  // pixels to the screen, so a zero timer started here runs after that.
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    // A scale can change without a change of screen (the output's own scale),
    // and the buffers may take the new scale a frame after the window does:
    // then everything is laid out and painted again at the buffers' scale.
    const QPaintDevice* buffer =
        backingStore() != nullptr ? backingStore()->paintDevice() : nullptr;
    const double bufferRatio = buffer != nullptr ? buffer->devicePixelRatioF() : FLaidOutAt;
    if (FPaintedAt == 0) FPaintedAt = bufferRatio;
    if (LayoutRatio(*this) != FLaidOutAt || bufferRatio != FPaintedAt) {
      FPaintedAt = bufferRatio;
      QTimer::singleShot(0, this, [this] { Layout(); });
    }
    if (FPainted) return;
    FPainted = true;
    QTimer::singleShot(0, this, [this] {
      // The card's own surface, set up as the children painted, shows the
      // card later: the first paint is over when it has.
      if (property(kOwnSurfacePending).toBool()) {
        FPainted = false;
        return;
      }
      RunFormEvent(FForm.OnFirstPaint, &FForm);
    });
  }

 private:
  TForm& FForm;
  TFormDescription FDescription;
  double FLaidOutAt = 1.0;
  int FLaidOutDpi = 0;    // the screen's DPI in device pixels at the last layout
  TClientSize FSized;     // the size the form asked for at that DPI, if it did
  double FPaintedAt = 0;  // the buffers' ratio at the last paint
  bool FMoved = false;
  bool FPainted = false;
};

// ---------------------------------------------------------------------------

TControl::TControl(TForm& owner, std::unique_ptr<TWidgetHandle> handle)
    : FOwner(owner), FHandle(std::move(handle)) {}

TControl::~TControl() = default;

TBounds TControl::GetBounds() const {
  const QRect r = FHandle->Widget->property(kDeviceBounds).toRect();
  return {r.x(), r.y(), r.width(), r.height()};
}

TNativePlacement TControl::GetNativePlacement() const {
  const QWidget* widget = FHandle->Widget.data();
  const QWidget* window = widget->window();
  const double ratio = widget->devicePixelRatioF();
  TNativePlacement placement;
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    placement.Window = static_cast<uint32_t>(window->winId());
  // The client area's corner is a whole device pixel, and the control's
  // device bounds are kept from it.
  const QPoint parentOrigin = widget->parentWidget() != nullptr
                                  ? widget->parentWidget()->mapTo(window, QPoint(0, 0))
                                  : QPoint(0, 0);
  const QRect bounds = DeviceBounds(*widget);
  placement.Left = qRound(parentOrigin.x() * ratio) + bounds.x();
  placement.Top = qRound(parentOrigin.y() * ratio) + bounds.y();
  placement.Width = bounds.width();
  placement.Height = bounds.height();
  placement.DevicePixelRatio = ratio;
  placement.OwnSurfaceScale = window->property(kOwnSurfaceScale).toDouble();
  return placement;
}

void TControl::SetBounds(const TBounds& bounds) {
  QWidget& widget = *FHandle->Widget;
  widget.setProperty(kDeviceBounds, QRect(bounds.Left, bounds.Top, bounds.Width, bounds.Height));
  widget.setGeometry(LayoutOf(widget, bounds, LayoutRatio(*widget.window())));
}

TImage::TImage(TForm& owner, const TBounds& bounds, bool autoSize)
    : TControl(owner, std::make_unique<TWidgetHandle>(nullptr)),
      AutoSize(autoSize),
      FPicture(std::make_unique<TPicture>()) {
  FHandle->Widget = new ImageWidget(OwnerWindow(), *this);
  SetBounds(bounds);
  FPicture->OnChange = [this](TObject*) { PictureChanged(); };
}

TImage::~TImage() {
  // The widget paints from the picture: let it go first.
  FHandle.reset();
}

void TImage::PictureChanged() {
  const TGraphic* graphic = FPicture->GetGraphic();
  if (AutoSize && graphic != nullptr && !graphic->GetEmpty()) {
    TBounds bounds = GetBounds();
    bounds.Width = graphic->GetWidth() * FMagnification;
    bounds.Height = graphic->GetHeight() * FMagnification;
    SetBounds(bounds);
  }
  FHandle->Widget->update();
}

TButton::TButton(TForm& owner, const TBounds& bounds, const std::string& caption)
    : TControl(owner, std::make_unique<TWidgetHandle>(nullptr)) {
  auto* button = new QPushButton(ToQString(caption), OwnerWindow());
  // Outside dialogs Qt presses a button on Enter only when it is auto-default.
  button->setAutoDefault(true);
  button->setFocusPolicy(Qt::StrongFocus);
  QObject::connect(button, &QPushButton::clicked, [this] { RunFormEvent(OnClick, this); });
  FHandle->Widget = button;
  SetBounds(bounds);
  // A button added to a window already on screen is shown with it.
  if (OwnerWindow()->isVisible()) button->show();
}

TButton::~TButton() = default;

std::string TButton::GetCaption() const {
  const auto* button = static_cast<const QPushButton*>(FHandle->Widget.data());
  return button->text().toStdString();
}

void TButton::Click() {
  static_cast<QPushButton*>(FHandle->Widget.data())->click();
}

void TButton::SetFocus() {
  FHandle->Widget->setFocus(Qt::OtherFocusReason);
}

// ---------------------------------------------------------------------------

TForm::TForm(const TFormDescription& description) {
  if (!gQtApplication) throw Exception("The application is not initialized");
  Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
  if ((description.BorderIcons & biSystemMenu) != 0)
    flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
  if ((description.BorderIcons & biMinimize) != 0) flags |= Qt::WindowMinimizeButtonHint;
  if ((description.BorderIcons & biMaximize) != 0 &&
      description.BorderStyle == TBorderStyle::bsSizeable)
    flags |= Qt::WindowMaximizeButtonHint;
  if (description.BorderStyle == TBorderStyle::bsNone) flags = Qt::Window | Qt::FramelessWindowHint;

  FWindow = std::make_unique<TFormWindow>(*this, flags, description);
  FWindow->setWindowTitle(ToQString(description.Caption));

  QPalette palette = FWindow->palette();
  palette.setColor(QPalette::Window, ResolveColor(description.Color));
  palette.setColor(QPalette::WindowText, ResolveColor(description.Font.Color));
  FWindow->setPalette(palette);
  FWindow->setAutoFillBackground(true);
  FWindow->Layout();

  // Alt+F4 closes the form even where no window manager provides it.
  auto* altF4 = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_F4), FWindow.get());
  altF4->setContext(Qt::WindowShortcut);
  QObject::connect(altF4, &QShortcut::activated, [this] { Close(); });
}

TForm::~TForm() {
  if (!FTornDown) {
    FControls.clear();
    FWindow.reset();
  }
}

void TForm::Show() {
  RunFormEvent(OnShow, this);
  if (Application->GetMainForm() == this) ShowApplicationTitle(*FWindow, Application->Title);
  // The window now knows its screen, and with it the ratio Qt draws at.
  if (LayoutRatio(*FWindow) != FWindow->LaidOutAt()) FWindow->Layout();
  FWindow->show();
  // Without a window manager nobody else gives the window the keyboard.
  FWindow->activateWindow();
  // Showing makes more of Qt's globals; the teardown must run before they go.
  std::atexit(TApplication::TeardownAtExit);
}

void TForm::Close() {
  if (Application->GetMainForm() == this)
    Application->Terminate();
  else
    FWindow->hide();
}

void TForm::Update() {
  if (FWindow && FWindow->isVisible()) FWindow->repaint();
}

bool TForm::GetVisible() const {
  return FWindow && FWindow->isVisible();
}

std::string TForm::GetCaption() const {
  return FWindow->windowTitle().toStdString();
}

void TForm::Teardown() {
  if (FTornDown) return;
  FTornDown = true;
  FWindow->hide();
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  RunFormEvent(OnDestroy, this);
  FControls.clear();
  FWindow.reset();
}

// ---------------------------------------------------------------------------

TApplication::~TApplication() {
  Teardown();
}

void TApplication::Initialize() {
  if (FInitialized) return;

  // Qt would abort without a display; say so in one line instead. Qt takes
  // Wayland whenever WAYLAND_DISPLAY is set and X11 otherwise, unless
  // QT_QPA_PLATFORM names its choice.
  const char* platformVariable = std::getenv("QT_QPA_PLATFORM");
  const std::string platform = platformVariable != nullptr ? platformVariable : "";
  const bool anyPlatform = platform.empty();
  const bool mayUseWayland = anyPlatform || platform.find("wayland") != std::string::npos;
  const bool mayUseX = anyPlatform || platform.find("xcb") != std::string::npos;
  const char* display = std::getenv("DISPLAY");
  const char* waylandDisplay = std::getenv("WAYLAND_DISPLAY");
  const bool hasDisplay = display != nullptr && *display != '\0';
  const bool hasWaylandDisplay = waylandDisplay != nullptr && *waylandDisplay != '\0';
  const bool wayland =
      mayUseWayland && (hasWaylandDisplay || !mayUseX) && WaylandDisplayAnswers(!mayUseX);
  if (!wayland && (mayUseX || mayUseWayland)) {
    const auto fail = [](const std::string& why) {
      std::fprintf(stderr, "%s: cannot open display%s\n", program_invocation_short_name,
                   why.c_str());
      std::exit(1);
    };
    if (!mayUseX)
      fail(hasWaylandDisplay ? " \"" + std::string(waylandDisplay) + "\""
                             : std::string(": WAYLAND_DISPLAY is not set"));
    if (!hasDisplay)
      fail(hasWaylandDisplay
               ? ": DISPLAY is not set and WAYLAND_DISPLAY \"" + std::string(waylandDisplay) +
                     "\" does not answer"
               : std::string(mayUseWayland ? ": neither WAYLAND_DISPLAY nor DISPLAY is set"
                                           : ": DISPLAY is not set"));
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed) fail(" \"" + std::string(display) + "\"");
  }

  // Positions, sizes and fonts are device pixels; the card is shown 1:1.
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);

  static int argc = 1;
  static char* argv[] = {program_invocation_name, nullptr};
  gQtApplication = std::make_unique<QApplication>(argc, argv);
  // Hiding a window asks for the pointing device, which Qt makes on first use
  // and destroys at exit; made now, it outlives the teardown registered next.
  QPointingDevice::primaryPointingDevice();
  std::atexit(TeardownAtExit);
  // The window's class, which the desktop entry's StartupWMClass names,
  // whatever the executable file is called.
  QCoreApplication::setApplicationName(QStringLiteral("nivellum"));
  QGuiApplication::setDesktopFileName(QStringLiteral("nivellum"));
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setApplicationVersion(QStringLiteral(NIVELLUM_VERSION));
  if (QFile::exists(QStringLiteral(":/MAINICON")))
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/MAINICON")));
  // In device pixels: where Qt draws at a ratio (a Wayland output's scale,
  // QT_SCALE_FACTOR), its logical DPI counts units of that many pixels.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    SetScreenPixelsPerInch(qRound(screen->logicalDotsPerInchY() * screen->devicePixelRatio()));
  FInitialized = true;
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
  TForm* created = form.get();
  FForms.push_back(std::move(form));
  created->DoCreate();
  created->FWindow->winId();
  // As the platform orders it: built, create event, window handle, and only
  // then the first form becomes the main form.
  if (FMainForm == nullptr) {
    FMainForm = created;
    std::atexit(TeardownAtExit);
  }
}

// A program may end without Run, or leave main early. The forms and then Qt
// must go before static destruction starts, because Qt's own globals, made
// while it ran, are destroyed before this unit's statics. Exit handlers run in
// reverse order of registration, so one registered once Qt and the main form
// exist runs before the globals they made are destroyed.
void TApplication::TeardownAtExit() {
  gApplication.Teardown();
}

void TApplication::Run() {
  if (FMainForm != nullptr && !FTerminated) {
    FMainForm->Show();
    if (!FTerminated) QApplication::exec();
  }
  Teardown();
}

void TApplication::Terminate() {
  FTerminated = true;
  if (gQtApplication) QCoreApplication::exit(0);
}

void TApplication::Teardown() {
  for (auto it = FForms.rbegin(); it != FForms.rend(); ++it) (*it)->Teardown();
  FForms.clear();
  FMainForm = nullptr;
  gQtApplication.reset();
}

void TApplication::ShowWarningBox(const std::string& text) {
  if (!gQtApplication) {
    std::fprintf(stderr, "%s", text.c_str());
    return;
  }
  const QString caption = Title.empty() ? QCoreApplication::applicationName() : ToQString(Title);
  // One box at a time, without a loop of its own: the card and its Close
  // button stay usable beside it.
  static QPointer<QMessageBox> shown;
  if (shown) shown->close();
  auto* box = new QMessageBox(QMessageBox::Warning, caption, ToQString(text), QMessageBox::Ok);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setModal(false);
  shown = box;
  box->show();
  box->activateWindow();
}

void TApplication::ShowException(const std::exception_ptr& error) {
  const std::string text = ErrorBoxText(ExceptionMessage(error));
  if (!gQtApplication) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
    return;
  }
  const QString caption = Title.empty() ? QCoreApplication::applicationName() : ToQString(Title);
  QMessageBox box(QMessageBox::Critical, caption, ToQString(text), QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  // As the system's message boxes do, Ctrl+C copies caption, text and button.
  auto* copy = new QShortcut(QKeySequence::Copy, &box);
  QObject::connect(copy, &QShortcut::activated, [caption, text] {
    const QString rule = QStringLiteral("---------------------------\n");
    QGuiApplication::clipboard()->setText(rule + caption + u'\n' + rule + ToQString(text) + u'\n' +
                                          rule + QStringLiteral("OK\n") + rule);
  });
  // Without a window manager nobody else gives the box the keyboard.
  QTimer::singleShot(0, &box, [&box] { box.activateWindow(); });
  box.exec();
}

}  // namespace nivellum
