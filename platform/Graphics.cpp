#include "platform/Graphics.h"

#include <cstdlib>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace nivellum {

namespace {

// value * numerator / denominator, rounded to nearest with halves away from 0.
int MulDiv(int value, int numerator, int denominator) {
  if (denominator == 0) return -1;
  // The 64-bit product cannot overflow. For 8 points at 96 DPI: 768 plus half of 72 is 804, and
  // 804 / 72 gives 11.
  const long long product = static_cast<long long>(value) * numerator;
  const long long half = std::llabs(denominator) / 2;
  const bool negative = (product < 0) != (denominator < 0);
  const long long magnitude = (std::llabs(product) + half) / std::llabs(denominator);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

}  // namespace

// ---------------------------------------------------------------------------
// TFont

TFont::TFont() : Name("MS Sans Serif"), PixelsPerInch(ScreenPixelsPerInch()), FHeight(0) {
  SetSize(8);
}

// Undoes the sign of the stored height: -11 at 96 DPI gives 8. Changing PixelsPerInch alone leaves
// the height as it is, so the reported size shifts.
int TFont::GetSize() const {
  return -MulDiv(FHeight, 72, PixelsPerInch);
}

void TFont::SetSize(int points) {
  FHeight = -MulDiv(points, PixelsPerInch, 72);
}

// ---------------------------------------------------------------------------
// TGraphicClass and TGraphic

bool TGraphicClass::InheritsFrom(const TGraphicClass& other) const {
  // Classes are compared by address, so each needs one descriptor object. A class counts as
  // inheriting from itself.
  for (const TGraphicClass* c = this; c != nullptr; c = c->Parent) {
    if (c == &other) return true;
  }
  return false;
}

const TGraphicClass& TGraphic::StaticClass() {
  static const TGraphicClass graphicClass{"TGraphic", nullptr, nullptr};
  return graphicClass;
}

void TGraphic::Assign(const TGraphic* source) {
  // The source does the conversion; the base AssignTo declines, so an unsupported pair ends in the
  // error below.
  if (source != nullptr && source->AssignTo(this)) return;
  throw EConvertError(
      Format(SAssignError, source != nullptr ? source->ClassName() : "nil", ClassName()));
}

bool TGraphic::AssignTo(TGraphic*) const {
  return false;
}

void TGraphic::SetSize(int width, int height) {
  SetWidth(width);
  SetHeight(height);
}

void TGraphic::SetTransparent(bool value) {
  if (value == FTransparent) return;
  FTransparent = value;
  Changed();
}

void TGraphic::SetModified(bool value) {
  if (value) {
    Changed();
  } else {
    FModified = false;
  }
}

void TGraphic::Changed() {
  // Set before the event, so a handler already sees the graphic as modified.
  FModified = true;
  if (OnChange) OnChange(this);
}

void TGraphic::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  try {
    LoadFromStream(stream);
  } catch (const ECorruptImage& e) {
    if (!e.FileName().empty()) throw;
    throw ECorruptImage(e.Message(), ExpandFileName(fileName));
  }
}

void TGraphic::SaveToFile(const std::string& fileName) {
  SaveStreamToFile(fileName, [this](TStream& stream) { SaveToStream(stream); });
}

void TGraphic::LoadFromClipboardFormat(uint16_t, uintptr_t, HPALETTE) {
  throw EInvalidGraphicOperation("Unsupported clipboard format");
}

void TGraphic::SaveToClipboardFormat(uint16_t&, uintptr_t&, HPALETTE&) {
  throw EInvalidGraphicOperation("Unsupported clipboard format");
}

}  // namespace nivellum
