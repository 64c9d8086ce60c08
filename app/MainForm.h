#pragma once

#include <memory>
#include <string>

#include "app/CardMagnification.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Graphics.h"
#include "platform/forms/Forms.h"

namespace nivellum {

// The program's one window: the test card and a Close button. It owns the
// card's bitmap, draws it when shown and exports it when destroyed.
class TForm1 : public TForm {
 public:
  // Magnified as the screen's DPI asks.
  TForm1();
  explicit TForm1(const TCardMagnification& magnification);
  ~TForm1() override;

  TImage* Image = nullptr;
  TButton* ButtonClose = nullptr;

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormDestroy(TObject* Sender);
  // Moved to a monitor of another DPI: the card is drawn again with its
  // labels at the new DPI, and that card is the one written on close.
  void FormDpiChange(TObject* Sender);
  void ButtonCloseClick(TObject* Sender);
  // A problem the display check measured, in the window itself: a button in
  // the free column right of the card that shows the report, painted at
  // once. Once only.
  void ShowDisplayWarning(const std::string& report);
  TButton* ButtonWarning = nullptr;

  // How the card is drawn and shown on this screen: 1:1 at the screen's DPI,
  // or at a lower DPI magnified by a whole factor, chosen when the window is
  // built.
  TCardMagnification CardMagnification() const { return FMagnification; }

 private:
  std::unique_ptr<TExtBitmap> FBitmap;
  TCardMagnification FMagnification;
};

extern TForm1* Form1;

// The window's stored description with its sizes, positions and font height
// multiplied by factor: the card keeps its place and the button its
// proportion when the card is magnified.
TFormDescription MagnifiedForm1Description(int factor);
TBounds MagnifiedBounds(const TBounds& bounds, int factor);

// The create event's bitmap: 400 x 450, 8 bits per pixel, identity grey palette.
void SetUpTestCardBitmap(TExtBitmap& bitmap);

// The destroy event's two files, in its order and with no guard: the PNG with
// the card's texts, then the BMP. A failure skips what follows it. Each is
// written beside its place and moved there whole (the library's saves), so a
// reader finds the old file or the new one, never a torn one.
void SaveTestCardFiles(TExtBitmap& bitmap, const std::string& pngFile, const std::string& bmpFile);

// Writes Bitmap (8 bits with a palette, or 24 bits) to FileName as a PNG with
// the four texts, compression level 4 and the row filters None, Sub and Paeth.
// Returns true; every failure is raised as an exception.
bool SaveBitmapAsPng(const TBitmap& Bitmap, const std::string& FileName, const std::string& Author,
                     const std::string& Description, const std::string& Software,
                     const std::string& Title, const TProgressEvent& OnProgress);

}  // namespace nivellum
