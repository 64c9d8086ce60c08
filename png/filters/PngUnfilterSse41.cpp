// The unfilters with SSSE3 and SSE4.1 (this file alone is built with
// -mssse3 -msse4.1): one-instruction broadcasts, absolute values and blends.
// Called only once the processor was seen to run them.

#include "PngUnfilterKernels.h"

nivellum::pngfilters::Entry nivellum::pngfilters::LookupSse41(Filter filter, unsigned bpp) {
#ifdef __SSE4_1__
  return LookupHere(filter, bpp);
#else
  (void)filter;
  (void)bpp;
  return {};
#endif
}
