#pragma once

#include <cstdint>
#include <memory>

#include "platform/Export.h"

namespace nivellum {

// A histogram companion of the bitmap: bins and a few settings that nothing
// reads yet. Kept so that every TExtBitmap carries one, as files and callers
// expect.
class NIVELLUM_API TqorHistogram {
 public:
  explicit TqorHistogram(int32_t binCount);
  ~TqorHistogram() = default;
  TqorHistogram(const TqorHistogram&) = delete;
  TqorHistogram& operator=(const TqorHistogram&) = delete;

  // Zeroes the bins, the two counters and the flag.
  void Clear();

  int32_t FBinCount;
  int32_t FTotal = 0;  // reset by Clear
  float FUpperPercent = 99.5f;
  int32_t FUpperBin = 0;
  int32_t FCount = 0;  // reset by Clear
  float FLowerPercent = 0.5f;
  int32_t FLowerBin = 0;
  bool FValid = false;                // reset by Clear
  std::unique_ptr<uint32_t[]> FBins;  // empty when FBinCount <= 0
};

}  // namespace nivellum
