// TBitmap's pixel store at sizes of megabytes, where the memory comes from the
// kernel rather than the C library and the rows lie bottom-up: new areas,
// row addressing, growth, copy-on-write and the BMP rows written from it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "platform/Classes.h"
#include "platform/Graphics.h"

namespace nivellum {
namespace {

struct LargeCase {
  const char* Name;
  int Width;
  int Height;
  TPixelFormat Format;
};

std::ostream& operator<<(std::ostream& out, const LargeCase& c) {
  return out << c.Name;
}

// Every picture here is above 2 MiB; the padded ones need more than one of
// the BMP writer's 1 MiB blocks.
const LargeCase kLargeCases[] = {
    {"TwentyFourBitRowsBackToBack", 1024, 1024, TPixelFormat::pf24bit},
    {"TwentyFourBitRowsWithOnePadByte", 1001, 1100, TPixelFormat::pf24bit},
    {"EightBitRowsWithThreePadBytes", 1001, 2200, TPixelFormat::pf8bit},
    {"OneBitRowsWithSpareBits", 4001, 4200, TPixelFormat::pf1bit},
};

size_t UsedBytes(const LargeCase& c) {
  return (static_cast<size_t>(c.Width) * BitsPerPixel(c.Format) + 7) / 8;
}

// A byte that differs between neighbouring rows and columns.
uint8_t Pattern(size_t x, int y) {
  return static_cast<uint8_t>(x * 7 + static_cast<size_t>(y) * 13 + 1);
}

class LargeBitmap : public ::testing::TestWithParam<LargeCase> {
 protected:
  void SetUp() override {
    const LargeCase& c = GetParam();
    Bitmap.SetPixelFormat(c.Format);
    Bitmap.SetSize(c.Width, c.Height);
  }

  // Writes the pattern into the pixel bytes of every row and `padding` into
  // whatever lies behind them.
  void Paint(uint8_t padding) {
    const size_t used = UsedBytes(GetParam());
    for (int y = 0; y < Bitmap.GetHeight(); ++y) {
      uint8_t* row = Bitmap.ScanLine(y);
      for (size_t x = 0; x < used; ++x) row[x] = Pattern(x, y);
      std::memset(row + used, padding, static_cast<size_t>(Bitmap.BytesPerScanline()) - used);
    }
  }

  TBitmap Bitmap;
};

TEST_P(LargeBitmap, NewPictureIsWhiteWithZeroPadding) {
  const LargeCase& c = GetParam();
  const size_t used = UsedBytes(c);
  for (int y = 0; y < c.Height; y += 7) {
    for (int x = 0; x < c.Width; x += 3)
      ASSERT_EQ(Bitmap.GetPixelColor(x, y), clWhite) << x << ", " << y;
    ASSERT_EQ(Bitmap.GetPixelColor(c.Width - 1, y), clWhite) << y;
    const uint8_t* row = static_cast<const TBitmap&>(Bitmap).ScanLine(y);
    for (size_t i = used; i < static_cast<size_t>(Bitmap.BytesPerScanline()); ++i)
      ASSERT_EQ(row[i], 0) << "row " << y << " byte " << i;
  }
}

TEST_P(LargeBitmap, EveryRowKeepsWhatWasWrittenIntoIt) {
  Paint(0);
  const size_t used = UsedBytes(GetParam());
  for (int y = 0; y < Bitmap.GetHeight(); ++y) {
    const uint8_t* row = static_cast<const TBitmap&>(Bitmap).ScanLine(y);
    for (size_t x = 0; x < used; ++x) ASSERT_EQ(row[x], Pattern(x, y)) << x << ", " << y;
  }
}

TEST_P(LargeBitmap, GrowingKeepsThePixelsAndFillsTheRestWhite) {
  const LargeCase& c = GetParam();
  Paint(0);
  Bitmap.SetSize(c.Width + 40, c.Height + 3);
  // The old pixels as bytes, away from the last byte, which may share bits
  // with the new columns.
  const size_t whole = static_cast<size_t>(c.Width) * BitsPerPixel(c.Format) / 8;
  for (int y = 0; y < c.Height; y += 5) {
    const uint8_t* row = static_cast<const TBitmap&>(Bitmap).ScanLine(y);
    for (size_t x = 0; x < whole; ++x) ASSERT_EQ(row[x], Pattern(x, y)) << x << ", " << y;
    for (int x = c.Width; x < c.Width + 40; ++x)
      ASSERT_EQ(Bitmap.GetPixelColor(x, y), clWhite) << x << ", " << y;
  }
  for (int y = c.Height; y < c.Height + 3; ++y)
    for (int x = 0; x < c.Width + 40; x += 11)
      ASSERT_EQ(Bitmap.GetPixelColor(x, y), clWhite) << x << ", " << y;
}

TEST_P(LargeBitmap, FirstWriterCopiesAndTheOtherStaysAsItWas) {
  Paint(0);
  TBitmap other;
  other.Assign(&Bitmap);
  ASSERT_EQ(other.ImageId(), Bitmap.ImageId());
  const int last = Bitmap.GetHeight() - 1;
  other.ScanLine(0)[0] = static_cast<uint8_t>(~Pattern(0, 0));
  other.ScanLine(last)[0] = static_cast<uint8_t>(~Pattern(0, last));
  EXPECT_NE(other.ImageId(), Bitmap.ImageId());
  const TBitmap& original = Bitmap;
  EXPECT_EQ(original.ScanLine(0)[0], Pattern(0, 0));
  EXPECT_EQ(original.ScanLine(last)[0], Pattern(0, last));
  const TBitmap& copy = other;
  EXPECT_EQ(copy.ScanLine(1)[5], Pattern(5, 1));
  EXPECT_EQ(copy.ScanLine(last)[0], static_cast<uint8_t>(~Pattern(0, last)));
}

uint32_t U32At(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Bytes of row padding scribbled on through ScanLine must not reach the file:
// rows are padded with zeros, and the spare bits of a 1-bit row's last byte
// are cleared.
TEST_P(LargeBitmap, BmpRowsRunBottomUpWithZeroPadding) {
  const LargeCase& c = GetParam();
  Paint(0xA5);
  TMemoryStream stream;
  Bitmap.SaveToStream(stream);
  const uint8_t* file = stream.Memory();
  const uint32_t offBits = U32At(file + 10);
  const auto rowBytes = static_cast<size_t>(Bitmap.BytesPerScanline());
  ASSERT_EQ(static_cast<int32_t>(U32At(file + 22)), c.Height);
  ASSERT_EQ(static_cast<size_t>(stream.GetSize()), offBits + rowBytes * c.Height);
  const size_t usedBits = static_cast<size_t>(c.Width) * BitsPerPixel(c.Format);
  const size_t whole = usedBits / 8;
  const int spareBits = static_cast<int>(8 - usedBits % 8) % 8;
  for (int y = 0; y < c.Height; ++y) {
    const uint8_t* written = file + offBits + static_cast<size_t>(c.Height - 1 - y) * rowBytes;
    for (size_t x = 0; x < whole; ++x) ASSERT_EQ(written[x], Pattern(x, y)) << x << ", " << y;
    size_t x = whole;
    if (spareBits != 0) {
      ASSERT_EQ(written[x], Pattern(x, y) & (0xFF << spareBits) & 0xFF) << "row " << y;
      ++x;
    }
    for (; x < rowBytes; ++x) ASSERT_EQ(written[x], 0) << "row " << y << " byte " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LargeBitmap, ::testing::ValuesIn(kLargeCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

}  // namespace
}  // namespace nivellum
