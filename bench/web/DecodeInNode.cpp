// The web build's decode speed: the codec of the WebAssembly module, and the
// same libpng over zlib driven directly, decoding one PNG file in memory,
// run by node with the host's files at hand (-sNODERAWFS). Rounds in random
// order, each side once a round; prints both medians and the median of each
// round's ratio. Built and run by bench/web/decode.sh.
//
//   node nivellum-decode-in-node.js FILE.png [ROUNDS]

#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "platform/Classes.h"
#include "png/PngImage.h"

namespace {

struct Source {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

void SourceRead(png_structp png, png_bytep data, size_t length) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->pos + length > src->bytes->size()) png_error(png, "short");
  std::memcpy(data, src->bytes->data() + src->pos, length);
  src->pos += length;
}

// The codec's reader's transformations, as bench/LibpngDecode.cpp asks them.
// No C++ objects in this frame: libpng's errors longjmp here.
bool Direct(png_structp png, png_infop info, uint8_t** pixels, png_bytepp* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  const png_byte colorType = png_get_color_type(png, info);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
    png_set_gray_to_rgb(png);
  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma))
    png_set_gamma(png, 2.2, gamma);
  else
    png_set_gamma(png, 2.2, 0.45455);
  png_set_invert_alpha(png);
  png_read_update_info(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  *pixels = static_cast<uint8_t*>(std::malloc(rowBytes * height));
  *rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * height));
  if (*pixels == nullptr || *rows == nullptr) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = *pixels + y * rowBytes;
  png_read_image(png, *rows);
  png_read_end(png, info);
  return true;
}

int DecodeDirect(const std::vector<uint8_t>& file) {
  Source src{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &src, SourceRead);
  uint8_t* pixels = nullptr;
  png_bytepp rows = nullptr;
  const bool ok = Direct(png, info, &pixels, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  const int first = ok ? pixels[0] : -1;
  std::free(rows);
  std::free(pixels);
  return first;
}

int DecodeCodec(nivellum::TMemoryStream& stream) {
  stream.SetPosition(0);
  nivellum::TPngImage image;
  image.LoadFromStream(stream);
  return image.FPixelData[0];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: nivellum-decode-in-node FILE.png [ROUNDS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (file.empty()) {
    std::fprintf(stderr, "%s: not readable\n", argv[1]);
    return 1;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 7;
  nivellum::TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  std::vector<double> codec, direct, ratios;
  std::mt19937 random(30);
  // One of each first, so that neither side meets a cold heap in the rounds.
  if (DecodeCodec(stream) < 0 || DecodeDirect(file) < 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    double times[2];
    const bool codecFirst = (random() & 1) != 0;
    for (int side = 0; side < 2; ++side) {
      const bool isCodec = (side == 0) == codecFirst;
      const auto start = std::chrono::steady_clock::now();
      const int first = isCodec ? DecodeCodec(stream) : DecodeDirect(file);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (first < 0) return 1;
      times[isCodec ? 0 : 1] = took.count();
    }
    codec.push_back(times[0]);
    direct.push_back(times[1]);
    ratios.push_back(times[0] / times[1]);
  }
  std::printf(
      "codec %.1f ms, libpng directly %.1f ms, codec / libpng %.3f (medians of %d rounds)\n",
      Median(codec), Median(direct), Median(ratios), rounds);
  return 0;
}
