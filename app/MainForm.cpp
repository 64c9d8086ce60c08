#include "app/MainForm.h"

#include "app/TestCard.h"
#include "nivellum/Version.h"
#include "png/PngImage.h"

namespace nivellum {

TForm1* Form1 = nullptr;

namespace {

const TFormDescription kForm1Description{
    .Left = 193,
    .Top = 107,
    .ClientWidth = 518,
    .ClientHeight = 482,
    .BorderStyle = TBorderStyle::bsSingle,
    .BorderIcons = biSystemMenu | biMinimize,
    .Caption = "Nivellum Monitor Test",
    .Color = clBtnFace,
    .Font = {.Name = "MS Sans Serif", .Height = -11, .Color = clWindowText, .Style = 0},
};

// None (8) + Sub (16) + Paeth (128).
constexpr int32_t kCardRowFilters = 152;
constexpr int32_t kCardCompressionLevel = 4;

struct ReleasePngImage {
  void operator()(TPngImage* image) const { image->Release(); }
};

}  // namespace

TForm1::TForm1() : TForm(kForm1Description) {
  Image = AddControl<TImage>(TBounds{16, 16, 400, 450}, true);
  ButtonClose = AddControl<TButton>(TBounds{440, 440, 65, 25}, "Close");
  ButtonClose->OnClick = [this](TObject* sender) { ButtonCloseClick(sender); };
  // The only focusable control, so it is where the keyboard goes.
  ButtonClose->SetFocus();
  OnCreate = [this](TObject* sender) { FormCreate(sender); };
  OnShow = [this](TObject* sender) { FormShow(sender); };
  OnDestroy = [this](TObject* sender) { FormDestroy(sender); };
  OnDpiChange = [this](TObject* sender) { FormDpiChange(sender); };
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(TObject*) {
  FBitmap = std::make_unique<TExtBitmap>();
  SetUpTestCardBitmap(*FBitmap);
}

void TForm1::FormShow(TObject*) {
  if (!FBitmap) return;  // the create event failed: nothing to show
  DrawTestCard(*FBitmap);
  // The picture keeps its own bitmap sharing these pixels; what is shown is
  // fixed from here on.
  Image->Picture().SetGraphic(FBitmap.get());
}

void TForm1::FormDestroy(TObject*) {
  if (!FBitmap) return;  // the create event failed: nothing to export
  // No guard: a failed step skips the ones after it, and the error box says
  // why. Each file is written beside its place and moved there whole, so a
  // session that ends the process part-way leaves the old file or the new.
  SaveTestCardFiles(*FBitmap, "grey.png", "grey.bmp");
  FBitmap.reset();
}

void TForm1::FormDpiChange(TObject*) {
  if (!FBitmap) return;
  // The canvas's font took the DPI of its time; the labels are 10 points at
  // the monitor's.
  FBitmap->Canvas().Font().PixelsPerInch = ScreenPixelsPerInch();
  DrawTestCard(*FBitmap);
  Image->Picture().SetGraphic(FBitmap.get());
}

void TForm1::ButtonCloseClick(TObject*) {
  Close();
}

void SetUpTestCardBitmap(TExtBitmap& bitmap) {
  bitmap.SetWidth(400);
  bitmap.SetHeight(450);
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetGreyPalette();
}

void SaveTestCardFiles(TExtBitmap& bitmap, const std::string& pngFile, const std::string& bmpFile) {
  SaveBitmapAsPng(bitmap, pngFile, "Velmorin", "Nivellum testcard", NIVELLUM_HOMEPAGE, "Nivellum",
                  nullptr);
  bitmap.SaveToFile(bmpFile);
}

bool SaveBitmapAsPng(const TBitmap& Bitmap, const std::string& FileName, const std::string& Author,
                     const std::string& Description, const std::string& Software,
                     const std::string& Title, const TProgressEvent& OnProgress) {
  const std::unique_ptr<TPngImage, ReleasePngImage> image(new TPngImage);
  image->AssignFromBitmap(Bitmap);
  image->FCompressionLevel = kCardCompressionLevel;
  image->FRowFilters = kCardRowFilters;
  image->SetAuthor(Author);
  image->SetDescription(Description);
  image->SetSoftware(Software);
  image->SetTitle(Title);
  image->FOnProgress = OnProgress;
  image->SaveToFile(FileName);
  return true;
}

}  // namespace nivellum
