// Every well-formed PngSuite file, read by TPngImage and rendered into a new
// bitmap, against libpng driven directly with the same transformations and
// the documented compositing over the white of a freshly grown bitmap.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Graphics.h"
#include "png/PngImage.h"

namespace nivellum {
namespace {

namespace fs = std::filesystem;

// Builds an independent expected result for each PngSuite file and compares it byte for byte with
// what CopyToBitmap wrote. SuiteCases lists the files, ReadWithLibpng decodes one into an
// OracleImage, and the test body walks those rows beside the bitmap's scan lines. The channel
// count after libpng's transformations selects the comparison, so it must match the reader's
// before any pixel is looked at. OverWhite and the background fields supply the compositing that
// libpng is not asked to do.
struct OracleImage {
  uint32_t width = 0;
  uint32_t height = 0;
  // Colour type from the file header, before any transformation; it tells grey levels from palette
  // indices once both have one channel.
  int fileColorType = 0;
  int channels = 0;
  int sampleBytes = 1;  // libpng hands 16-bit samples most significant byte first
  size_t rowBytes = 0;
  std::vector<png_byte> pixels;
  // Points into pixels, so pixels must not be resized after these are set.
  std::vector<png_bytep> rows;
  std::vector<png_color> palette;  // kept when palette indices are not expanded
  uint8_t backgroundRed = 0;
  uint8_t backgroundGreen = 0;
  uint8_t backgroundBlue = 0;
};

// The background colour as the reader documents it, from libpng's bKGD record.
void TakeBackground(png_structp png, png_infop info, int bitDepth, int colorType,
                    OracleImage& out) {
  png_color_16p background = nullptr;
  // Without a bKGD chunk the background stays black, the fields' initial value.
  if (png_get_bKGD(png, info, &background) == 0 || background == nullptr) return;
  // Only the high byte counts: 0x1234 gives 0x12.
  if (bitDepth == 16) {
    out.backgroundRed = static_cast<uint8_t>(background->red >> 8);
    out.backgroundGreen = static_cast<uint8_t>(background->green >> 8);
    out.backgroundBlue = static_cast<uint8_t>(background->blue >> 8);
  } else if (colorType != PNG_COLOR_TYPE_GRAY || bitDepth == 8) {
    // Palette files of any depth come here too, because libpng has already looked up the bKGD
    // index and filled in red, green and blue. For 8-bit grey it copies the level into all three.
    out.backgroundRed = static_cast<uint8_t>(background->red & 0xFF);
    out.backgroundGreen = static_cast<uint8_t>(background->green & 0xFF);
    out.backgroundBlue = static_cast<uint8_t>(background->blue & 0xFF);
  } else {
    const unsigned grey = background->gray & 0xFF;
    // Stretches a low-depth level to 0..255: 2-bit level 2 becomes 2 * 85 = 170, 4-bit level 9
    // becomes 9 * 17 = 153.
    const unsigned scale = bitDepth == 1 ? 255 : bitDepth == 2 ? 85 : 17;
    const auto level = static_cast<uint8_t>(bitDepth == 1 ? (grey != 0 ? 255 : 0) : grey * scale);
    out.backgroundRed = out.backgroundGreen = out.backgroundBlue = level;
  }
}

// libpng reports errors by longjmp; no object with a destructor lives in this
// frame, and `out` belongs to the caller.
bool ReadWithLibpng(FILE* file, bool expand, OracleImage& out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  // An error in any libpng call below returns here with a nonzero value, and both structs are
  // released before reporting failure.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_init_io(png, file);
  png_read_info(png, info);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  int interlace = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
  out.width = width;
  out.height = height;
  out.fileColorType = colorType;
  TakeBackground(png, info, bitDepth, colorType, out);

  if (expand && colorType == PNG_COLOR_TYPE_PALETTE && bitDepth <= 8) png_set_palette_to_rgb(png);
  // Only 8-bit palettes are kept. For lower depths the palette stays empty and the test compares
  // indices alone.
  if (!expand && colorType == PNG_COLOR_TYPE_PALETTE && bitDepth == 8) {
    png_colorp entries = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &entries, &count);
    out.palette.assign(entries, entries + count);
  }
  // Done in both modes, so one-channel grey samples are full-range levels and not packed codes.
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // A palette file with tRNS becomes four-channel here even when expand is false; grey with tRNS
  // gains an alpha channel.
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) png_set_tRNS_to_alpha(png);
  if (expand && (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA))
    png_set_gray_to_rgb(png);
  // Without gAMA the assumed file gamma is about 1 / 2.2, which cancels the 2.2 screen gamma and
  // leaves samples as stored.
  double fileGamma = 0.0;
  if (png_get_gAMA(png, info, &fileGamma) != 0)
    png_set_gamma(png, 2.2, fileGamma);
  else
    png_set_gamma(png, 2.2, 0.45455);
  // From here 0 means opaque and 255 transparent, the sense OverWhite expects.
  png_set_invert_alpha(png);
  // Gives each palette index below 8 bits its own byte, so the test can address pixels by x.
  if (bitDepth < 8) png_set_packing(png);
  if (interlace == PNG_INTERLACE_ADAM7) png_set_interlace_handling(png);
  // Must follow every png_set call and precede the queries below, which would otherwise describe
  // the untransformed layout.
  png_read_update_info(png, info);

