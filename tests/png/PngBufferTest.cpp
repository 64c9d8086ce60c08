// Who frees FPixelData: the image's own buffer and a caller's stored in its
// place are both new[] blocks at every size, and pixels taken out of the
// image outlive it. The sanitizer builds check each release.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// The picture is built by setting the fields directly, without a load: 3 grey pixels of 8 bits
// make rows of 3 bytes, so two rows fill the 6 bytes. Neither new[] array is deleted here, since
// both pass to the image.
TEST(PngPixelBuffer, ACallersOwnBufferIsWrittenAndFreedByTheImage) {
  auto* image = new TPngImage;
  image->FWidth = 3;
  image->FHeight = 2;
  image->FColorType = 0;
  image->FBitDepth = 8;
  image->FRowBytes = 3;
  image->FPixelData = new uint8_t[6]{10, 20, 30, 40, 50, 60};
  image->FRowPointers = new uint8_t* [2] { image->FPixelData, image->FPixelData + 3 };
  TMemoryStream out;
  image->SaveToStream(out);
  const Decoded held = PlainDecode(Contents(out));
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.Rows(), (std::vector<Bytes>{{10, 20, 30}, {40, 50, 60}}));
  // Freed with delete[], as a new[] block must be.
  image->Release();
}

TEST(PngPixelBuffer, ACallersBufferInPlaceOfTheReadOneIsTakenOver) {
  TPngImage image;
  image.FExpandToRgb = false;
  image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  const size_t size = static_cast<size_t>(image.FHeight) * image.FRowBytes;
  auto* mine = new uint8_t[size];
  std::memcpy(mine, image.FPixelData, size);
  // The read's buffer is a new[] block like any other: the caller that
  // replaces it frees it.
  delete[] image.FPixelData;
  image.FPixelData = mine;
  for (uint32_t y = 0; y < image.FHeight; ++y)
    image.FRowPointers[y] = mine + static_cast<size_t>(y) * image.FRowBytes;
  for (size_t i = 0; i < size; ++i) mine[i] = static_cast<uint8_t>(mine[i] ^ 0x5A);
  TMemoryStream out;
  image.SaveToStream(out);
  const Decoded held = PlainDecode(Contents(out));
  ASSERT_TRUE(held.ok);
  for (uint32_t y = 0; y < image.FHeight; ++y)
    EXPECT_EQ(held.Row(y), Bytes(mine + y * image.FRowBytes, mine + (y + 1) * image.FRowBytes));
}

struct TakeCase {
  const char* name;
  uint32_t width, height;  // of an 8-bit RGB picture made here
};

class PngTakePixels : public testing::TestWithParam<TakeCase> {};

TEST_P(PngTakePixels, TheReadBufferOutlivesTheImage) {
  const TakeCase& c = GetParam();
  std::vector<Bytes> rows(c.height, Bytes(c.width * 3));
  // Values wrap at 256 and differ between neighbouring bytes and rows, so a shifted or swapped row
  // shows up: x = 6, y = 4 gives 18 + 20 = 38.
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < c.width * 3; ++x) rows[y][x] = static_cast<uint8_t>(x * 3 + y * 5);
  const Bytes file = PngFile({Ihdr(c.width, c.height, 8, 2), IdatOf(rows), Iend()});

  std::shared_ptr<uint8_t[]> pixels;
  {
    auto* image = new TPngImage;
    TMemoryStream in;
    Fill(in, file);
    image->LoadFromStream(in);
    // Rows must be packed without padding (7 pixels give 21 bytes), because the final comparison
    // steps through the taken block by width * 3.
    ASSERT_EQ(image->FRowBytes, static_cast<int32_t>(c.width * 3));
    // Taking the pixels clears the row pointers as well, as they would otherwise point into a
    // block the image no longer owns. A later write then has no pixels and must raise instead of
    // reading through them.
    pixels = image->TakePixelData();
    EXPECT_EQ(image->FPixelData, nullptr);
    EXPECT_EQ(image->FRowPointers, nullptr);
    TMemoryStream out;
    EXPECT_THROW(image->SaveToStream(out), EInvalidGraphicOperation);
    image->Release();
  }
  ASSERT_NE(pixels, nullptr);
  // The image is gone by now, so the expected rows come from decoding the same file separately.
  const Decoded held = PlainDecode(file);
  ASSERT_TRUE(held.ok);
  for (uint32_t y = 0; y < c.height; ++y)
    ASSERT_EQ(std::memcmp(pixels.get() + static_cast<size_t>(y) * c.width * 3, held.Row(y).data(),
                          c.width * 3),
              0)
        << y;
}

