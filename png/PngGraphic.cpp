// PNG as a picture format of the platform: TPngGraphic and its registration.

#include <memory>

#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"
#include "png/PngImage.h"

namespace nivellum {

namespace {

std::unique_ptr<TGraphic> CreatePngGraphic() {
  return std::make_unique<TPngGraphic>();
}

}  // namespace

const TGraphicClass& TPngGraphic::StaticClass() {
  static const TGraphicClass cls{"TPngGraphic", &TGraphic::StaticClass(), &CreatePngGraphic};
  return cls;
}

const TGraphicClass& TPngGraphic::ClassType() const {
  return StaticClass();
}

TPngGraphic::TPngGraphic() {
  SetTransparent(true);
  FImage = new TPngImage();
}

TPngGraphic::~TPngGraphic() {
  if (FImage != nullptr) FImage->Release();
}

void TPngGraphic::Assign(const TGraphic* source) {
  const auto* png = dynamic_cast<const TPngGraphic*>(source);
  if (png == nullptr) {
    TGraphic::Assign(source);
    return;
  }
  // The new reference comes first so that assigning a graphic to itself, or to
  // one that already shares the image, never frees it.
  TPngImage* image = png->FImage->AddRef();
  if (FImage != nullptr) FImage->Release();
  FImage = image;
  Changed();
}

// The rectangle is deliberately ignored: a PNG graphic always draws at the
// canvas origin at its own size.
void TPngGraphic::Draw(TCanvas& canvas, const TRect&) {
  FImage->DrawOnCanvas(canvas);
}

bool TPngGraphic::GetEmpty() const {
  return FImage == nullptr;
}

int TPngGraphic::GetHeight() const {
  return static_cast<int>(FImage->FHeight);
}

int TPngGraphic::GetWidth() const {
  return static_cast<int>(FImage->FWidth);
}

void TPngGraphic::SetHeight(int) {
  throw Exception("Cannot set height on a TPngGraphic");
}

void TPngGraphic::SetWidth(int) {
  throw Exception("Cannot set width on a TPngGraphic");
}

void TPngGraphic::LoadFromFile(const std::string& fileName) {
  FImage->LoadFromFile(fileName);
}

void TPngGraphic::SaveToFile(const std::string& fileName) {
  FImage->SaveToFile(fileName);
}

void TPngGraphic::LoadFromStream(TStream& stream) {
  FImage->LoadFromStream(stream);
}

void TPngGraphic::SaveToStream(TStream& stream) {
  FImage->SaveToStream(stream);
}

void TPngGraphic::LoadFromClipboardFormat(uint16_t, uintptr_t, HPALETTE) {
  throw Exception("Cannot load a TPngGraphic from the Clipboard");
}

void TPngGraphic::SaveToClipboardFormat(uint16_t&, uintptr_t&, HPALETTE&) {
  throw Exception("Cannot save a TPngGraphic to the Clipboard");
}

namespace {

// Registers the picture formats when the library loads and withdraws PNG when
// it unloads. "BMP" is registered first so that it always precedes "PNG".
struct PngFormatRegistration {
  PngFormatRegistration() {
    RegisterBmpExtImage();
    TPicture::RegisterFileFormat("PNG", "Portable Network Graphics", TPngGraphic::StaticClass());
  }
  ~PngFormatRegistration() { TPicture::UnregisterGraphicClass(TPngGraphic::StaticClass()); }
  PngFormatRegistration(const PngFormatRegistration&) = delete;
  PngFormatRegistration& operator=(const PngFormatRegistration&) = delete;
};

const PngFormatRegistration registration;

}  // namespace

}  // namespace nivellum
