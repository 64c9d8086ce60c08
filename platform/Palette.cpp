/*
 * Keeps palettes of 1 to 256 colours as heap objects that callers hold by handle, and maps a
 * colour to its closest entry. CreatePalette does the validation, and CreateHalftonePalette goes
 * through it as well; CopyPalette makes an independent object. The caller owns a handle until
 * DeleteObject. The halftone table and the screen resolution are shared: the table is built once
 * and then only read, the resolution is atomic.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <new>

#include "platform/Graphics.h"

namespace nivellum {

struct TPaletteObject {
  std::vector<PALETTEENTRY> Entries;
};

HPALETTE CreatePalette(const TLogPalette& logPalette) {
  if (logPalette.palVersion != 0x300 || logPalette.palPalEntry.empty() ||
      logPalette.palPalEntry.size() > 256) {
    return nullptr;
  }
  auto* palette = new (std::nothrow) TPaletteObject;
  if (palette == nullptr) return nullptr;
  palette->Entries = logPalette.palPalEntry;
  return palette;
}

uint32_t GetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count,
                           PALETTEENTRY* entries) {
  if (palette == nullptr) return 0;
  const auto size = static_cast<uint32_t>(palette->Entries.size());
  // A null buffer asks for the size, whatever start and count say.
  if (entries == nullptr) return size;
  if (start >= size) return 0;
  // The check above keeps size - start from wrapping. With 256 entries, start 250 and count 10,
  // this copies 6.
  const uint32_t n = std::min(count, size - start);
  std::copy_n(palette->Entries.begin() + start, n, entries);
  return n;
}

bool DeleteObject(HPALETTE palette) {
  if (palette == nullptr) return false;
  delete palette;
  return true;
}

HPALETTE CopyPalette(HPALETTE palette) {
  if (palette == nullptr) return nullptr;
  auto* copy = new (std::nothrow) TPaletteObject;
  if (copy == nullptr) return nullptr;
  copy->Entries = palette->Entries;
  return copy;
}

uint32_t NearestPaletteIndex(const PALETTEENTRY* entries, uint32_t count, TColor color) {
  const int r = GetRValue(color);
  const int g = GetGValue(color);
  const int b = GetBValue(color);
  uint32_t best = 0;
  // -1 marks that no entry has been measured yet; real distances are 0 or more.
  int bestDistance = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const int dr = entries[i].peRed - r;
    const int dg = entries[i].peGreen - g;
    const int db = entries[i].peBlue - b;
    const int distance = dr * dr + dg * dg + db * db;
    // Strictly less, so of equally close entries the lowest index wins; with count 0 the result
    // stays 0.
    if (bestDistance < 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
      if (distance == 0) break;
    }
  }
  return best;
}

namespace {

// Our halftone palette: a 6 x 6 x 6 colour cube (entry 36 r + 6 g + b holds
// levels 51 r, 51 g, 51 b, so entry 0 is black and entry 215 white), then 40
// greys that lie between the cube's six greys.
const std::array<PALETTEENTRY, 256>& HalftoneEntries() {
  static const std::array<PALETTEENTRY, 256> entries = [] {
    std::array<PALETTEENTRY, 256> table{};
    size_t i = 0;
    for (int r = 0; r < 6; ++r) {
      for (int g = 0; g < 6; ++g) {
        for (int b = 0; b < 6; ++b) {
          table[i++] = {static_cast<uint8_t>(51 * r), static_cast<uint8_t>(51 * g),
                        static_cast<uint8_t>(51 * b), 0};
        }
      }
    }
    for (int k = 1; k <= 40; ++k) {
      // The added 20 rounds to the nearest level: k = 1 gives 275 / 41 = 6, k = 40 gives 10220 /
      // 41 = 249.
      const auto level = static_cast<uint8_t>((k * 255 + 20) / 41);
      table[i++] = {level, level, level, 0};
    }
    return table;
  }();
  return entries;
}

std::atomic<int> screenPixelsPerInch{96};

}  // namespace

HPALETTE CreateHalftonePalette() {
  TLogPalette log;
  log.palPalEntry.assign(HalftoneEntries().begin(), HalftoneEntries().end());
  return CreatePalette(log);
}

// Goes by content, so a copy counts too. Comparing sizes first keeps std::equal within both
// ranges.
bool IsHalftonePalette(HPALETTE palette) {
  return palette != nullptr && palette->Entries.size() == HalftoneEntries().size() &&
         std::equal(palette->Entries.begin(), palette->Entries.end(), HalftoneEntries().begin());
}

int ScreenPixelsPerInch() {
  return screenPixelsPerInch.load();
}

void SetScreenPixelsPerInch(int dpi) {
  // Zero and negative values are ignored and the old one stays.
  if (dpi > 0) screenPixelsPerInch.store(dpi);
}

}  // namespace nivellum
