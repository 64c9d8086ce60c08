// The unfilters at the baseline level: SSE2, which every x86-64 processor
// runs, with nothing above it.

#include "PngUnfilterKernels.h"

nivellum::pngfilters::Entry nivellum::pngfilters::LookupSse2(Filter filter, unsigned bpp) {
  return LookupHere(filter, bpp);
}