  out.channels = png_get_channels(png, info);
  out.sampleBytes = png_get_bit_depth(png, info) == 16 ? 2 : 1;
  out.rowBytes = png_get_rowbytes(png, info);
  out.pixels.resize(out.rowBytes * height);
  out.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) out.rows[y] = out.pixels.data() + y * out.rowBytes;
  png_read_image(png, out.rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Inverted alpha over the white of a new bitmap.
uint8_t OverWhite(uint8_t sample, uint8_t alpha, uint8_t background) {
  if (alpha == 0) return sample;
  if (alpha == 255) return background;
  // The division truncates, and the comparison is exact: sample 100 with alpha 128 gives (32640 +
  // 12700) / 255 = 177, not 178.
  return static_cast<uint8_t>((255 * alpha + (255 - alpha) * sample) / 255);
}

struct SuiteCase {
  std::string file;
  bool expand;
};

// GoogleTest finds this by argument lookup and uses it to describe the parameter in failure
// output.
void PrintTo(const SuiteCase& c, std::ostream* os) {
  *os << c.file << (c.expand ? " expanded to RGB" : " in its own layout");
}

std::vector<SuiteCase> SuiteCases() {
  std::vector<std::string> files;
  const fs::path dir = fs::path(NIVELLUM_TESTDATA) / "pngsuite";
  std::error_code error;
  // With the error code overload, a directory that cannot be opened yields no entries instead of
  // an exception.
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    // PngSuite starts the names of its deliberately corrupt files with x.
    if (entry.path().extension() == ".png" && name[0] != 'x') files.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the test order stable.
  std::sort(files.begin(), files.end());
  std::vector<SuiteCase> cases;
  for (const auto& file : files) {
    cases.push_back({file, true});
    // RGB and RGBA files render the same either way: one case is enough.
    std::ifstream in(dir / file, std::ios::binary);
    char header[26] = {};
    in.read(header, sizeof header);
    // Byte 25 is the IHDR colour type: 8 signature bytes, 8 of chunk length and type, 8 of width
    // and height, then the depth. 2 is RGB and 6 is RGBA.
    if (header[25] != 2 && header[25] != 6) cases.push_back({file, false});
  }
  return cases;
}

class PngRenderOracle : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(PngRenderOracle, MatchesLibpng) {
  const SuiteCase& c = GetParam();
  const std::string path = (fs::path(NIVELLUM_TESTDATA) / "pngsuite" / c.file).string();

  OracleImage oracle;
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr) << path;
  const bool decoded = ReadWithLibpng(file, c.expand, oracle);
  // Closed before the assertion, which would leave the function on failure.
  std::fclose(file);
  ASSERT_TRUE(decoded) << "libpng refused " << path;

  TPngImage image;
  // Set before loading, so that the reader decodes into the same layout as the oracle.
  image.FExpandToRgb = c.expand;
  image.LoadFromFile(path);
  ASSERT_EQ(image.FChannels, oracle.channels);
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  ASSERT_EQ(bitmap.GetWidth(), static_cast<int>(oracle.width));
  ASSERT_EQ(bitmap.GetHeight(), static_cast<int>(oracle.height));
  ASSERT_EQ(bitmap.GetPixelFormat(),
            oracle.channels == 1 ? TPixelFormat::pf8bit : TPixelFormat::pf24bit);

  int mismatches = 0;
  std::ostringstream first;
  const int step = oracle.sampleBytes;
  for (uint32_t y = 0; y < oracle.height; ++y) {
    const png_byte* source = oracle.rows[y];
    const uint8_t* target = bitmap.ScanLine(static_cast<int>(y));
    for (uint32_t x = 0; x < oracle.width; ++x) {
      const png_byte* p = source + static_cast<size_t>(x) * oracle.channels * step;
      // Reads the first byte of sample k, the high one at 16 bits. With four 16-bit channels,
      // pixel 2 starts at byte 16 and its alpha is read at byte 22.
      const auto sample = [&](int k) { return p[k * step]; };
      bool same = true;
      switch (oracle.channels) {
        case 1: {
          const auto xi = static_cast<int>(x);
          const auto yi = static_cast<int>(y);
          if (oracle.fileColorType != PNG_COLOR_TYPE_PALETTE) {
            const uint8_t g = sample(0);
            // Checks the stored byte and also the colour shown through the bitmap's palette, so a
            // wrong grey ramp fails even when the bytes match.
            same = target[x] == g && bitmap.GetPixelColor(xi, yi) == RGB(g, g, g);
          } else if (!oracle.palette.empty()) {
            const png_color& e = oracle.palette[sample(0)];
            same = target[x] == sample(0) &&
                   bitmap.GetPixelColor(xi, yi) == RGB(e.red, e.green, e.blue);
          } else {
            same = target[x] == sample(0);  // indices without known colours
          }
          break;
        }
        case 2: {
          const uint8_t g = sample(0);
          const uint8_t a = sample(1);
          // Grey is equal in all three bytes, but the background may differ per colour, so each is
          // checked in the bitmap's blue, green, red order.
          same = target[3 * x] == OverWhite(g, a, oracle.backgroundBlue) &&
                 target[3 * x + 1] == OverWhite(g, a, oracle.backgroundGreen) &&
                 target[3 * x + 2] == OverWhite(g, a, oracle.backgroundRed);
          break;
        }
        case 3:
          same = target[3 * x] == sample(2) && target[3 * x + 1] == sample(1) &&
                 target[3 * x + 2] == sample(0);
          break;
        case 4: {
          const uint8_t a = sample(3);
          same = target[3 * x] == OverWhite(sample(2), a, oracle.backgroundBlue) &&
                 target[3 * x + 1] == OverWhite(sample(1), a, oracle.backgroundGreen) &&
                 target[3 * x + 2] == OverWhite(sample(0), a, oracle.backgroundRed);
          break;
        }
        default:
          FAIL() << "unexpected channel count " << oracle.channels;
      }
      // The counter advances only for a bad pixel, and only the first one is described, which
      // keeps a wholly wrong image to one message.
      if (!same && mismatches++ == 0) first << "first mismatch at " << x << "," << y;
    }
  }
  EXPECT_EQ(mismatches, 0) << first.str();
}

INSTANTIATE_TEST_SUITE_P(PngSuite, PngRenderOracle, ::testing::ValuesIn(SuiteCases()),
                         [](const auto& param) {
                           // Drops the four characters of ".png"; the suffix keeps the two cases
                           // of one file apart, as test names must be unique.
                           std::string name =
                               param.param.file.substr(0, param.param.file.size() - 4);
                           return name + (param.param.expand ? "_rgb" : "_native");
                         });

}  // namespace
}  // namespace nivellum
