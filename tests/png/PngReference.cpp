/*
 * Turns the bytes of a PNG file into stored samples, and those into the values a reader is
 * expected to deliver. Walk splits the file into chunks; Decode collects header, palette and
 * transparency from them, joins and inflates the image data, then unfilters and unpacks it pass by
 * pass into a Picture. StraightRgba8 and ExpectRead both take their pixels from that Picture
 * through ColourOf and AlphaOf, so they differ in layout, gamma and alpha direction but not in how
 * a pixel is looked up. Errors leave through Fail as exceptions.
 */
#include "PngReference.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>

namespace pngref {

namespace {

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("reference decoder: " + what);
}

// Undoes the filters of `rows` scanlines of `rowBytes` bytes each (after the
// filter byte) in place; returns the position after them.
size_t Unfilter(Bytes& data, size_t pos, uint32_t rows, size_t rowBytes, size_t bpp,
                std::vector<Bytes>& out) {
  // The row above the first counts as zeros. Each Adam7 pass gets its own call, so no pass
  // predicts from the last row of the one before.
  Bytes previous(rowBytes, 0);
  for (uint32_t y = 0; y < rows; ++y) {
    // Covers the filter byte and the whole row, so both reads below stay inside data.
    if (pos + 1 + rowBytes > data.size()) Fail("image data too short");
    const int filter = data[pos];
    Bytes row(data.begin() + static_cast<long>(pos + 1),
              data.begin() + static_cast<long>(pos + 1 + rowBytes));
    for (size_t i = 0; i < rowBytes; ++i) {
      // The left neighbour must already be unfiltered, which is why bytes are rebuilt left to
      // right in the same row. With 8-bit RGB, bpp is 3 and bytes 0 to 2 have no left neighbour.
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = previous[i];
      const int c = i >= bpp ? previous[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4:
          predictor = Paeth(a, b, c);
          break;
        default:
          Fail("unknown filter type " + std::to_string(filter));
      }
      // The sum wraps modulo 256: a stored 250 with predictor 10 gives 4.
      row[i] = static_cast<uint8_t>(row[i] + predictor);
    }
    out.push_back(row);
    previous = row;
    pos += 1 + rowBytes;
  }
  return pos;
}

uint16_t Unpack(const Bytes& row, size_t index, int depth) {
  if (depth == 16) return Be16(&row[2 * index]);
  if (depth == 8) return row[index];
  const size_t bit = index * static_cast<size_t>(depth);
  // Samples are packed from the high bits down. At depth 2, index 5 starts at bit 10, so it lies
  // in byte 1 with a shift of 4.
  const int shift = 8 - depth - static_cast<int>(bit % 8);
  return static_cast<uint16_t>((row[bit / 8] >> shift) & ((1 << depth) - 1));
}

int ChannelsOf(int colorType) {
  switch (colorType) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      Fail("unknown colour type " + std::to_string(colorType));
  }
}

// Red, green and blue of a pixel before gamma: palette entries, grey
// repeated, grey of 1, 2 and 4 bits scaled to 8 (× 255, 85 or 17).
void ColourOf(const Picture& p, uint32_t x, uint32_t y, unsigned rgb[3]) {
  if (p.colorType == 3) {
    // Relies on Decode having checked each index against the palette size.
    const uint8_t* entry = &p.palette[size_t{p.Sample(x, y, 0)} * 3];
    for (int c = 0; c < 3; ++c) rgb[c] = entry[c];
  } else if (p.colorType == 2 || p.colorType == 6) {
    for (int c = 0; c < 3; ++c) rgb[c] = p.Sample(x, y, c);
  } else {
    // The division is exact because 1, 3 and 15 divide 255, so the largest sample becomes 255.
    // Samples of 8 and 16 bits stay as they are.
    const unsigned scale = p.bitDepth < 8 ? 255u / static_cast<unsigned>(p.MaxSample()) : 1u;
    rgb[0] = rgb[1] = rgb[2] = p.Sample(x, y, 0) * scale;
  }
}

