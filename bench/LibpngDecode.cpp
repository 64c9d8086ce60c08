// The baseline for a whole conversion: libpng alone decoding a PNG file into
// one buffer in memory, with the codec's reader's transformations (gamma
// request, inverted alpha, 16-bit samples swapped, grey expanded to RGB as
// the reader does by default), then exiting.
// Whatever nivellum-convert takes beyond this process is our own cost.
//
// Given an output name as well, it then writes an 8-bit RGB picture as a
// 24-bit BMP file, rows swapped to blue, green, red a block at a time: the
// least any PNG to BMP conversion over libpng can do, so the share of a
// conversion that is the file write itself can be told apart.
//
//   nivellum_libpng_decode FILE.png [OUT.bmp]

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/LibpngDirect.h"

namespace {

struct Decoded {
  png_bytep pixels = nullptr;
  png_bytepp rows = nullptr;
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  png_byte channels = 0;
  png_byte bitDepth = 0;
};

// No C++ objects in this frame: libpng's errors longjmp here.
bool Decode(png_structp png, png_infop info, Decoded* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  libpngdirect::AskReaderTransforms(png, info);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->channels = png_get_channels(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  out->pixels = static_cast<png_bytep>(std::malloc(rowBytes * out->height));
  out->rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * out->height));
  if (out->pixels == nullptr || out->rows == nullptr) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < out->height; ++y) out->rows[y] = out->pixels + y * rowBytes;
  png_read_image(png, out->rows);
  png_read_end(png, info);
  return true;
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool WriteBmp(const Decoded& decoded, const char* name) {
  if (decoded.channels != 3 || decoded.bitDepth != 8) {
    std::fprintf(stderr, "%s: only 8-bit RGB is written\n", name);
    return false;
  }
  const size_t rowBytes = (size_t{decoded.width} * 3 + 3) / 4 * 4;
  const auto pixelBytes = static_cast<uint32_t>(rowBytes * decoded.height);
  uint8_t head[54] = {'B', 'M'};
  Put32(head + 2, 54 + pixelBytes);
  Put32(head + 10, 54);
  Put32(head + 14, 40);
  Put32(head + 18, decoded.width);
  Put32(head + 22, decoded.height);
  head[26] = 1;
  head[28] = 24;
  Put32(head + 34, pixelBytes);
  FILE* file = std::fopen(name, "wb");
  if (file == nullptr) {
    std::perror(name);
    return false;
  }
  bool ok = std::fwrite(head, 1, sizeof head, file) == sizeof head;
  const size_t rowsPerBlock = std::max<size_t>(1, (size_t{1} << 20) / rowBytes);
  std::vector<uint8_t> block(rowsPerBlock * rowBytes);
  for (png_uint_32 done = 0; ok && done < decoded.height;) {
    const size_t rows = std::min<size_t>(rowsPerBlock, decoded.height - done);
    for (size_t r = 0; r < rows; ++r) {
      const png_bytep in = decoded.rows[decoded.height - 1 - done - r];
      uint8_t* out = block.data() + r * rowBytes;
      for (png_uint_32 x = 0; x < decoded.width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
      std::fill(out + size_t{decoded.width} * 3, out + rowBytes, uint8_t{0});
    }
    ok = std::fwrite(block.data(), 1, rows * rowBytes, file) == rows * rowBytes;
    done += static_cast<png_uint_32>(rows);
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: nivellum_libpng_decode FILE.png [OUT.bmp]\n");
    return 2;
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  Decoded decoded;
  const bool ok = Decode(png, info, &decoded);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  const bool written = !ok || argc != 3 || WriteBmp(decoded, argv[2]);
  // Touch the result so that the decode cannot be judged unused.
  const int first = ok && decoded.height > 0 ? decoded.pixels[0] : 0;
  std::free(decoded.rows);
  std::free(decoded.pixels);
  if (!ok) {
    std::fprintf(stderr, "%s: not decoded\n", argv[1]);
    return 1;
  }
  if (!written) return 1;
  return first == 256 ? 3 : 0;
}
