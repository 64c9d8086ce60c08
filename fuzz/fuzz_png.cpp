// libFuzzer target: the PNG reader and the rendering into a bitmap.
// The last input byte is a switch byte, not part of the file: bit 0 sets
// FExpandToRgb, bit 1 installs a progress handler.
//
// Skipped, as their cost would cut the rate by orders of magnitude and the
// reader's size limits are covered by the unit tests:
//  - inputs whose IHDR declares more than kMaxPixels pixels (libpng insists
//    on IHDR right after the signature, so its place is fixed);
//  - inputs with a chunk other than IDAT longer than kMaxChunk: libpng
//    allocates and clears a chunk's declared length before reading it (IDAT
//    is read piecewise), so a length mutated into the millions costs
//    megabytes of fresh pages on every run. No input of fuzz/run.sh is that
//    long, so such a chunk is always cut short by the end of the input.
// The corpus replay lifts both limits: there every kept input is read.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzOutcome.h"
#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

using namespace nivellum;

namespace {

constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr uint32_t kMaxChunk = uint32_t{1} << 16;

// Signature (8), IHDR length and type (8), then width and height.
uint64_t DeclaredPixels(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  return uint64_t{Be32(data + 16)} * Be32(data + 20);
}

bool HasLongChunk(const uint8_t* data, size_t size) {
  for (size_t at = 8; at + 8 <= size;) {
    const uint32_t length = Be32(data + at);
    const uint8_t* type = data + at + 4;
    if (type[0] == 'I' && type[1] == 'E' && type[2] == 'N' && type[3] == 'D') return false;
    const bool idat = type[0] == 'I' && type[1] == 'D' && type[2] == 'A' && type[3] == 'T';
    if (!idat && length > kMaxChunk) return true;
    at += size_t{12} + length;
  }
  return false;
}

}  // namespace

FuzzOutcome gFuzzOutcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    gFuzzOutcome.skipped = "empty: no switch byte";
    return 0;
  }
  const uint8_t switches = data[size - 1];
  --size;
  // Skipped inputs are not added to the corpus.
  if (!gFuzzOutcome.replay) {
    if (DeclaredPixels(data, size) > kMaxPixels) {
      gFuzzOutcome.skipped = "IHDR declares more pixels than the fuzzer reads";
      return -1;
    }
    if (HasLongChunk(data, size)) {
      gFuzzOutcome.skipped = "a chunk other than IDAT is longer than the fuzzer reads";
      return -1;
    }
  }

  TMemoryStream stream;
  if (size > 0) stream.WriteBuffer(data, static_cast<int64_t>(size));
  stream.SetPosition(0);

  TPngImage* image = new TPngImage;
  image->FExpandToRgb = (switches & 1) != 0;
  uint64_t notifications = 0;
  if ((switches & 2) != 0)
    image->FOnProgress = [&notifications](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                                          const std::string&) { ++notifications; };
  gFuzzOutcome.reached = true;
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
