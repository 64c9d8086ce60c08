#pragma once

// One PNG decoded by libpng driven directly, the same way by two libpngs: the
// library's own (over its ISA-L shim) and Debian's (over zlib). The two sides
// are one source, fuzz/DifferentialDecode.cpp, compiled once for each.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuzzdiff {

struct Decoded {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  std::vector<uint8_t> pixels;
  std::vector<std::pair<std::string, std::string>> texts;

  bool operator==(const Decoded&) const = default;
};

// No transformation (16-bit samples as stored), texts included.
Decoded PrivatePlain(const std::vector<uint8_t>& file);
Decoded DebianPlain(const std::vector<uint8_t>& file);
// libpng's simplified API asked for 8-bit RGBA.
Decoded PrivateViewer(const std::vector<uint8_t>& file);
Decoded DebianViewer(const std::vector<uint8_t>& file);

}  // namespace fuzzdiff
