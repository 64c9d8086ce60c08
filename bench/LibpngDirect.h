// libpng driven directly, as the codec's reader drives it, for the baselines
// of the benchmarks: the same transformations, a file in memory.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace libpngdirect {

// The codec's reader's requests: gamma for a 2.2 screen, inverted alpha,
// 16-bit samples swapped, grey expanded to RGB (its default). Between
// png_read_info and png_read_update_info.
inline void AskReaderTransforms(png_structp png, png_infop info) {
  const png_byte colorType = png_get_color_type(png, info);
  const png_byte bitDepth = png_get_bit_depth(png, info);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma))
    png_set_gamma(png, 2.2, gamma);
  else
    png_set_gamma(png, 2.2, 0.45455);
  png_set_invert_alpha(png);
  if (bitDepth == 16) png_set_swap(png);
}

struct MemorySource {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

inline void MemoryRead(png_structp png, png_bytep data, size_t length) {
  auto* src = static_cast<MemorySource*>(png_get_io_ptr(png));
  if (src->pos + length > src->bytes->size()) png_error(png, "short");
  std::memcpy(data, src->bytes->data() + src->pos, length);
  src->pos += length;
}

// No C++ objects in this frame: libpng's errors longjmp here.
inline bool Decode(png_structp png, png_infop info, png_bytep* pixels, png_bytepp* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  AskReaderTransforms(png, info);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  *pixels = static_cast<png_bytep>(std::malloc(rowBytes * height));
  *rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
  if (*pixels == nullptr || *rows == nullptr) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = *pixels + y * rowBytes;
  png_read_image(png, *rows);
  png_read_end(png, info);
  return true;
}

// Decodes a PNG file held in memory into one buffer; its first byte, or -1.
inline int DecodeInMemory(const std::vector<uint8_t>& file) {
  MemorySource src{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &src, MemoryRead);
  png_bytep pixels = nullptr;
  png_bytepp rows = nullptr;
  const bool ok = Decode(png, info, &pixels, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  const int first = ok && pixels != nullptr ? pixels[0] : -1;
  std::free(rows);
  std::free(pixels);
  return first;
}

}  // namespace libpngdirect
