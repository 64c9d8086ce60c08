// How each deflate engine and level does on the bytes libpng compresses: for
// each picture, its rows filtered as libpng filters them (Debian's libpng,
// driven directly, at the library's default filters None, Sub and Up; the
// card at its own None, Sub and Paeth), compressed by zlib at levels 1 to 9
// (libpng's settings: Z_FILTERED, a 32 KiB window, memLevel 8) and by ISA-L
// at levels 0 to 3, fed a row at a time into an 8 KiB output buffer, as
// libpng feeds its compressor. Prints the median CPU time of the rounds and
// the size of each, then, for each zlib level, the fastest engine whose
// output is no larger than zlib's at that level on every picture: the
// private libpng's level map (png/zshim/ZlibShimDeflate.cpp).
//
//   nivellum_deflate_levels PHOTO.ppm [ROUNDS] [SIDE]
//
// PHOTO.ppm is bench/pictures.sh's photo-4096.ppm; SIDE (default its own)
// crops it. From it come the photo-like RGB, an RGBA (its alpha the red of
// the picture turned over its diagonal), a grey (its luminance) and a
// screenshot-like RGB drawn here (flat windows, borders, title bars, text
// strokes); the card is drawn by the program's own renderer at 96 DPI.

#include <isa-l/igzip_lib.h>
#include <png.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Graphics.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Picture {
  std::string name;
  uint32_t width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int channels = 3;
  int filters = PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP;
  Bytes pixels;
  Bytes filtered;  // the rows as libpng hands them to deflate
  size_t rowBytes() const { return size_t{width} * static_cast<size_t>(channels); }
};

Bytes ReadPpm(const std::string& path, uint32_t& width, uint32_t& height) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int max = 0;
  in >> magic >> width >> height >> max;
  in.get();
  if (!in || magic != "P6" || max != 255) throw std::runtime_error("not an 8-bit P6 file: " + path);
  Bytes data(size_t{width} * height * 3);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!in) throw std::runtime_error("short file: " + path);
  return data;
}

void AppendOut(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void NoFlush(png_structp) {}

// libpng's own file of the picture at zlib level 1, then its image data
// inflated: the filtered rows, filter bytes and all.
Bytes FilteredRows(const Picture& p) {
  Bytes file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("libpng failed on " + p.name);
  png_set_write_fn(png, &file, AppendOut, NoFlush);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, p.width, p.height, 8, p.colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, p.filters);
  for (uint32_t y = 0; y < p.height; ++y) png_write_row(png, p.pixels.data() + y * p.rowBytes());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);

  Bytes idat;
  for (size_t at = 8; at + 12 <= file.size();) {
    const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                            (uint32_t{file[at + 2]} << 8) | file[at + 3];
    if (std::string(file.begin() + static_cast<long>(at) + 4,
                    file.begin() + static_cast<long>(at) + 8) == "IDAT")
      idat.insert(idat.end(), file.begin() + static_cast<long>(at) + 8,
                  file.begin() + static_cast<long>(at) + 8 + length);
    at += 12 + length;
  }
  Bytes raw((p.rowBytes() + 1) * p.height);
  uLongf size = raw.size();
  if (uncompress(raw.data(), &size, idat.data(), idat.size()) != Z_OK || size != raw.size())
    throw std::runtime_error("image data does not inflate: " + p.name);
  return raw;
}

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

extern "C" {
int z_deflateInit2_(z_streamp, int, int, int, int, int, const char*, int);
int z_deflate(z_streamp, int);
int z_deflateEnd(z_streamp);
}

// zlib, ISA-L, or the private libpng's deflate (png/zshim/) at a zlib level.
enum class Kind { kZlib, kIsal, kShim };
struct Engine {
  std::string name;
  Kind kind;
  int level;
};