// Chunks from byte 8 while whole ones fit; the end of the last one in *end.
std::vector<Chunk> Walk(const Bytes& file, bool stopAtIend, size_t* end) {
  std::vector<Chunk> chunks;
  size_t pos = 8;
  while (pos + 12 <= file.size()) {
    const uint32_t length = Be32(&file[pos]);
    // Compared by subtraction, which cannot go below zero after the loop condition. On a break pos
    // still points at the start of the chunk that does not fit, and ReadChunks uses that to tell
    // what went wrong.
    if (length > file.size() - pos - 12) break;
    Chunk c;
    c.type.assign(reinterpret_cast<const char*>(&file[pos + 4]), 4);
    c.data.assign(file.begin() + static_cast<long>(pos + 8),
                  file.begin() + static_cast<long>(pos + 8 + length));
    // The CRC covers the type and the data but not the length field, hence the start at pos + 4
    // and the 4 extra bytes.
    const uLong crc = crc32(crc32(0, nullptr, 0), &file[pos + 4], length + 4);
    c.crcOk = crc == Be32(&file[pos + 8 + length]);
    chunks.push_back(std::move(c));
    pos += 12 + length;
    if (stopAtIend && chunks.back().type == "IEND") break;
  }
  if (end != nullptr) *end = pos;
  return chunks;
}

}  // namespace

int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // The order of the comparisons settles ties. For a = 12, b = 6, c = 10, p is 8 and the distances
  // are 4, 2 and 2, so b wins over c.
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

Bytes Inflate(const Bytes& packed) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) Fail("inflateInit failed");
  Bytes out;
  std::array<uint8_t, 65536> buffer;
  z.next_in = const_cast<uint8_t*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // Appended before rc is examined, since the call that returns Z_STREAM_END usually delivers
    // the last bytes too.
    out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  // Released before the check, because Fail throws and would skip it.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) Fail("image data does not inflate");
  return out;
}

std::vector<Chunk> WalkChunks(const Bytes& file) {
  return Walk(file, false, nullptr);
}

std::vector<Chunk> ReadChunks(const Bytes& file) {
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin()))
    Fail("no PNG signature");
  size_t end = 0;
  std::vector<Chunk> chunks = Walk(file, true, &end);
  const bool ended = !chunks.empty() && chunks.back().type == "IEND";
  if (!ended && end < file.size())
    Fail(end + 12 > file.size() ? "chunk header past the end" : "chunk data past the end");
  return chunks;
}

// Returns the first match, or null if there is none. The pointer refers into chunks and is valid
// only while that vector lives unchanged.
const Chunk* Find(const std::vector<Chunk>& chunks, const std::string& type) {
  for (const Chunk& c : chunks)
    if (c.type == type) return &c;
  return nullptr;
}

