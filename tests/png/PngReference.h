#pragma once

// A small PNG decoder written from the file format alone, with zlib for the
// inflate step and nothing of libpng: the expected values of the PngSuite
// tests come from here, so that a wrong decision of the reader about gamma,
// alpha, tRNS or background cannot pass by agreeing with libpng.
//
// Decode() gives the picture as the file stores it (samples unscaled, palette
// indices, tRNS and gAMA as recorded). ExpectRead() turns that into the
// layout and values TPngImage promises after a read, each sample with the
// tolerance that gamma correction in fixed-point tables allows.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pngref {

using Bytes = std::vector<uint8_t>;

struct Chunk {
  std::string type;
  Bytes data;
  bool crcOk = false;
};

// The chunks from byte 8 on, each with its CRC checked, as far as whole
// chunks go: no check of the signature, and chunks after IEND are listed. The
// tests' one chunk walk (also behind pngtest::ParseChunks).
std::vector<Chunk> WalkChunks(const Bytes& file);
// Every chunk after the signature up to IEND, with its CRC checked. Throws
// std::runtime_error on a bad signature or a chunk that runs past the end.
std::vector<Chunk> ReadChunks(const Bytes& file);
// A zlib stream inflated whole; throws std::runtime_error if it does not end.
Bytes Inflate(const Bytes& packed);
const Chunk* Find(const std::vector<Chunk>& chunks, const std::string& type);

struct Picture {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0;
  int channels = 0;  // samples per pixel in the file: 1, 2, 3 or 4
  // width × height × channels samples, top row first, as stored (palette
  // indices for colour type 3).
  std::vector<uint16_t> samples;
  std::vector<uint8_t> palette;       // PLTE: red, green, blue per entry
  std::vector<uint8_t> paletteAlpha;  // tRNS of a palette file
  bool hasKey = false;                // tRNS of a grey or RGB file
  uint16_t key[3] = {};
  uint32_t gama = 0;        // gAMA × 100000; 0 without the chunk
  int significantBits = 0;  // the largest colour sBIT; 0 without the chunk
  Bytes background;         // bKGD's data, empty without the chunk
  std::vector<Chunk> chunks;

  uint16_t Sample(uint32_t x, uint32_t y, int c) const {
    return samples[(size_t{y} * width + x) * static_cast<size_t>(channels) + c];
  }
  int MaxSample() const { return (1 << bitDepth) - 1; }
};

// The format's Paeth predictor of a byte from its left (a), upper (b) and
// upper-left (c) neighbours: the nearest of them to a + b - c, ties to a,
// then b.
int Paeth(int a, int b, int c);

// Throws std::runtime_error for anything the format does not allow that this
// decoder needs (bad CRC, unknown filter, short image data, ...).
Picture Decode(const Bytes& file);

// The straight alpha (0 transparent .. MaxSample() opaque) of a pixel, from the
// alpha channel or tRNS; MaxSample() when the file has neither. For palette
// files the scale is 255.
int AlphaOf(const Picture& p, uint32_t x, uint32_t y);
int AlphaMax(const Picture& p);

// One sample of the promised read: the exact value the formula gives (not
// rounded) and how far a correct reader may be from it.
struct Expected {
  double value = 0;
  double tolerance = 0;
};

struct ReadLayout {
  int channels = 0;
  int sampleBytes = 1;
  int64_t rowBytes = 0;
  std::vector<Expected> samples;  // width × height × channels, alpha stored inverted
};

// The reader's promise: channels by colour type, tRNS and expansion; palettes
// expanded with their tRNS alpha; tRNS keys to alpha; grey of 1, 2 and 4 bits
// scaled to 8; grey to RGB; alpha inverted; gamma by the format's formula
// with the file's gAMA or the reader's default. The byte order of 16-bit
// samples is the caller's concern: values here are whole samples.
ReadLayout ExpectRead(const Picture& p, bool expandToRgb);

// A file of at most 8 bits as 8-bit RGBA with straight alpha and no gamma
// correction: what a viewer that ignores gAMA shows.
Bytes StraightRgba8(const Picture& p);

// The gamma exponent the reader applies for a file gamma (×100000, 0 for
// none), or 1 where libpng leaves the samples alone.
double DecodingExponent(uint32_t gama);

}  // namespace pngref
