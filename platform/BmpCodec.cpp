// The platform's BMP writer and loader (TBitmap::SaveToStream and
// TBitmap::LoadFromStream work through these).

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "platform/BitmapImage.h"
#include "platform/BmpWriter.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"

namespace nivellum {

namespace {

// A file may not make us allocate more than this for its pixels, whatever its
// header claims: a few bytes of RLE can describe a huge picture.
constexpr int64_t kMaxFileImageBytes = int64_t{1} << 30;

// Uncompressed rows: below this many pixels a file may declare any picture
// whatever it carries (a truncated file loads as far as it goes). Above it,
// every kMaxPixelsPerByte pixels need at least one byte of pixel data in the
// stream (a 1-bit row packs 8 pixels a byte), so a 100-byte file cannot make
// us clear gigabytes.
constexpr int64_t kPixelsWithoutData = int64_t{1} << 24;
constexpr int64_t kMaxPixelsPerByte = 256;

// RLE data says nothing about the picture's size: end-of-line and
// end-of-bitmap skip whole rows in two bytes. So RLE pictures get a pixel
// ceiling instead, which bounds what a few bytes can make us allocate and
// clear (64 MiB for RLE8).
constexpr int64_t kMaxRlePixels = int64_t{1} << 26;

constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3;

uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

[[noreturn]] void Invalid() {
  throw ECorruptImage(SInvalidBitmap);
}

int64_t Remaining(TStream& stream, int64_t size) {
  return size - stream.GetPosition();
}

// A colour channel as a bit mask: where it sits and how wide it is.
struct TChannelMask {
  uint32_t Mask = 0;
  int Shift = 0;
  int Bits = 0;

