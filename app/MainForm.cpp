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

constexpr TBounds kImageBounds{16, 16, 400, 450};
constexpr TBounds kButtonCloseBounds{440, 440, 65, 25};
// Above the Close button, in the column right of the card that is otherwise
// empty; a clean run never has it.
constexpr TBounds kButtonWarningBounds{440, 16, 65, 25};

// Decided before the window is built, since its size follows from it.
TCardMagnification ScreenCardMagnification() {
  return CardMagnificationFor(ScreenPixelsPerInch());
}

}  // namespace

TBounds MagnifiedBounds(const TBounds& bounds, int factor) {
  return {bounds.Left * factor, bounds.Top * factor, bounds.Width * factor, bounds.Height * factor};
}

TFormDescription MagnifiedForm1Description(int factor) {
  TFormDescription description = kForm1Description;
  // The outer position stays: the window opens where it always does.
  description.ClientWidth *= factor;
  description.ClientHeight *= factor;
  description.Font.Height *= factor;
  return description;
}

TForm1::TForm1() : TForm1(ScreenCardMagnification()) {}

TForm1::TForm1(const TCardMagnification& magnification)
    : TForm(MagnifiedForm1Description(magnification.Factor)), FMagnification(magnification) {
  const int k = FMagnification.Factor;
  Image = AddControl<TImage>(MagnifiedBounds(kImageBounds, k), true);
  Image->SetMagnification(k);
  ButtonClose = AddControl<TButton>(MagnifiedBounds(kButtonCloseBounds, k), "Close");
  ButtonClose->OnClick = [this](TObject* sender) { ButtonCloseClick(sender); };
  // The only focusable control, so it is where the keyboard goes.
  ButtonClose->SetFocus();
  OnCreate = [this](TObject* sender) { FormCreate(sender); };
  OnShow = [this](TObject* sender) { FormShow(sender); };
  OnDestroy = [this](TObject* sender) { FormDestroy(sender); };
  OnDpiChange = [this](TObject* sender) { FormDpiChange(sender); };
  // A monitor of another DPI may call for another magnification, and the
  // window's size with it.
  ClientSizeForDpi = [](int dpi) {
    const TFormDescription description =
        MagnifiedForm1Description(CardMagnificationFor(dpi).Factor);
    return TClientSize{description.ClientWidth, description.ClientHeight};
  };
}

TForm1::~TForm1() = default;

void TForm1::FormCreate(TObject*) {
  FBitmap = std::make_unique<TExtBitmap>();
  SetUpTestCardBitmap(*FBitmap);
}

void TForm1::FormShow(TObject*) {
  if (!FBitmap) return;  // the create event failed: nothing to show
  // The labels at the DPI the card is drawn for; the files hold that card.
  FBitmap->Canvas().Font().PixelsPerInch = FMagnification.DrawingDpi;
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
  // the monitor's, magnified where its DPI calls for it.
  FMagnification = ScreenCardMagnification();
  const int k = FMagnification.Factor;
  Image->SetBounds(MagnifiedBounds(kImageBounds, k));
  ButtonClose->SetBounds(MagnifiedBounds(kButtonCloseBounds, k));
  if (ButtonWarning != nullptr) ButtonWarning->SetBounds(MagnifiedBounds(kButtonWarningBounds, k));
  Image->SetMagnification(k);
  FBitmap->Canvas().Font().PixelsPerInch = FMagnification.DrawingDpi;
  DrawTestCard(*FBitmap);
  Image->Picture().SetGraphic(FBitmap.get());
}

void TForm1::ButtonCloseClick(TObject*) {
  Close();
}

void TForm1::ShowDisplayWarning(const std::string& report) {
  if (ButtonWarning != nullptr) return;
  ButtonWarning =
      AddControl<TButton>(MagnifiedBounds(kButtonWarningBounds, FMagnification.Factor), "Warning");
  ButtonWarning->OnClick = [report](TObject*) { Application->ShowWarningBox(report); };
  // On screen before the check is over, for whoever looks as it ends.
  Update();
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
