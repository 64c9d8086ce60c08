#pragma once

// The pixel store behind TBitmap and the helpers that Bitmap.cpp and
// BmpCodec.cpp share. Private to the platform library.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/Graphics.h"

namespace nivellum {

// The pixel memory of one picture, zeroed when made. Blocks of a few
// megabytes and more come straight from the kernel, already zero and in huge
// pages where it offers them: touching 48 MB 4 KiB at a time cost more than a
// quarter of a PNG to BMP conversion.
class TPixelBuffer {
 public:
  TPixelBuffer() = default;
  // size bytes, all zero; EOutOfMemory when they cannot be had.
  explicit TPixelBuffer(size_t size);
  TPixelBuffer(const TPixelBuffer& other);
  TPixelBuffer(TPixelBuffer&& other) noexcept;
  TPixelBuffer& operator=(TPixelBuffer other) noexcept;
  ~TPixelBuffer();

  uint8_t* data() { return FData; }
  const uint8_t* data() const { return FData; }
  size_t size() const { return FSize; }
  bool empty() const { return FSize == 0; }

 private:
  uint8_t* FData = nullptr;
  size_t FSize = 0;
  bool FMapped = false;  // from MapZeroedPages, else from calloc
};

// One picture: size, format, rows (each padded to 4 bytes) and the palette
// handle it owns. Shared between bitmaps by shared_ptr; never changed while
// shared (TBitmap::Detach copies first).
//
// The rows lie in memory bottom row first, as in a BMP file, so the writer
// sends the pixels as one block; Row(y) counts from the top as ScanLine does.
struct TBitmapImage {
  TBitmapImage() = default;
  ~TBitmapImage();
  TBitmapImage(const TBitmapImage&) = delete;
  TBitmapImage& operator=(const TBitmapImage&) = delete;

  int32_t Width = 0;
  int32_t Height = 0;
  TPixelFormat Format = TPixelFormat::pf24bit;  // never pfDevice
  int32_t RowBytes = 0;
  TPixelBuffer Pixels;
  HPALETTE Palette = nullptr;        // owned
  std::vector<PALETTEENTRY> Colors;  // the entries of Palette, read once

  // Takes ownership of palette and deletes the one held before.
  void ReplacePalette(HPALETTE palette);
  // A private copy: pixels and a copy of the palette handle.
  std::shared_ptr<TBitmapImage> Clone() const;

  uint8_t* Row(int32_t y) { return Pixels.data() + static_cast<size_t>(Height - 1 - y) * RowBytes; }
  const uint8_t* Row(int32_t y) const {
    return Pixels.data() + static_cast<size_t>(Height - 1 - y) * RowBytes;
  }
};

bool IsIndexed(TPixelFormat format);
// pfDevice becomes pf24bit.
TPixelFormat NormalFormat(TPixelFormat format);

// Bytes of one row of width pixels at bits per pixel, padded to 4 bytes; -1
// when it does not fit in 32 bits.
int64_t PaddedRowBytes(int64_t width, int bits);

// A picture of the given size and format with zeroed pixels and no palette.
// Sizes are checked before anything is allocated: more than 2^31 - 1 bytes of
// pixels, or memory running out, is EOutOfMemory.
std::shared_ptr<TBitmapImage> NewBitmapImage(int32_t width, int32_t height, TPixelFormat format);

// The colours an indexed picture's pixels stand for: its palette, or the
// format's default (black and white, 16 colours, halftone) when it has none.
const std::vector<PALETTEENTRY>& EffectiveColors(const TBitmapImage& image);
// The default palette of an indexed format as a new handle.
HPALETTE CreateDefaultPalette(TPixelFormat format);

inline uint32_t GetIndexAt(const uint8_t* row, int32_t x, int bits) {
  switch (bits) {
    case 1:
      return (row[x >> 3] >> (7 - (x & 7))) & 1u;
    case 4:
      return (x & 1) ? (row[x >> 1] & 0x0Fu) : (row[x >> 1] >> 4);
    default:
      return row[x];
  }
}

inline void SetIndexAt(uint8_t* row, int32_t x, int bits, uint32_t index) {
  switch (bits) {
    case 1: {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (x & 7));
      row[x >> 3] =
          static_cast<uint8_t>((index & 1u) ? (row[x >> 3] | mask) : (row[x >> 3] & ~mask));
      break;
    }
    case 4:
      if (x & 1)
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0xF0u) | (index & 0x0Fu));
      else
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0x0Fu) | ((index & 0x0Fu) << 4));
      break;
    default:
      row[x] = static_cast<uint8_t>(index);
  }
}

// A channel of `bits` bits scaled to 0..255 (v * 255 / max, truncated).
inline uint8_t ExpandChannel(uint32_t value, int bits) {
  if (bits <= 0) return 0;
  const uint64_t max = (uint64_t{1} << bits) - 1;
  return static_cast<uint8_t>(uint64_t{value} * 255u / max);
}

// The colour of pixel (x, y), which must lie inside the picture.
TColor ReadPixelColor(const TBitmapImage& image, int32_t x, int32_t y);

// Writes colours into one picture's pixels, mapping each to the picture's
// format (nearest palette entry for indexed formats, remembered per colour).
class TPixelWriter {
 public:
  explicit TPixelWriter(const TBitmapImage& image);
  void Write(uint8_t* row, int32_t x, TColor color);
  // The stored value of color: a palette index or the packed pixel.
  uint32_t Encode(TColor color);

 private:
  TPixelFormat FFormat;
  int FBits;
  const std::vector<PALETTEENTRY>* FColors;
  std::unordered_map<TColor, uint32_t> FCache;
};

// Reads a BMP from the stream's position into a new picture (BmpCodec.cpp).
std::shared_ptr<TBitmapImage> ReadBmpImage(TStream& stream);
// Writes the picture as a BMP file; nothing for a picture without pixels.
void WriteBmpImage(const TBitmapImage& image, TStream& stream);

}  // namespace nivellum
