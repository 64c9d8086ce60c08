#pragma once

#include <memory>
#include <string>

#include "bitmap/qorHistogram.h"
#include "platform/Graphics.h"

namespace nivellum {

// The bitmap the test card lives in: the platform bitmap with a grey palette
// operation, a histogram companion, a save that drops the palette of 24-bit
// bitmaps, and a loader that repairs some malformed BMP files.
// Registered as the "BMP" picture format when the library loads.
class TExtBitmap : public TBitmap {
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

// Registers "BMP" for TExtBitmap once; the PNG unit calls it first so that
// "BMP" always comes before "PNG" in the registry.
void RegisterBmpExtImage();

}  // namespace nivellum
