// libFuzzer target: the PNG reader and the rendering into a bitmap.
// The last input byte is a switch byte, not part of the file: bit 0 sets
// FExpandToRgb, bit 1 installs a progress handler.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

using namespace nivellum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t switches = data[size - 1];
  --size;

  TMemoryStream stream;
  if (size > 0) stream.WriteBuffer(data, static_cast<int64_t>(size));
  stream.SetPosition(0);

  TPngImage* image = new TPngImage;
  image->FExpandToRgb = (switches & 1) != 0;
  uint64_t notifications = 0;
  if ((switches & 2) != 0)
    image->FOnProgress = [&notifications](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                                          const std::string&) { ++notifications; };
  try {
    image->LoadFromStream(stream);
    TBitmap bitmap;
    image->CopyToBitmap(bitmap, 0, 0);
  } catch (const std::exception&) {
    // Refusing a malformed file is an expected outcome.
  }
  image->Release();
  return 0;
}
