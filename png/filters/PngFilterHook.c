/* libpng's hook for faster row unfilters. The private libpng is built with
 * PNG_FILTER_OPTIMIZATIONS naming this function (scripts/build-private-libpng.sh):
 * libpng calls it once per picture, after filling its table of row functions
 * with its own C ones, with the picture's pixel size in bytes. The table is a
 * field of libpng's private png_struct, hence libpng's private header here and
 * nowhere else; the functions come from PngUnfilter.cpp. */

#include "pngpriv.h"

void nivellum_unfilter_install(
    void (**table)(png_row_infop, png_bytep, png_const_bytep), unsigned bpp);

void PNG_FILTER_OPTIMIZATIONS(png_structp pp, unsigned int bpp)
{
   nivellum_unfilter_install(pp->read_filter, bpp);
}