INSTANTIATE_TEST_SUITE_P(Cases, PngTakePixels,
                         testing::Values(TakeCase{"Small", 7, 5},
                                         // 3 MiB: a block with huge pages advised.
                                         TakeCase{"Large", 1024, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// No size, row pointers or header fields are set: taking the buffer depends on FPixelData alone.
// The equal address shows that the block itself is handed over, not a copy, and the shared pointer
// then frees it.
TEST(PngPixelBuffer, TakingACallersBufferHandsItBack) {
  TPngImage image;
  auto* mine = new uint8_t[4]{1, 2, 3, 4};
  image.FPixelData = mine;
  const std::shared_ptr<uint8_t[]> pixels = image.TakePixelData();
  EXPECT_EQ(pixels.get(), mine);
  EXPECT_EQ(image.FPixelData, nullptr);
}

// The rule that holds at every size: the image's own buffer is a new[] block,
// so code written for the earlier rule may delete[] it and store one of its
// own. Above 2 MiB, where the buffer gets huge pages, as below.
struct OwnCase {
  const char* name;
  uint32_t width, height;  // of an 8-bit RGB picture made here
};

class PngCallerReplacesTheBuffer : public testing::TestWithParam<OwnCase> {};

TEST_P(PngCallerReplacesTheBuffer, DeletingTheReadBufferAndSettingItsOwn) {
  const OwnCase& c = GetParam();
  const uint32_t rowBytes = c.width * 3;
  std::vector<Bytes> rows(c.height, Bytes(rowBytes));
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t x = 0; x < rowBytes; ++x) rows[y][x] = static_cast<uint8_t>(x * 7 + y);
  auto* image = new TPngImage;
  Load(*image, PngFile({Ihdr(c.width, c.height, 8, 2), IdatOf(rows), Iend()}));
  ASSERT_EQ(image->FRowBytes, static_cast<int32_t>(rowBytes));

  const size_t size = static_cast<size_t>(rowBytes) * c.height;
  delete[] image->FPixelData;
  image->FPixelData = new uint8_t[size];
  for (size_t i = 0; i < size; ++i) image->FPixelData[i] = static_cast<uint8_t>(i % 251);
  for (uint32_t y = 0; y < c.height; ++y)
    image->FRowPointers[y] = image->FPixelData + static_cast<size_t>(y) * rowBytes;

  const Decoded written = PlainDecode(Write(*image));
  ASSERT_TRUE(written.ok) << written.error;
  for (uint32_t y = 0; y < c.height; y += c.height / 4) {
    const Bytes row = written.Row(y);
    for (uint32_t x = 0; x < rowBytes; ++x) {
      const auto stored = static_cast<uint8_t>((static_cast<size_t>(y) * rowBytes + x) % 251);
      ASSERT_EQ(row[x], stored) << "row " << y << ", byte " << x;
    }
  }
  // The image frees the caller's block with delete[].
  image->Release();
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngCallerReplacesTheBuffer,
                         testing::Values(OwnCase{"Small", 5, 4},
                                         // 4 MiB, above the 2 MiB where huge pages start.
                                         OwnCase{"FourMiB", 1024, 1366}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ZeroCase {
  const char* name;
  uint32_t width, height;  // 8-bit RGB
};

class PngAllocatedRows : public testing::TestWithParam<ZeroCase> {};

// Each allocation follows the release of one of the same size that was
// filled, so a block handed out again without clearing shows the old bytes.
TEST_P(PngAllocatedRows, StartAsZerosEveryTime) {
  const ZeroCase& c = GetParam();
  TPngImage image;
  image.FWidth = c.width;
  image.FHeight = c.height;
  image.FColorType = 2;
  image.FBitDepth = 8;
  image.FChannels = 3;
  image.FRowBytes = static_cast<int32_t>(c.width * 3);
  const size_t size = static_cast<size_t>(c.height) * c.width * 3;
  for (int round = 0; round < 4; ++round) {
    image.AllocateRows();
    ASSERT_NE(image.FPixelData, nullptr);
    size_t nonZero = 0;
    for (size_t i = 0; i < size; ++i) nonZero += image.FPixelData[i] != 0;
    EXPECT_EQ(nonZero, 0u) << "round " << round << " of " << size << " bytes";
    std::memset(image.FPixelData, 0xA5, size);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngAllocatedRows,
                         testing::Values(ZeroCase{"Small", 40, 30},
                                         // 3 MiB, above the 2 MiB where huge pages start.
                                         ZeroCase{"ThreeMiB", 1024, 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngPixelBuffer, AllocatedRowsAreANewArrayAtEverySize) {
  for (const uint32_t side : {4u, 1024u}) {
    TPngImage image;
    image.FWidth = side;
    image.FHeight = side;
    image.FChannels = 4;
    image.FRowBytes = static_cast<int32_t>(side * 4);
    image.AllocateRows();
    ASSERT_NE(image.FPixelData, nullptr);
    delete[] image.FPixelData;
    image.FPixelData = nullptr;
  }
}

}  // namespace
