// Whole files whose rows carry chosen filter types, in turn and in runs, at
// every colour type and bit depth: the codec's read (over the private
// libpng, its own unfilters) must give the pixels the file holds, and
// Debian's libpng driven directly must give back the very bytes that were
// filtered. The filtering here is written from the format (the same formulas
// as the unfilters' own tests, run forwards), the files put together by hand.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "PngReference.h"
#include "PngTestSupport.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// One scanline under filter type `type`: the filter byte, then each byte less
// its predictor (a left, b above, c above-left; bpp bytes to the left, at
// least one).
Bytes Filtered(int type, const Bytes& row, const Bytes& prior, size_t bpp) {
  Bytes out{static_cast<uint8_t>(type)};
  for (size_t i = 0; i < row.size(); ++i) {
    const int a = i >= bpp ? row[i - bpp] : 0;
    const int b = prior[i];
    const int c = i >= bpp ? prior[i - bpp] : 0;
    const int predictor = type == 1 ? a : type == 2 ? b : type == 3 ? (a + b) / 2
                          : type == 4 ? pngref::Paeth(a, b, c) : 0;
    out.push_back(static_cast<uint8_t>(row[i] - predictor));
  }
  return out;
}

struct FileCase {
  int colorType, bitDepth;
  uint32_t width;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << "type " << c.colorType << " depth " << c.bitDepth << " width " << c.width;
}

int Channels(int colorType) {
  return colorType == 0 || colorType == 3 ? 1 : colorType == 4 ? 2 : colorType == 2 ? 3 : 4;
}

// Rows of random bytes, of bytes 0 and 255 only (where Paeth's distances
// tie and Average rounds), and of slow ramps; the bits past a row's last
// pixel zero.
std::vector<Bytes> Rows(const FileCase& c, size_t rowBytes, uint32_t height) {
  std::mt19937 random(static_cast<unsigned>(c.colorType * 100 + c.bitDepth * 10 + c.width));
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 1);
  std::vector<Bytes> rows;
  const size_t bits = size_t{c.width} * static_cast<size_t>(Channels(c.colorType) * c.bitDepth);
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row(rowBytes);
    for (size_t i = 0; i < rowBytes; ++i) {
      switch (y % 3) {
        case 0: row[i] = static_cast<uint8_t>(byte(random)); break;
        case 1: row[i] = coin(random) ? 255 : 0; break;
        default: row[i] = static_cast<uint8_t>(i * 3 + y * 5); break;
      }
    }
    if (bits % 8 != 0) row.back() &= static_cast<uint8_t>(0xFF << (8 - bits % 8));
    rows.push_back(row);
  }
  return rows;
}

class PngFilterFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(PngFilterFile, ReadGivesThePixelsEveryFilterCarries) {
  const FileCase c = GetParam();
  const size_t bitsPerPixel = static_cast<size_t>(Channels(c.colorType) * c.bitDepth);
  const size_t rowBytes = (c.width * bitsPerPixel + 7) / 8;
  const size_t bpp = std::max<size_t>(1, bitsPerPixel / 8);
  // Each type after each, runs of the same, and Paeth and Average after a
  // row that is not its own type.
  const int types[] = {0, 1, 2, 3, 4, 4, 3, 3, 2, 2, 1, 1, 4, 0, 3, 1, 4, 2, 0, 4, 1, 3, 2, 4};
  const auto height = static_cast<uint32_t>(std::size(types));
  const std::vector<Bytes> rows = Rows(c, rowBytes, height);

  Bytes raw, prior(rowBytes, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const Bytes line = Filtered(types[y], rows[y], prior, bpp);
    raw.insert(raw.end(), line.begin(), line.end());
    prior = rows[y];
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  ASSERT_EQ(compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  packed.resize(size);
  std::vector<Bytes> chunks{Ihdr(c.width, height, c.bitDepth, c.colorType)};
  if (c.colorType == 3) {
    Bytes palette;
    for (int i = 0; i < (1 << c.bitDepth); ++i)
      palette.insert(palette.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                     static_cast<uint8_t>(i * 7)});
    chunks.push_back(Chunk("PLTE", palette));
  }
  chunks.push_back(Chunk("IDAT", packed));
  chunks.push_back(Iend());
  const Bytes file = PngFile(chunks);

  // Debian's libpng: the bytes before filtering, row for row.
  const Decoded plain = PlainDecode(file);
  ASSERT_TRUE(plain.ok) << plain.error;
  ASSERT_EQ(plain.rowBytes, rowBytes);
  for (uint32_t y = 0; y < height; ++y)
    ASSERT_EQ(plain.Row(y), rows[y]) << "Debian's libpng, row " << y << " (filter " << types[y]
                                     << ")";

  // The codec: what the format says these pixels read as.
  TPngImage image;
  Load(image, file);
  EXPECT_EQ(ReadMismatches(image, pngref::ExpectRead(pngref::Decode(file), true)), "");
}

std::vector<FileCase> Cases() {
  const int depths[][6] = {{0, 1, 2, 4, 8, 16}, {2, 8, 16}, {3, 1, 2, 4, 8}, {4, 8, 16},
                           {6, 8, 16}};
  const size_t counts[] = {6, 3, 5, 3, 3};
  std::vector<FileCase> cases;
  for (size_t t = 0; t < 5; ++t)
    for (size_t d = 1; d < counts[t]; ++d)
      for (uint32_t width : {1u, 3u, 17u, 64u, 333u})
        cases.push_back({depths[t][0], depths[t][d], width});
  return cases;
}

std::string CaseName(const ::testing::TestParamInfo<FileCase>& info) {
  return "Type" + std::to_string(info.param.colorType) + "Depth" +
         std::to_string(info.param.bitDepth) + "Width" + std::to_string(info.param.width);
}

INSTANTIATE_TEST_SUITE_P(Filters, PngFilterFile, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
