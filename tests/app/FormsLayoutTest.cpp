// The form laid out in device pixels at a whole-number scale, on Qt's
// offscreen platform. The scale is QT_SCALE_FACTOR of the test's run (CTest
// runs this program once for each of 1 to 4); the form is the main window's:
// a client area of 518 x 482, the card at 16, 16 and the button at 440, 440,
// 65 x 25, all in device pixels; beside them a small picture magnified by 3.

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QImage>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <string>

#include "platform/Graphics.h"
#include "platform/forms/Forms.h"
#include "tests/app/LoopWatchdog.h"

namespace nivellum {
namespace {

constexpr int kCardWidth = 400, kCardHeight = 450;
// A second, small picture magnified by 3 in the free column right of the
// card: each of its pixels must be a 3 x 3 block of exactly its colour.
constexpr int kSmallSize = 24, kSmallLeft = 428, kSmallTop = 20, kMagnification = 3;

class TLayoutForm : public TForm {
 public:
  TLayoutForm()
      : TForm(TFormDescription{.Left = 193,
                               .Top = 107,
                               .ClientWidth = 518,
                               .ClientHeight = 482,
                               .Caption = "Layout",
                               .Font = {}}) {
    Image = AddControl<TImage>(TBounds{16, 16, kCardWidth, kCardHeight}, true);
    Button = AddControl<TButton>(TBounds{440, 440, 65, 25}, "Close");
    Small = AddControl<TImage>(TBounds{kSmallLeft, kSmallTop, 1, 1}, true);
    Small->SetMagnification(kMagnification);
    OnShow = [this](TObject*) {
      TBitmap small;
      small.SetPixelFormat(TPixelFormat::pf24bit);
      small.SetSize(kSmallSize, kSmallSize);
      for (int y = 0; y < kSmallSize; ++y) {
        auto* row = static_cast<uint8_t*>(small.ScanLine(y));
        for (int x = 0; x < kSmallSize; ++x) {
          const TColor color = CardColor(x * 10, y * 10);
          row[3 * x] = GetBValue(color);
          row[3 * x + 1] = GetGValue(color);
          row[3 * x + 2] = GetRValue(color);
        }
      }
      Small->Picture().SetGraphic(&small);
      TBitmap card;
      card.SetPixelFormat(TPixelFormat::pf24bit);
      card.SetSize(kCardWidth, kCardHeight);
      // Every pixel its own colour, so that a shift by one shows.
      for (int y = 0; y < kCardHeight; ++y) {
        auto* row = static_cast<uint8_t*>(card.ScanLine(y));
        for (int x = 0; x < kCardWidth; ++x) {
          const TColor color = CardColor(x, y);
          row[3 * x] = GetBValue(color);
          row[3 * x + 1] = GetGValue(color);
          row[3 * x + 2] = GetRValue(color);
        }
      }
      Image->Picture().SetGraphic(&card);
    };
  }
  static TColor CardColor(int x, int y) {
    return RGB(static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(x ^ y));
  }
  TImage* Image;
  TButton* Button;
  TImage* Small;
};

// What the form is at each scale, worked out by hand. Qt sizes and places
// widgets in whole units of its own, so a size that is not a multiple of the
// scale cannot be exact: the client area is the stored size rounded up to
// whole units, the button's edges round to the nearest unit. The card is
// exact at every scale.
struct Expected {
  int ClientWidth, ClientHeight;
  QRect Button;
};

Expected ExpectedAt(int scale) {
  switch (scale) {
    case 1:
      return {518, 482, {440, 440, 65, 25}};
    case 2:
      return {518, 482, {440, 440, 66, 26}};
    case 3:  // 518 / 3 and 482 / 3 are no whole units: 173 x 161 of them
      return {519, 483, {441, 441, 63, 24}};
    default:  // 4: 129.5 x 120.5 units, rounded up
      return {520, 484, {440, 440, 64, 24}};
  }
}

int ScaleOfThisRun() {
  const char* factor = std::getenv("QT_SCALE_FACTOR");
  return factor != nullptr && *factor != '\0' ? std::atoi(factor) : 1;
}

TEST(Layout, ClientAreaCardAndButtonInDevicePixels) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const int scale = ScaleOfThisRun();
  ASSERT_GE(scale, 1);
  ASSERT_LE(scale, 4);
  Application->Initialize();
  TLayoutForm* form = nullptr;
  Application->CreateForm(form);
  QPixmap shot;
  QRect button;
  TNativePlacement card;
  TBounds small;
  form->OnFirstPaint = [&](TObject*) {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (widget->isVisible() && widget->windowTitle() == QStringLiteral("Layout")) {
        shot = widget->grab();
        if (const auto* push = widget->findChild<QPushButton*>()) {
          const QRect units = push->geometry();
          button = QRect(units.x() * scale, units.y() * scale, units.width() * scale,
                         units.height() * scale);
        }
      }
    card = form->Image->GetNativePlacement();
    small = form->Small->GetBounds();
    form->Close();
  };
  {
    testsupport::LoopWatchdog watchdog("the layout form's first paint");
    Application->Run();
  }
  ASSERT_FALSE(shot.isNull());
  // The scale really applied: the window is drawn at that many device pixels
  // per unit.
  ASSERT_DOUBLE_EQ(shot.devicePixelRatio(), scale);
  const Expected expected = ExpectedAt(scale);
  EXPECT_EQ(shot.width(), expected.ClientWidth);
  EXPECT_EQ(shot.height(), expected.ClientHeight);

  const QImage face = shot.toImage().convertToFormat(QImage::Format_RGB32);
  int misplaced = 0;
  for (int y = 0; y < kCardHeight; ++y)
    for (int x = 0; x < kCardWidth; ++x) {
      const QRgb pixel = face.pixel(16 + x, 16 + y);
      const TColor wanted = TLayoutForm::CardColor(x, y);
      if (qRed(pixel) != GetRValue(wanted) || qGreen(pixel) != GetGValue(wanted) ||
          qBlue(pixel) != GetBValue(wanted))
        ++misplaced;
    }
  EXPECT_EQ(misplaced, 0) << "card pixels not at their place at scale " << scale;
  EXPECT_EQ(button, expected.Button);
  // The display check reads the card back where it is.
  EXPECT_EQ(card.Left, 16);
  EXPECT_EQ(card.Top, 16);
  EXPECT_EQ(card.Width, kCardWidth);
  EXPECT_EQ(card.Height, kCardHeight);
  // Nothing of the card outside its place: the pixel before its corner is
  // the window's face.
  EXPECT_NE(face.pixel(15, 16), face.pixel(16, 16));

  // The magnified picture: each pixel a 3 x 3 block of its own colour, from
  // its control's corner, and the control as large as the blocks.
  int wrongBlocks = 0;
  for (int y = 0; y < kSmallSize * kMagnification; ++y)
    for (int x = 0; x < kSmallSize * kMagnification; ++x) {
      const QRgb pixel = face.pixel(kSmallLeft + x, kSmallTop + y);
      const TColor wanted =
          TLayoutForm::CardColor(x / kMagnification * 10, y / kMagnification * 10);
      if (qRed(pixel) != GetRValue(wanted) || qGreen(pixel) != GetGValue(wanted) ||
          qBlue(pixel) != GetBValue(wanted))
        ++wrongBlocks;
    }
  EXPECT_EQ(wrongBlocks, 0) << "magnified pixels not k x k blocks at scale " << scale;
  EXPECT_EQ(small.Width, kSmallSize * kMagnification);
  EXPECT_EQ(small.Height, kSmallSize * kMagnification);
}

}  // namespace
}  // namespace nivellum
