// libFuzzer target: the tolerant BMP loader, conversion to 24 bits and the
// hand-over to the PNG image object.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "bitmap/BMPExtImage.h"
#include "platform/Classes.h"
#include "png/PngImage.h"

using namespace nivellum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TMemoryStream stream;
  if (size > 0) stream.WriteBuffer(data, static_cast<int64_t>(size));
  stream.SetPosition(0);

  TPngImage* image = new TPngImage;
  try {
    TExtBitmap bitmap;
    bitmap.LoadFromStream(stream);
    bitmap.SetPixelFormat(TPixelFormat::pf24bit);
    image->AssignFromBitmap(bitmap);
  } catch (const std::exception&) {
    // Refusing a malformed file is an expected outcome.
  }
  image->Release();
  return 0;
}
