#pragma once

// The one place that lays out a BMP file: the bitmap's save and
// nivellum-convert's direct PNG-to-BMP path both write through it.

#include <cstddef>
#include <cstdint>

#include "platform/Classes.h"
#include "platform/Graphics.h"

namespace nivellum {

// Writes a BMP file a block of rows at a time: the 14-byte file header, the
// 40-byte information header (biHeight positive, rows bottom-up), for 16 bits
// the 5-6-5 colour masks, the colour table, then the rows, bottom row first,
// each padded to a multiple of 4 bytes. Nothing goes between or after them.
class TBmpWriter {
 public:
  // Writes everything before the rows at once. A pf16bit picture is stored
  // with its 5-6-5 masks, pf15bit as plain 16-bit (5-5-5); the colour table
  // has colorCount entries (blue, green, red, 0). Raises EWriteError "Stream
  // write error" when the stream takes less.
  TBmpWriter(TStream& stream, uint32_t width, uint32_t height, TPixelFormat format,
             const PALETTEENTRY* colors, size_t colorCount);

  // Bytes of one stored row, padding included.
  size_t RowBytes() const { return FRowBytes; }
  // Bytes of the whole file.
  uint64_t FileBytes() const { return FHeadBytes + uint64_t{FRowBytes} * FHeight; }

  // The next count rows, bottom to top, RowBytes() bytes each with their
  // padding as it is to be stored (zero).
  void WriteRows(const uint8_t* rows, size_t count);

 private:
  TStream& FStream;
  uint32_t FHeight;
  size_t FRowBytes;
  uint32_t FHeadBytes;
};

}  // namespace nivellum
