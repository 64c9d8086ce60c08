#pragma once

// What each level's translation unit hands the dispatch (PngUnfilter.cpp):
// a row function in both forms, ours and the one libpng's table takes.

#include <png.h>

#include "PngUnfilter.h"

namespace nivellum::pngfilters {

using LibpngRowFunction = void (*)(png_row_infop, png_bytep, png_const_bytep);

struct Entry {
  RowFunction plain = nullptr;
  LibpngRowFunction libpng = nullptr;
};

// Null entries where the level has nothing better than libpng's C.
Entry LookupSse2(Filter filter, unsigned bpp);   // PngUnfilterSse2.cpp
Entry LookupSse41(Filter filter, unsigned bpp);  // PngUnfilterSse41.cpp, -mssse3 -msse4.1

}  // namespace nivellum::pngfilters
