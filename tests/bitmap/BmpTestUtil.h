#pragma once

// Helpers of the bitmap tests: BMP files built in code, files on disk and
// Pillow as the independent decoder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Graphics.h"

namespace bmptest {

using Bytes = std::vector<uint8_t>;

// A BMP file laid out field by field; everything after the information header
// (masks, colour table, pixels) is given as raw bytes.
struct BmpFixture {
  uint8_t Type[2] = {'B', 'M'};
  uint32_t OffBits = 0;  // 0: computed as the headers plus Tail's table part
  uint32_t HeaderSize = 40;
  int32_t Width = 1;
  int32_t Height = 1;
  uint16_t Planes = 1;
  uint16_t BitCount = 8;
  uint32_t Compression = 0;
  uint32_t SizeImage = 0;
  uint32_t ClrUsed = 0;
  uint32_t ClrImportant = 0;
  Bytes Table;   // masks and colour table
  Bytes Pixels;  // pixel data
};

Bytes BuildBmp(const BmpFixture& fixture);
// The 12-byte core header variant: 3-byte colour entries.
Bytes BuildCoreBmp(uint16_t width, uint16_t height, uint16_t bitCount, const Bytes& table,
                   const Bytes& pixels);

uint16_t Le16(const Bytes& bytes, size_t offset);
uint32_t Le32(const Bytes& bytes, size_t offset);
void PutLe32(Bytes& bytes, size_t offset, uint32_t value);

std::unique_ptr<nivellum::TMemoryStream> StreamOf(const Bytes& bytes);
Bytes BytesOf(nivellum::TMemoryStream& stream);
Bytes SaveToBytes(nivellum::TBitmap& bitmap);

Bytes ReadFileBytes(const std::filesystem::path& path);
void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes);
// A fresh directory for the running test under the build tree.
std::filesystem::path TestDir();

// Pillow's reading of a file, converted to RGB.
struct PilImage {
  bool Ok = false;
  int Width = 0;
  int Height = 0;
  Bytes Rgb;  // top row first
  nivellum::TColor Pixel(int x, int y) const;
};
PilImage DecodeWithPil(const std::filesystem::path& path);

// Builds a bitmap of the format with the given colours, row by row.
void FillColors(nivellum::TBitmap& bitmap, int width, int height,
                const std::vector<nivellum::TColor>& colors);

// The nearest entry by squared RGB distance, lowest index on a tie: written
// out here so the tests do not lean on the library's own search.
uint32_t NearestIndex(const std::vector<nivellum::PALETTEENTRY>& entries, nivellum::TColor color);
std::vector<nivellum::PALETTEENTRY> PaletteEntries(nivellum::HPALETTE palette);
nivellum::HPALETTE MakePalette(const std::vector<nivellum::PALETTEENTRY>& entries);
nivellum::HPALETTE GreyRamp(int count = 256);

}  // namespace bmptest
