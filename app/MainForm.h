#pragma once

#include <memory>
#include <string>

#include "bitmap/BMPExtImage.h"
#include "platform/Graphics.h"
#include "platform/forms/Forms.h"

namespace nivellum {

// The program's one window: the test card and a Close button. It owns the
// card's bitmap, draws it when shown and exports it when destroyed.
class TForm1 : public TForm {
 public:
  TForm1();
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

 private:
  std::unique_ptr<TExtBitmap> FBitmap;
};

extern TForm1* Form1;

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