  static TChannelMask From(uint32_t mask) {
    TChannelMask m;
    m.Mask = mask;
    if (mask == 0) return m;
    m.Shift = std::countr_zero(mask);
    const uint32_t run = mask >> m.Shift;
    if ((run & (run + 1)) != 0) Invalid();  // not one contiguous run of bits
    m.Bits = std::popcount(mask);
    return m;
  }
  uint8_t Extract(uint32_t pixel) const { return ExpandChannel((pixel & Mask) >> Shift, Bits); }
};

// Decodes RLE8 or RLE4 data into an indexed picture. Rows run bottom-up
// unless topDown. Writes past the end of a row are dropped; the data ends at
// end-of-bitmap, at its last byte or when a row past the picture is reached.
void DecodeRle(const std::vector<uint8_t>& data, bool rle4, bool topDown, TBitmapImage& image) {
  const int bits = rle4 ? 4 : 8;
  const size_t n = data.size();
  int64_t x = 0, y = 0;
  const int64_t width = image.Width, height = image.Height;
  auto put = [&](uint32_t index) {
    if (x < width) {
      uint8_t* row = image.Row(static_cast<int32_t>(topDown ? y : height - 1 - y));
      SetIndexAt(row, static_cast<int32_t>(x), bits, index);
    }
    ++x;
  };
  size_t i = 0;
  while (i + 1 < n && y < height) {
    const uint8_t count = data[i], value = data[i + 1];
    i += 2;
    if (count > 0) {
      // Pixels past the row's end are dropped without visiting them one by one.
      const int64_t end = x + count;
      for (int k = 0; x < width && k < count; ++k)
        put(rle4 ? ((k & 1) ? (value & 0x0Fu) : (value >> 4)) : value);
      x = end;
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta
      if (i + 1 >= n) return;
      x += data[i];
      y += data[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels, padded to a 16-bit boundary
      const size_t bytes = rle4 ? (value + 1u) / 2 : value;
      const int64_t end = x + value;
      for (size_t k = 0; x < width && k < value; ++k) {
        const size_t at = i + (rle4 ? k / 2 : k);
        if (at >= n) return;
        put(rle4 ? ((k & 1) ? (data[at] & 0x0Fu) : (data[at] >> 4)) : data[at]);
      }
      if (i + bytes > n) return;  // the run is cut by the end of the data
      x = end;
      i += bytes + (bytes & 1);
    }
  }
}

}  // namespace

// Reading follows these rules:
//  1. The bytes available are the stream's size minus its position; none
//     gives an empty bitmap without error.
//  2. A 14-byte file header ("Stream read error" when short) whose first word
//     is "BM" ("Bitmap image is not valid" otherwise); bfSize and bfOffBits
//     are not used.
//  3. An information header of 12 bytes (core, 3-byte colour entries) or of
//     40 bytes or more; biPlanes must be 1.
//  4. The colour table follows the header (and the 12 mask bytes of a 40-byte
//     header with compression 3): biClrUsed entries, or 2, 16, 256 for 1, 4,
//     8 bits when it is 0. A short table gives "Stream read error".
//  5. The pixels follow the table: row length x |biHeight| bytes when
//     biCompression is 0 or biSizeImage is 0, else biSizeImage bytes; either
//     way cut to the bytes that remain.
//  6. Failures raise; the caller's bitmap only takes the picture once it is
//     complete.
//
// Tolerated defects and what they give:
//  - bfSize, bfOffBits, resolution and biClrImportant of any value: ignored.
//  - Pixel data shorter than the rows need: the rows that are there; missing
//    pixels are 0 (palette entry 0, or black). Above 2^24 pixels an
//    uncompressed file must still hold one byte of pixel data per 256 pixels
//    (32 times what its densest rows, 1-bit, need); fewer is refused as a
//    lying header. RLE files are not held to this: end-of-line and
//    end-of-bitmap codes skip whole rows in two bytes, so a valid RLE file
//    may carry far less (20000 x 1000 in one run and one end-of-line a row is
//    4002 bytes). An RLE picture may have at most 2^26 pixels instead, which
//    bounds what a few bytes can make us allocate and clear to 64 MiB.
//  - biSizeImage wrong for an uncompressed file: ignored (rule 5).
//  - Information header of an unknown size of 40 or more: read as 40 bytes,
//    masks taken from bytes 40 to 51 when it has them (not for 64), the rest
//    skipped.
//  - More than 256 colour-table entries: the first 256 kept, the rest
//    skipped (a table longer than the stream is "Stream read error").
//  - Pixel indices beyond the colour table: kept; they show as black.
//  - RLE runs past the end of a row: the excess pixels dropped. RLE data
//    reaching past the last row, or ending without end-of-bitmap: decoding
//    stops there; what was decoded stays, the rest is 0.
//  - RLE with a negative biHeight: decoded with rows top-down.
//  - 16-bit and 32-bit masks other than the usual ones (contiguous runs, a
//    zero mask allowed): decoded to 24 (16-bit) or 32 bits (32-bit).
// Refused with "Bitmap image is not valid": biPlanes other than 1, a bit
// count other than 1, 4, 8, 16, 24, 32, compression other than 0 to 3 or not
// matching the bit count, a width of 0 or less, a height of 0, a header size
// under 40 other than 12, masks that are not contiguous, pictures whose
// pixels would take more than 1 GiB, uncompressed pictures above 2^24
// pixels with fewer than one byte of pixel data per 256 pixels, and RLE
// pictures above 2^26 pixels.
std::shared_ptr<TBitmapImage> ReadBmpImage(TStream& stream) {
  const int64_t size = stream.GetSize();
  if (Remaining(stream, size) <= 0) return std::make_shared<TBitmapImage>();

  uint8_t fileHeader[14];
  stream.ReadBuffer(fileHeader, sizeof fileHeader);
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M') Invalid();

  uint8_t sizeField[4];
  stream.ReadBuffer(sizeField, sizeof sizeField);
  const uint32_t headerSize = U32(sizeField);
  int64_t width = 0, height = 0;
  uint16_t planes = 0, bits = 0;
  uint32_t compression = kBiRgb, sizeImage = 0, colorsUsed = 0;
  uint32_t masks[3] = {0, 0, 0};
  bool haveMasks = false;
  const bool core = headerSize == 12;
  if (core) {
    uint8_t h[8];
    stream.ReadBuffer(h, sizeof h);
    width = U16(h);
    height = U16(h + 2);
    planes = U16(h + 4);
    bits = U16(h + 6);
  } else if (headerSize >= 40) {
    uint8_t h[36];
    stream.ReadBuffer(h, sizeof h);
    width = static_cast<int32_t>(U32(h));
    height = static_cast<int32_t>(U32(h + 4));
    planes = U16(h + 8);
    bits = U16(h + 10);
    compression = U32(h + 12);
    sizeImage = U32(h + 16);
    colorsUsed = U32(h + 28);
    int64_t extra = int64_t{headerSize} - 40;
    if (extra > Remaining(stream, size)) throw EReadError();
    if (extra >= 12 && headerSize != 64) {
      uint8_t m[12];
      stream.ReadBuffer(m, sizeof m);
      for (int k = 0; k < 3; ++k) masks[k] = U32(m + 4 * k);
      haveMasks = true;
      extra -= 12;
    }
    if (extra > 0) stream.Seek(extra, TSeekOrigin::soCurrent);
  } else {
    Invalid();
  }
  if (planes != 1) Invalid();
  switch (bits) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32:
      break;
    default:
      Invalid();
  }
  const bool compressionFits = compression == kBiRgb || (compression == kBiRle8 && bits == 8) ||
                               (compression == kBiRle4 && bits == 4) ||
                               (compression == kBiBitfields && (bits == 16 || bits == 32));
  if (!compressionFits) Invalid();
  if (width <= 0 || height == 0 || height == std::numeric_limits<int32_t>::min()) Invalid();
  const bool topDown = height < 0;
  if (topDown) height = -height;

