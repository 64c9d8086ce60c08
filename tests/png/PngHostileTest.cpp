// Hostile input to the reader: headers and chunk lengths that claim far more
// than the file holds. Each is refused with a message, and none may make the
// reader take a large amount of memory first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"
#include "tests/support/PeakMemory.h"

using namespace nivellum;
using namespace pngtest;
using testsupport::kMiB;
using testsupport::PeakGrowthOf;

namespace {

// Generous for the tiny files below, far below what the hostile headers ask.
constexpr int64_t kMemoryBudget = 64 * kMiB;

// One chunk whose length field claims `claimed` bytes while only `data`
// follows; the file ends there.
Bytes ChunkClaiming(const char* type, uint32_t claimed, const Bytes& data) {
  return Cat({Be32(claimed), Str(type), data});
}

Bytes Plte(int entries) {
  Bytes data;
  for (int i = 0; i < entries; ++i) data.insert(data.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
  return Chunk("PLTE", data);
}

struct HostileCase {
  const char* Name;
  std::function<Bytes()> Make;
  bool ExpandToRgb;
  // "" when the read must fail with the stream's read error.
  const char* Message;
};

// Dimensions whose decoded buffer cannot be held (over 2^31 - 1 bytes),
// behind a valid header and a few bytes of image data.
Bytes OversizeFile(uint32_t width, uint32_t height, int bitDepth, int colorType) {
  Bytes file = PngFile({Ihdr(width, height, bitDepth, colorType)});
  if (colorType == 3) file = Cat({file, Plte(2)});
  return Cat({file, IdatOf({{0, 0, 0, 0}}), Iend()});
}

// libpng only warns about ancillary chunks beyond its chunk limit, then takes
// a buffer of the declared length for these types.
Bytes ChunkBeyondTheFile(const char* type) {
  return Cat({PngFile({Ihdr(32, 32, 8, 0)}), ChunkClaiming(type, 0x5F00001B, Str("Title"))});
}

const HostileCase kHostileCases[] = {
    {"Rgba100000Square", [] { return OversizeFile(100000, 100000, 8, 6); }, true,
     "Image too large"},
    {"Grey1BitMillionSquareExpanded", [] { return OversizeFile(1000000, 1000000, 1, 0); }, true,
     "Image too large"},
    {"Rgba16MillionWide", [] { return OversizeFile(1000000, 300, 16, 6); }, true,
     "Image too large"},
    {"PaletteIndicesUnexpanded", [] { return OversizeFile(1000000, 3000, 8, 3); }, false,
     "Image too large"},
    // Small enough to allocate, far more than a few bytes of data can fill.
    {"png_20000_square_rgba_in_a_few_bytes", [] { return OversizeFile(20000, 20000, 8, 6); }, true,
     "PNG image larger than its data can hold"},
    {"png_16000_square_grey_1bit_expanded", [] { return OversizeFile(16000, 16000, 1, 0); }, true,
     "PNG image larger than its data can hold"},
    {"png_40000_square_palette_indices", [] { return OversizeFile(40000, 40000, 8, 3); }, false,
     "PNG image larger than its data can hold"},
    {"png_interlaced_rgb_beyond_its_data",
     [] {
       return Cat({PngFile({Ihdr(8000, 8000, 8, 2, 1)}), IdatOf({{0, 0, 0, 0}}), Iend()});
     },
     true, "PNG image larger than its data can hold"},
    // Found by fuzzing: a 717-byte file with an iTXt chunk of 1.5 GB took
    // seconds and 1.5 GB before the read failed at the end of the stream.
    {"png_itxt_longer_than_file", [] { return ChunkBeyondTheFile("iTXt"); }, true, ""},
    {"png_text_longer_than_file", [] { return ChunkBeyondTheFile("tEXt"); }, true, ""},
    {"png_ztxt_longer_than_file", [] { return ChunkBeyondTheFile("zTXt"); }, true, ""},
    {"png_splt_longer_than_file", [] { return ChunkBeyondTheFile("sPLT"); }, true, ""},
    {"png_pcal_longer_than_file", [] { return ChunkBeyondTheFile("pCAL"); }, true, ""},
    {"png_scal_longer_than_file", [] { return ChunkBeyondTheFile("sCAL"); }, true, ""},
};

class PngHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(PngHostileTest, IsRefusedWithoutTakingMemory) {
  const HostileCase& c = GetParam();
  const Bytes file = c.Make();
  TPngImage image;
  image.FExpandToRgb = c.ExpandToRgb;
  TMemoryStream stream;
  Fill(stream, file);
  std::string message;
  const int64_t growth = PeakGrowthOf([&] {
    try {
      image.LoadFromStream(stream);
    } catch (const std::exception& e) {
      message = e.what();
    }
  });
  if (c.Message[0] == '\0')
    EXPECT_EQ(message, "Stream read error");
  else
    EXPECT_EQ(message, c.Message);
  EXPECT_EQ(image.FPixelData, nullptr);
  EXPECT_EQ(image.FPngPtr, nullptr);
  if (growth < 0) GTEST_SKIP() << "peak memory cannot be measured here";
  EXPECT_LT(growth, kMemoryBudget) << "peak memory rose by " << growth / kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(Files, PngHostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The rows of a grey 1031 x 1000 image, filtered, take 1000 x 1032 bytes, so
// at least 1000 bytes must follow the first IDAT header. With 999 the image
// is refused before its buffer exists; with 1000 the read goes on (and fails
// on the data, which is no deflate stream).
TEST(PngDataBound, TakesOneByteIn1032AfterTheImageDataStarts) {
  for (const size_t left : {size_t{999}, size_t{1000}}) {
    const Bytes file = Cat({PngFile({Ihdr(1031, 1000, 8, 0)}),
                            ChunkClaiming("IDAT", static_cast<uint32_t>(left), Bytes(left, 0))});
    TPngImage image;
    std::string message;
    try {
      Load(image, file);
    } catch (const Exception& e) {
      message = e.what();
    }
    if (left == 999)
      EXPECT_EQ(message, "PNG image larger than its data can hold");
    else
      EXPECT_NE(message, "PNG image larger than its data can hold");
  }
}

// zlib at its best on a picture of zeros comes close to deflate's limit; the
// file is read.
TEST(PngDataBound, ValidFileNearTheDeflateLimitIsRead) {
  const uint32_t width = 4000;
  const uint32_t height = 1000;
  std::vector<Bytes> rows(height, Bytes(width, 0));
  const Bytes idat = IdatOf(rows);
  const Bytes file = Cat({PngFile({Ihdr(width, height, 8, 0)}), idat, Iend()});
  const double ratio = static_cast<double>(height) * (width + 1) / static_cast<double>(idat.size());
  EXPECT_GT(ratio, 1000.0) << "not near the limit";
  TPngImage image;
  image.FExpandToRgb = false;
  Load(image, file);
  EXPECT_EQ(image.FHeight, height);
  EXPECT_EQ(image.FPixelData[static_cast<size_t>(width) * height - 1], 0);
}

// A stream that cannot tell its size: the bound does not apply, and the
// read is what it was before.
class SizelessStream : public TStream {
 public:
  explicit SizelessStream(Bytes data) : FData(std::move(data)) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(FData.size()) - FPosition);
    std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin != TSeekOrigin::soCurrent || offset != 0) throw EStreamError("cannot seek");
    return FPosition;
  }
  void SetSize(int64_t) override {}

 private:
  Bytes FData;
  int64_t FPosition = 0;
};

TEST(PngDataBound, StreamWithoutASizeIsReadAsBefore) {
  SizelessStream stream(ReadFile(TestData("pngsuite/basn2c08.png")));
  TPngImage image;
  image.LoadFromStream(stream);
  EXPECT_EQ(image.FWidth, 32u);
}

// A file cut short anywhere fails as the stream does when it has no more
// bytes to give; it never loads partly. Cut inside the four bytes the reader
// takes before libpng starts, nothing is announced either.
struct CutCase {
  const char* name;
  int percent;  // of the file kept
  bool started;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class PngTruncatedTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(PngTruncatedTest, FailsAsTheStreamRunsOut) {
  const Bytes whole = ReadFile(TestData("pngsuite/basn2c08.png"));
  const size_t cut = whole.size() * static_cast<size_t>(GetParam().percent) / 100;
  const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  TMemoryStream stream;
  try {
    image.LoadFromStream(Fill(stream, part));
    FAIL() << "a file of " << cut << " of " << whole.size() << " bytes loaded";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), SReadError);
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  EXPECT_EQ(image.FPixelData, nullptr);
  const std::vector<std::string> messages = log.Messages();
  if (GetParam().started) {
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Start PNG read");
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Ended PNG read"), 0);
  } else {
    EXPECT_TRUE(messages.empty());
  }
}

// basn2c08.png is 145 bytes: signature 0-7, IHDR 8-32, gAMA 33-48, IDAT
// 49-132, IEND 133-144.
INSTANTIATE_TEST_SUITE_P(
    Cuts, PngTruncatedTest,
    ::testing::Values(CutCase{"Empty", 0, false}, CutCase{"InTheFirstFourBytes", 2, false},
                      CutCase{"InTheIhdrHeader", 10, true}, CutCase{"InTheIhdrData", 30, true},
                      CutCase{"InTheImageData", 60, true}, CutCase{"InTheIendChunk", 99, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