// Compresses the filtered rows as libpng does; the output size.
size_t Compress(const Engine& e, const Picture& p) {
  static thread_local Bytes out(8192);
  const size_t row = p.rowBytes() + 1;
  size_t total = 0;
  if (e.kind != Kind::kIsal) {
    const bool shim = e.kind == Kind::kShim;
    auto run = shim ? z_deflate : deflate;
    z_stream z{};
    const int init = shim ? z_deflateInit2_(&z, e.level, Z_DEFLATED, 15, 8, Z_FILTERED,
                                            ZLIB_VERSION, sizeof(z_stream))
                          : deflateInit2(&z, e.level, Z_DEFLATED, 15, 8, Z_FILTERED);
    if (init != Z_OK) throw std::runtime_error("deflateInit2");
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (uint32_t y = 0; y <= p.height; ++y) {
      const bool last = y == p.height;
      z.next_in = last ? nullptr : const_cast<unsigned char*>(p.filtered.data() + y * row);
      z.avail_in = last ? 0 : static_cast<uInt>(row);
      for (;;) {
        const int r = run(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (z.avail_out == 0) {
          total += out.size();
          z.next_out = out.data();
          z.avail_out = static_cast<uInt>(out.size());
          continue;
        }
        if (r == Z_STREAM_END || (!last && z.avail_in == 0)) break;
        if (r != Z_OK) throw std::runtime_error("deflate");
      }
    }
    total += out.size() - z.avail_out;
    if (shim) {
      z_deflateEnd(&z);
    } else {
      deflateEnd(&z);
    }
    return total;
  }
  static thread_local Bytes levelBuffer(ISAL_DEF_LVL3_DEFAULT);
  isal_zstream s{};
  isal_deflate_init(&s);
  s.level = static_cast<uint32_t>(e.level);
  s.level_buf = levelBuffer.data();
  s.level_buf_size = static_cast<uint32_t>(levelBuffer.size());
  s.gzip_flag = IGZIP_ZLIB;
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  for (uint32_t y = 0; y <= p.height; ++y) {
    const bool last = y == p.height;
    s.next_in = last ? nullptr : const_cast<unsigned char*>(p.filtered.data() + y * row);
    s.avail_in = last ? 0 : static_cast<uint32_t>(row);
    s.end_of_stream = last ? 1 : 0;
    for (;;) {
      if (isal_deflate(&s) != COMP_OK) throw std::runtime_error("isal_deflate");
      if (s.avail_out == 0) {
        total += out.size();
        s.next_out = out.data();
        s.avail_out = static_cast<uint32_t>(out.size());
        continue;
      }
      if (last ? s.internal_state.state == ZSTATE_END : s.avail_in == 0) break;
    }
  }
  total += out.size() - s.avail_out;
  return total;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Windows on a desktop: flat colours, one-pixel borders, gradient title bars
// and rows of text-like strokes, as a screenshot has them.
Bytes Screenshot(uint32_t w, uint32_t h) {
  Bytes px(size_t{w} * h * 3);
  auto put = [&](uint32_t x, uint32_t y, unsigned r, unsigned g, unsigned b) {
    if (x >= w || y >= h) return;
    unsigned char* q = &px[(size_t{y} * w + x) * 3];
    q[0] = static_cast<unsigned char>(r);
    q[1] = static_cast<unsigned char>(g);
    q[2] = static_cast<unsigned char>(b);
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) put(x, y, 58, 110, 165);
  std::mt19937 engine(7);
  auto random = [&engine]() { return static_cast<uint32_t>(engine()); };
  for (int window = 0; window < 40; ++window) {
    const uint32_t x0 = random() % w, y0 = random() % h;
    const uint32_t ww = 300 + random() % (w / 3), wh = 200 + random() % (h / 3);
    const unsigned shade = 225 + random() % 30;
    for (uint32_t y = y0; y < y0 + wh; ++y)
      for (uint32_t x = x0; x < x0 + ww; ++x) {
        const bool border = x == x0 || y == y0 || x == x0 + ww - 1 || y == y0 + wh - 1;
        if (border) {
          put(x, y, 90, 90, 90);
        } else if (y < y0 + 24) {
          const unsigned t = (x - x0) * 120 / ww;
          put(x, y, 20 + t, 60 + t / 2, 140);
        } else {
          put(x, y, shade, shade, shade);
        }
      }
    // Lines of text: glyphs of random strokes in a 7 x 11 cell.
    for (uint32_t line = y0 + 34; line + 11 < y0 + wh; line += 16) {
      const uint32_t length = 20 + random() % (ww / 8);
      for (uint32_t c = 0; c < length && x0 + 8 + c * 8 + 7 < x0 + ww; ++c) {
        if (random() % 6 == 0) continue;  // a space
        const unsigned glyph = random();
        for (uint32_t gy = 0; gy < 11; ++gy)
          for (uint32_t gx = 0; gx < 7; ++gx)
            if ((glyph >> ((gy * 3 + gx) % 31)) & ((gy % 3 == 0 || gx % 3 == 0) ? 1u : 0u))
              put(x0 + 8 + c * 8 + gx, line + gy, 20, 20, 20);
      }
    }
  }
  return px;
}

Picture Make(const std::string& name, uint32_t width, uint32_t height, int colorType, int channels,
             int filters = PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_UP) {
  Picture p;
  p.name = name;
  p.width = width;
  p.height = height;
  p.colorType = colorType;
  p.channels = channels;
  p.filters = filters;
  return p;
}

std::vector<Picture> Pictures(const std::string& ppm, uint32_t side) {
  uint32_t w = 0, h = 0;
  const Bytes photo = ReadPpm(ppm, w, h);
  side = side == 0 ? std::min(w, h) : std::min({side, w, h});
  std::vector<Picture> pictures;
  Picture rgb = Make("photo RGB", side, side, PNG_COLOR_TYPE_RGB, 3);
  Picture rgba = Make("photo RGBA", side, side, PNG_COLOR_TYPE_RGBA, 4);
  Picture grey = Make("photo grey", side, side, PNG_COLOR_TYPE_GRAY, 1);
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) {
      const unsigned char* q = &photo[(size_t{y} * w + x) * 3];
      rgb.pixels.insert(rgb.pixels.end(), q, q + 3);
      rgba.pixels.insert(rgba.pixels.end(), q, q + 3);
      rgba.pixels.push_back(photo[(size_t{x} * w + y) * 3]);
      grey.pixels.push_back(
          static_cast<unsigned char>((q[0] * 299 + q[1] * 587 + q[2] * 114 + 500) / 1000));
    }
  pictures.push_back(std::move(rgb));
  pictures.push_back(std::move(rgba));
  pictures.push_back(std::move(grey));
  Picture screen = Make("screenshot RGB", side, side, PNG_COLOR_TYPE_RGB, 3);
  screen.pixels = Screenshot(side, side);
  pictures.push_back(std::move(screen));

  nivellum::SetScreenPixelsPerInch(96);
  nivellum::TExtBitmap card;
  card.SetWidth(400);
  card.SetHeight(450);
  card.SetPixelFormat(nivellum::TPixelFormat::pf8bit);
  card.SetGreyPalette();
  nivellum::DrawTestCard(card);
  Picture c = Make("card (its filters)", 400, 450, PNG_COLOR_TYPE_GRAY, 1,
                   PNG_FILTER_NONE | PNG_FILTER_SUB | PNG_FILTER_PAETH);
  for (int y = 0; y < 450; ++y) {
    const uint8_t* row = card.ScanLine(y);
    c.pixels.insert(c.pixels.end(), row, row + 400);
  }
  pictures.push_back(std::move(c));
  for (Picture& p : pictures) p.filtered = FilteredRows(p);
  return pictures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: nivellum_deflate_levels PHOTO.ppm [ROUNDS] [SIDE]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint32_t side = argc > 3 ? static_cast<uint32_t>(std::atoi(argv[3])) : 0;
  const std::vector<Picture> pictures = Pictures(argv[1], side);
  std::vector<Engine> engines;
  for (int level = 1; level <= 9; ++level)
    engines.push_back({"zlib " + std::to_string(level), Kind::kZlib, level});
  for (int level = 0; level <= 3; ++level)
    engines.push_back({"ISA-L " + std::to_string(level), Kind::kIsal, level});
  // What the private libpng writes at each zlib level, after the map.
  for (int level = 1; level <= 4; ++level)
    engines.push_back({"ours " + std::to_string(level), Kind::kShim, level});

  // Every round runs every pair once, in a fresh random order.
  const size_t pairs = engines.size() * pictures.size();
  std::vector<std::vector<double>> seconds(pairs);
  std::vector<size_t> sizes(pairs);
  std::mt19937 random(1);
  for (int round = 0; round < rounds; ++round) {
    std::vector<size_t> order(pairs);
    for (size_t i = 0; i < pairs; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), random);
    for (const size_t i : order) {
      const Engine& e = engines[i / pictures.size()];
      const Picture& p = pictures[i % pictures.size()];
      const double start = CpuSeconds();
      sizes[i] = Compress(e, p);
      seconds[i].push_back(CpuSeconds() - start);
    }
    std::fprintf(stderr, "round %d of %d\n", round + 1, rounds);
  }

  std::printf("| engine |");
  for (const Picture& p : pictures) std::printf(" %s: ms | bytes |", p.name.c_str());
  std::printf("\n|---|");
  for (size_t i = 0; i < pictures.size(); ++i) std::printf("---:|---:|");
  std::printf("\n");
  std::vector<double> median(pairs);
  for (size_t e = 0; e < engines.size(); ++e) {
    std::printf("| %s |", engines[e].name.c_str());
    for (size_t p = 0; p < pictures.size(); ++p) {
      const size_t i = e * pictures.size() + p;
      median[i] = Median(seconds[i]);
      std::printf(" %.1f | %zu |", median[i] * 1000, sizes[i]);
    }
    std::printf("\n");
  }

  // For each zlib level: the engines no larger on every picture, the fastest
  // of them by the sum of the pictures' median times.
  std::printf(
      "\n| zlib level | fastest no larger on every picture | its time / zlib's "
      "|\n|---:|---|---:|\n");
  for (int level = 1; level <= 9; ++level) {
    const size_t base = static_cast<size_t>(level - 1);
    size_t best = base;
    auto total = [&](size_t e) {
      double t = 0;
      for (size_t p = 0; p < pictures.size(); ++p) t += median[e * pictures.size() + p];
      return t;
    };
    for (size_t e = 0; e < engines.size(); ++e) {
      if (engines[e].kind == Kind::kShim) continue;
      bool noLarger = true;
      for (size_t p = 0; p < pictures.size(); ++p)
        noLarger = noLarger && sizes[e * pictures.size() + p] <= sizes[base * pictures.size() + p];
      if (noLarger && total(e) < total(best)) best = e;
    }
    std::printf("| %d | %s | %.3f |\n", level, engines[best].name.c_str(),
                total(best) / total(base));
  }
  return 0;
}