  if (compression == kBiBitfields && !haveMasks) {
    uint8_t m[12];
    stream.ReadBuffer(m, sizeof m);
    for (int k = 0; k < 3; ++k) masks[k] = U32(m + 4 * k);
    haveMasks = true;
  }
  if (compression != kBiBitfields) {
    if (bits == 16) {
      masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    } else if (bits == 32) {
      masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    }
  }

  // Colour table.
  uint64_t tableCount = colorsUsed;
  if (tableCount == 0 && bits <= 8) tableCount = uint64_t{1} << bits;
  const int entrySize = core ? 3 : 4;
  if (static_cast<int64_t>(tableCount * entrySize) > Remaining(stream, size)) throw EReadError();
  const auto kept = static_cast<size_t>(std::min<uint64_t>(tableCount, 256));
  std::vector<uint8_t> table(kept * entrySize);
  if (!table.empty()) stream.ReadBuffer(table.data(), static_cast<int64_t>(table.size()));
  if (tableCount > kept)
    stream.Seek(static_cast<int64_t>((tableCount - kept) * entrySize), TSeekOrigin::soCurrent);

  // The picture's format: stored as in the file where it can be.
  const TChannelMask red = TChannelMask::From(masks[0]);
  const TChannelMask green = TChannelMask::From(masks[1]);
  const TChannelMask blue = TChannelMask::From(masks[2]);
  TPixelFormat format = TPixelFormat::pf24bit;
  bool direct = true;  // the file's rows are the picture's rows
  switch (bits) {
    case 1:
      format = TPixelFormat::pf1bit;
      break;
    case 4:
      format = TPixelFormat::pf4bit;
      break;
    case 8:
      format = TPixelFormat::pf8bit;
      break;
    case 16:
      if (masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F) {
        format = TPixelFormat::pf15bit;
      } else if (masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F) {
        format = TPixelFormat::pf16bit;
      } else {
        direct = false;
      }
      break;
    case 32:
      format = TPixelFormat::pf32bit;
      direct = masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
      break;
    default:
      break;
  }

  const int64_t fileRowBytes = PaddedRowBytes(width, bits);
  const int64_t imageRowBytes = PaddedRowBytes(width, BitsPerPixel(format));
  if (fileRowBytes < 0 || imageRowBytes < 0 || fileRowBytes > kMaxFileImageBytes / height ||
      imageRowBytes > kMaxFileImageBytes / height)
    Invalid();
  const int64_t pixelCount = width * height;
  if (compression == kBiRle8 || compression == kBiRle4) {
    if (pixelCount > kMaxRlePixels) Invalid();
  } else if (pixelCount > kPixelsWithoutData &&
             pixelCount / kMaxPixelsPerByte > Remaining(stream, size)) {
    Invalid();
  }

  int64_t dataLength =
      (compression == kBiRgb || sizeImage == 0) ? fileRowBytes * height : int64_t{sizeImage};
  dataLength = std::clamp<int64_t>(dataLength, 0, Remaining(stream, size));
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(dataLength));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  if (!data.empty()) stream.ReadBuffer(data.data(), dataLength);

  auto image = NewBitmapImage(static_cast<int32_t>(width), static_cast<int32_t>(height), format);
  if (kept > 0) {
    TLogPalette log;
    log.palPalEntry.resize(kept);
    for (size_t k = 0; k < kept; ++k) {
      const uint8_t* e = table.data() + k * entrySize;
      log.palPalEntry[k] = PALETTEENTRY{e[2], e[1], e[0], 0};
    }
    image->ReplacePalette(CreatePalette(log));
  }

  if (compression == kBiRle8 || compression == kBiRle4) {
    DecodeRle(data, compression == kBiRle4, topDown, *image);
    return image;
  }
  const int32_t w = image->Width;
  for (int64_t r = 0; r < height; ++r) {
    const int64_t offset = r * fileRowBytes;
    if (offset >= dataLength) break;
    const int64_t available = std::min(fileRowBytes, dataLength - offset);
    const uint8_t* in = data.data() + offset;
    uint8_t* out = image->Row(static_cast<int32_t>(topDown ? r : height - 1 - r));
    if (direct) {
      std::memcpy(out, in, static_cast<size_t>(available));
      continue;
    }
    const int bytesPerPixel = bits / 8;
    const int64_t pixels = std::min<int64_t>(w, available / bytesPerPixel);
    const size_t outBytes = format == TPixelFormat::pf32bit ? 4 : 3;
    for (int64_t x = 0; x < pixels; ++x) {
      const uint8_t* p = in + x * bytesPerPixel;
      const uint32_t pixel = bytesPerPixel == 2 ? U16(p) : U32(p);
      uint8_t* q = out + x * outBytes;
      q[0] = blue.Extract(pixel);
      q[1] = green.Extract(pixel);
      q[2] = red.Extract(pixel);
    }
  }
  return image;
}

