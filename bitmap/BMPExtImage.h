#pragma once

#include <memory>
#include <string>

#include "platform/Export.h"

#include "bitmap/qorHistogram.h"
#include "platform/Graphics.h"

namespace nivellum {

// The bitmap the test card lives in: the platform bitmap with a grey palette
// operation, a histogram companion, a save that drops the palette of 24-bit
// bitmaps, and a loader that repairs some malformed BMP files.
// Registered as the "BMP" picture format when the library loads.
class NIVELLUM_API TExtBitmap : public TBitmap {
 public:
  TExtBitmap();
  ~TExtBitmap() override;

  static const TGraphicClass& StaticClass();
  const TGraphicClass& ClassType() const override;

  // An 8-bit bitmap gets the 256-entry identity grey palette (entry i = i, i, i)
  // unless it already has it; anything else is left alone.
  void SetGreyPalette();

  void SaveToFile(const std::string& fileName) override;
  void LoadFromStream(TStream& stream) override;

  TqorHistogram& Histogram() { return *FHistogram; }

 private:
  std::unique_ptr<TqorHistogram> FHistogram;
};

// The rebuilt copy that TExtBitmap::LoadFromStream loads in place of stream
// when the stream (at position 0, more than 54 bytes) has 200 or 224 colours
// declared over a full 256-entry table, or is an 8-bit file 2080 pixels wide
// whose biSizeImage disagrees with width x height. nullptr when neither
// applies; the stream is then back at position 0 if it was inspected.
NIVELLUM_API std::unique_ptr<TMemoryStream> RepairedBmpCopy(TStream& stream);

// Registers "BMP" for TExtBitmap once; the PNG unit calls it first so that
// "BMP" always comes before "PNG" in the registry.
NIVELLUM_API void RegisterBmpExtImage();

}  // namespace nivellum
