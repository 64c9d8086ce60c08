// libFuzzer target: the tolerant BMP loader, conversion to 24 bits and the
// hand-over to the PNG image object.
//
// Inputs whose header declares more than kMaxPixels pixels are skipped: the
// loader's size rules for them are covered by the unit tests, and clearing
// pictures of that size under the sanitizers would cut the rate by orders of
// magnitude. The conversions, pixel by pixel, run only on pictures of at
// most kMaxConvertedPixels, where they cost about as much as the load and
// still meet every format, palette and stray index the loader lets through.
// The corpus replay lifts the first limit: there every kept input is loaded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include "bitmap/BMPExtImage.h"
#include "fuzz/FuzzOutcome.h"
#include "platform/Classes.h"
#include "png/PngImage.h"

using namespace nivellum;

namespace {

constexpr int64_t kMaxPixels = int64_t{1} << 22;
constexpr int64_t kMaxConvertedPixels = int64_t{1} << 10;

uint32_t Le(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
  return v;
}

// The picture size the loader would read from the information header (the
// repairs never change it); 0 when the header is too short to tell.
int64_t DeclaredPixels(const uint8_t* data, size_t size) {
  if (size < 18) return 0;
  if (Le(data + 14, 4) == 12) {
    if (size < 22) return 0;
    return int64_t{Le(data + 18, 2)} * Le(data + 20, 2);
  }
  if (size < 26) return 0;
  const int64_t width = static_cast<int32_t>(Le(data + 18, 4));
  const int64_t height = static_cast<int32_t>(Le(data + 22, 4));
  return std::llabs(width) * std::llabs(height);
}

}  // namespace

FuzzOutcome gFuzzOutcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t pixels = DeclaredPixels(data, size);
  if (pixels > kMaxPixels && !gFuzzOutcome.replay) {
    gFuzzOutcome.skipped = "the header declares more pixels than the fuzzer loads";
    return -1;  // not added to the corpus
  }

  TMemoryStream stream;
  if (size > 0) stream.WriteBuffer(data, static_cast<int64_t>(size));
  stream.SetPosition(0);

  TPngImage* image = new TPngImage;
  gFuzzOutcome.reached = true;
  try {
    TExtBitmap bitmap;
    bitmap.LoadFromStream(stream);
    if (pixels <= kMaxConvertedPixels) {
      bitmap.SetPixelFormat(TPixelFormat::pf24bit);
      image->AssignFromBitmap(bitmap);
    }
  } catch (const std::exception&) {
    // Refusing a malformed file is an expected outcome.
  }
  image->Release();
  return 0;
}
