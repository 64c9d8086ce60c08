/*
 * Allocates and zeroes the histogram bins, reports a failed allocation as the platform's
 * EOutOfMemory, and starts the percentage limits at 0.5 and 99.5; a non-positive bin count
 * allocates nothing.
 */
#include "bitmap/qorHistogram.h"

#include <algorithm>
#include <new>

#include "platform/Exceptions.h"

namespace nivellum {

TqorHistogram::TqorHistogram(int32_t binCount) : FBinCount(binCount) {
  if (binCount > 0) {
    try {
      FBins = std::make_unique<uint32_t[]>(static_cast<size_t>(binCount));
    } catch (const std::bad_alloc&) {
      throw EOutOfMemory();
    }
  }
  Clear();
  FLowerPercent = 0.5f;
  FUpperPercent = 99.5f;
}

void TqorHistogram::Clear() {
  if (FBins && FBinCount > 0) std::fill_n(FBins.get(), FBinCount, 0u);
  FTotal = 0;
  FCount = 0;
  FValid = false;
}

}  // namespace nivellum
