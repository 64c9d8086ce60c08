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
#include "fuzz/PngFuzzLimits.h"
#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

using namespace nivellum;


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
    gFuzzOutcome.skipped = fuzzlimits::SkipReason(data, size);
    if (gFuzzOutcome.skipped != nullptr) return -1;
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