Picture Decode(const Bytes& file) {
  Picture p;
  p.chunks = ReadChunks(file);
  // IHDR has to come first because the tRNS and sBIT branches below depend on the colour type it
  // sets.
  if (p.chunks.empty() || p.chunks.front().type != "IHDR" || p.chunks.front().data.size() != 13)
    Fail("IHDR is not the first chunk");
  Bytes packed;
  for (const Chunk& c : p.chunks) {
    if (!c.crcOk) Fail("CRC error in " + c.type);
    const uint8_t* d = c.data.data();
    if (c.type == "IHDR") {
      p.width = Be32(d);
      p.height = Be32(d + 4);
      p.bitDepth = d[8];
      p.colorType = d[9];
      p.interlace = d[12];
      p.channels = ChannelsOf(p.colorType);
    } else if (c.type == "PLTE") {
      p.palette = c.data;
    } else if (c.type == "tRNS") {
      if (p.colorType == 3) {
        p.paletteAlpha = c.data;
      } else {
        p.hasKey = true;
        // A grey key has 2 bytes and fills key[0] only; an RGB key has 6 and fills all three.
        for (size_t i = 0; i * 2 + 1 < c.data.size() && i < 3; ++i) p.key[i] = Be16(d + 2 * i);
      }
    } else if (c.type == "gAMA" && c.data.size() == 4) {
      p.gama = Be32(d);
    } else if (c.type == "sBIT" && !c.data.empty()) {
      // Bit 2 of the colour type marks colour, palettes included. An alpha entry after the colours
      // is left out of the maximum.
      const size_t colours = (p.colorType & 2) != 0 ? 3 : 1;
      for (size_t i = 0; i < colours && i < c.data.size(); ++i)
        p.significantBits = std::max<int>(p.significantBits, d[i]);
    } else if (c.type == "bKGD") {
      p.background = c.data;
    } else if (c.type == "IDAT") {
      // The IDAT chunks together hold one zlib stream that may be cut at any byte, so they are
      // joined before inflating.
      packed.insert(packed.end(), c.data.begin(), c.data.end());
    }
  }
  if (p.width == 0 || p.height == 0) Fail("empty image");
  Bytes data = Inflate(packed);

  p.samples.assign(size_t{p.width} * p.height * static_cast<size_t>(p.channels), 0);
  const size_t bitsPerPixel = static_cast<size_t>(p.channels) * static_cast<size_t>(p.bitDepth);
  // Filters work on whole bytes, so pixels smaller than a byte use a distance of 1; 16-bit RGB
  // gives 48 / 8 = 6.
  const size_t bpp = std::max<size_t>(1, bitsPerPixel / 8);
  // Adam7: start column, start row, column step, row step of each pass.
  struct Pass {
    uint32_t x0, y0, dx, dy;
  };
  const std::vector<Pass> passes =
      p.interlace == 1 ? std::vector<Pass>{{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                           {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}}
                       : std::vector<Pass>{{0, 0, 1, 1}};
  size_t pos = 0;
  for (const Pass& pass : passes) {
    // Rounds up, and the guard keeps the unsigned subtraction from wrapping. For the second pass
    // (x0 = 4, dx = 8), width 5 gives (1 + 7) / 8 = 1 column and width 4 gives none.
    const uint32_t columns = p.width > pass.x0 ? (p.width - pass.x0 + pass.dx - 1) / pass.dx : 0;
    const uint32_t rows = p.height > pass.y0 ? (p.height - pass.y0 + pass.dy - 1) / pass.dy : 0;
    if (columns == 0 || rows == 0) continue;  // an empty pass has no scanlines at all
    std::vector<Bytes> scanlines;
    // Each row is padded to whole bytes. The passes follow one another in data, so pos carries
    // over from one to the next.
    pos = Unfilter(data, pos, rows, (columns * bitsPerPixel + 7) / 8, bpp, scanlines);
    for (uint32_t r = 0; r < rows; ++r)
      for (uint32_t col = 0; col < columns; ++col)
        for (int c = 0; c < p.channels; ++c) {
          const uint32_t x = pass.x0 + col * pass.dx, y = pass.y0 + r * pass.dy;
          p.samples[(size_t{y} * p.width + x) * static_cast<size_t>(p.channels) + c] =
              Unpack(scanlines[r], size_t{col} * static_cast<size_t>(p.channels) + c, p.bitDepth);
        }
  }
  if (p.colorType == 3) {
    // Index 2 needs palette bytes 6 to 8, so at least 9 bytes.
    for (uint16_t index : p.samples)
      if (size_t{index} * 3 + 2 >= p.palette.size()) Fail("palette index beyond PLTE");
  }
  return p;
}

int AlphaMax(const Picture& p) {
  return p.bitDepth == 16 ? 65535 : 255;
}

int AlphaOf(const Picture& p, uint32_t x, uint32_t y) {
  switch (p.colorType) {
    case 4:
      return p.Sample(x, y, 1);
    case 6:
      return p.Sample(x, y, 3);
    case 3: {
      const uint16_t index = p.Sample(x, y, 0);
      // tRNS may list fewer entries than the palette; the remaining ones are opaque.
      return index < p.paletteAlpha.size() ? p.paletteAlpha[index] : 255;
    }
    default: {
      if (!p.hasKey) return AlphaMax(p);
      bool match = true;
      // The key is compared with the samples as stored, before any grey scaling, and every channel
      // has to match.
      for (int c = 0; c < p.channels; ++c) match = match && p.Sample(x, y, c) == p.key[c];
      return match ? 0 : AlphaMax(p);
    }
  }
}

Bytes StraightRgba8(const Picture& p) {
  if (p.bitDepth > 8) Fail("not a file of at most 8 bits");
  Bytes out;
  out.reserve(size_t{p.width} * p.height * 4);
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      unsigned rgb[3];
      ColourOf(p, x, y, rgb);
      for (unsigned v : rgb) out.push_back(static_cast<uint8_t>(v));
      out.push_back(static_cast<uint8_t>(AlphaOf(p, x, y)));
    }
  return out;
}