TBmpWriter::TBmpWriter(TStream& stream, uint32_t width, uint32_t height, TPixelFormat format,
                       const PALETTEENTRY* colors, size_t colorCount)
    : FStream(stream), FHeight(height) {
  const int bitsPerPixel = BitsPerPixel(format);
  FRowBytes =
      static_cast<size_t>((uint64_t{width} * static_cast<uint64_t>(bitsPerPixel) + 31) / 32 * 4);
  const bool bitfields = format == TPixelFormat::pf16bit;
  FHeadBytes = 14 + 40 + (bitfields ? 12 : 0) + 4 * static_cast<uint32_t>(colorCount);
  const auto pixelBytes = static_cast<uint32_t>(uint64_t{FRowBytes} * height);

  std::vector<uint8_t> head;
  head.reserve(FHeadBytes);
  head.push_back('B');
  head.push_back('M');
  Put32(head, FHeadBytes + pixelBytes);
  Put16(head, 0);
  Put16(head, 0);
  Put32(head, FHeadBytes);
  Put32(head, 40);
  Put32(head, width);
  Put32(head, height);
  Put16(head, 1);
  Put16(head, static_cast<uint32_t>(bitsPerPixel));
  Put32(head, bitfields ? kBiBitfields : kBiRgb);
  Put32(head, pixelBytes);
  Put32(head, 0);
  Put32(head, 0);
  Put32(head, static_cast<uint32_t>(colorCount));
  Put32(head, 0);
  if (bitfields) {
    Put32(head, 0xF800);
    Put32(head, 0x07E0);
    Put32(head, 0x001F);
  }
  for (size_t k = 0; k < colorCount; ++k) {
    head.push_back(colors[k].peBlue);
    head.push_back(colors[k].peGreen);
    head.push_back(colors[k].peRed);
    head.push_back(0);
  }
  stream.WriteBuffer(head.data(), static_cast<int64_t>(head.size()));
}

void TBmpWriter::WriteRows(const uint8_t* rows, size_t count) {
  FStream.WriteBuffer(rows, static_cast<int64_t>(count * FRowBytes));
}

void WriteBmpImage(const TBitmapImage& image, TStream& stream) {
  if (image.Pixels.empty()) return;
  const int bits = BitsPerPixel(image.Format);

  // Indexed pictures always carry their colours; deeper ones only a palette
  // of their own (not the halftone one).
  const std::vector<PALETTEENTRY>* colors = nullptr;
  size_t tableCount = 0;
  if (IsIndexed(image.Format)) {
    colors = &EffectiveColors(image);
    tableCount = std::min<size_t>(colors->size(), size_t{1} << bits);
  } else if (image.Palette != nullptr && !IsHalftonePalette(image.Palette)) {
    colors = &image.Colors;
    tableCount = std::min<size_t>(colors->size(), 256);
  }
  TBmpWriter writer(stream, static_cast<uint32_t>(image.Width), static_cast<uint32_t>(image.Height),
                    image.Format, tableCount != 0 ? colors->data() : nullptr, tableCount);

  // The picture keeps its rows bottom-up as the file does: without padding
  // they go out as they lie, in one block.
  const int64_t usedBits = int64_t{image.Width} * bits;
  const auto fullBytes = static_cast<size_t>(usedBits / 8);
  const int tailBits = static_cast<int>(usedBits % 8);
  const auto rowBytes = static_cast<size_t>(image.RowBytes);
  if (tailBits == 0 && fullBytes == rowBytes) {
    writer.WriteRows(image.Pixels.data(), static_cast<size_t>(image.Height));
    return;
  }
  // Otherwise whatever lies past the last pixel is zeroed, a block of rows at
  // a time.
  constexpr size_t kBlockBytes = size_t{1} << 20;
  const size_t rowsPerBlock = std::max<size_t>(1, kBlockBytes / rowBytes);
  std::vector<uint8_t> block(std::min(rowsPerBlock, static_cast<size_t>(image.Height)) * rowBytes);
  const uint8_t* in = image.Pixels.data();
  for (size_t left = static_cast<size_t>(image.Height); left > 0;) {
    const size_t rows = std::min(rowsPerBlock, left);
    uint8_t* out = block.data();
    for (size_t r = 0; r < rows; ++r, in += rowBytes, out += rowBytes) {
      std::memcpy(out, in, fullBytes);
      std::memset(out + fullBytes, 0, rowBytes - fullBytes);
      if (tailBits != 0)
        out[fullBytes] = static_cast<uint8_t>(in[fullBytes] & (0xFF00u >> tailBits));
    }
    writer.WriteRows(block.data(), rows);
    left -= rows;
  }
}

}  // namespace nivellum
