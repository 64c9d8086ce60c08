#pragma once

// The limits that keep the PNG fuzz targets' rate up (see fuzz_png.cpp): the
// pixels IHDR declares, and chunks other than IDAT whose declared length
// libpng would allocate before reading them.

#include <cstddef>
#include <cstdint>

namespace fuzzlimits {

constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

constexpr uint32_t kMaxChunk = uint32_t{1} << 16;

// Signature (8), IHDR length and type (8), then width and height.
inline uint64_t DeclaredPixels(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  return uint64_t{Be32(data + 16)} * Be32(data + 20);
}

inline bool HasLongChunk(const uint8_t* data, size_t size) {
  for (size_t at = 8; at + 8 <= size;) {
    const uint32_t length = Be32(data + at);
    const uint8_t* type = data + at + 4;
    if (type[0] == 'I' && type[1] == 'E' && type[2] == 'N' && type[3] == 'D') return false;
    const bool idat = type[0] == 'I' && type[1] == 'D' && type[2] == 'A' && type[3] == 'T';
    if (!idat && length > kMaxChunk) return true;
    at += size_t{12} + length;
  }
  return false;
}

// Why an input (without its switch byte) is not read, or nullptr.
inline const char* SkipReason(const uint8_t* data, size_t size) {
  if (DeclaredPixels(data, size) > kMaxPixels)
    return "IHDR declares more pixels than the fuzzer reads";
  if (HasLongChunk(data, size)) return "a chunk other than IDAT is longer than the fuzzer reads";
  return nullptr;
}

}  // namespace fuzzlimits