double DecodingExponent(uint32_t gama) {
  // The reader's display gamma is 2.2 and its default file gamma 0.45455.
  // libpng leaves the samples alone when display × file gamma lies within
  // PNG_GAMMA_THRESHOLD (0.05) of 1, as its manual says.
  const double product = 2.2 * (gama != 0 ? gama : 45455) / 100000.0;
  if (product >= 0.95 && product <= 1.05) return 1.0;
  return 1.0 / product;
}

ReadLayout ExpectRead(const Picture& p, bool expandToRgb) {
  const int type = p.colorType;
  const bool trns = type == 3 ? !p.paletteAlpha.empty() : p.hasKey;
  ReadLayout out;
  switch (type) {
    case 0:
      out.channels = expandToRgb ? (trns ? 4 : 3) : (trns ? 2 : 1);
      break;
    case 2:
      out.channels = trns ? 4 : 3;
      break;
    case 3:
      // Indices survive only when there is neither transparency nor expansion.
      out.channels = trns ? 4 : (expandToRgb ? 3 : 1);
      break;
    case 4:
      out.channels = expandToRgb ? 4 : 2;
      break;
    default:
      out.channels = 4;
  }
  out.sampleBytes = p.bitDepth == 16 ? 2 : 1;
  out.rowBytes = int64_t{p.width} * out.channels * out.sampleBytes;
  const bool hasAlpha = out.channels == 2 || out.channels == 4;
  const int colours = out.channels - (hasAlpha ? 1 : 0);

  const double exponent = DecodingExponent(p.gama);
  const double full = p.bitDepth == 16 ? 65535.0 : 255.0;
  // sBIT says a 16-bit sample holds an original of fewer bits, v >> shift out
  // of 2^(16 − shift) − 1. A decoder may correct either reading; libpng's
  // 16-bit tables are indexed by those top bits (at least 8), so it corrects
  // the original. Both readings are allowed.
  int shift = 0;
  if (p.bitDepth == 16 && p.significantBits > 0 && p.significantBits < 16)
    shift = std::min(16 - p.significantBits, 8);
  auto curve = [&](double v) { return full * std::pow(v / full, exponent); };
  // Gamma-corrected colour from a sample already at 8 or 16 bits.
  auto colour = [&](unsigned v) {
    Expected e;
    // Samples left alone must match exactly, so the tolerance stays 0.
    if (exponent == 1.0) {
      e.value = v;
      return e;
    }
    e.value = curve(v);
    // libpng's 8- and 16-bit tables hold the formula rounded to the nearest
    // level (half a level off at most) with the exponent in fixed point of
    // five decimals (up to 65535 × 0.5e-5 × max x^e·|ln x| = 65535 × 0.5e-5 ×
    // 2.2/e ≈ 0.27 levels more at 16 bits, far less at 8): one level in all.
    e.tolerance = 1.0;
    if (shift > 0) {
      const double original = v >> shift, originalMax = (1u << (16 - shift)) - 1;
      // Widens the tolerance by the distance between the two readings. With a shift of 3, the
      // original is v >> 3 out of 8191.
      e.tolerance += std::abs(full * std::pow(original / originalMax, exponent) - e.value);
    }
    return e;
  };

  out.samples.reserve(size_t{p.width} * p.height * static_cast<size_t>(out.channels));
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      // Indices are not colours, so they get neither gamma nor alpha.
      if (type == 3 && out.channels == 1) {
        out.samples.push_back({static_cast<double>(p.Sample(x, y, 0)), 0});
        continue;
      }
      unsigned rgb[3];
      ColourOf(p, x, y, rgb);
      for (int c = 0; c < colours; ++c) out.samples.push_back(colour(rgb[c]));
      // Alpha is exact and never gamma-corrected. As full equals AlphaMax, an opaque pixel becomes
      // 0 and a transparent one full.
      if (hasAlpha) out.samples.push_back({full - AlphaOf(p, x, y), 0});
    }
  return out;
}

}  // namespace pngref
