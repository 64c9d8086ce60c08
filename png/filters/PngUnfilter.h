#pragma once

// Vectorised PNG row unfilters for the library's own libpng. libpng reverses
// each row's filter through a table of row functions, one per filter type,
// chosen per picture by its pixel size in bytes; its hook for faster ones
// (PNG_FILTER_OPTIMIZATIONS) reaches PngFilterHook.c, which fills that table
// from here. What this file offers does not depend on libpng: a row function
// takes the row's length in bytes, the row (filtered on entry, the picture's
// bytes on return) and the row above it, already unfiltered (zeros above the
// first row). Neither pointer is read or written past the row's length.
//
// Each function exists at several instruction-set levels; the highest one this
// processor runs is chosen once (ChosenLevel) and used from then on. Where a
// level has nothing that beats libpng's own C for a filter and pixel size, the
// function is null and libpng's stays.

#include <cstddef>
#include <cstdint>

namespace nivellum::pngfilters {

enum class Filter { kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// In order: each level's processors run every level below it.
enum class Level { kNone = 0, kSse2 = 1, kSse41 = 2 };

using RowFunction = void (*)(std::size_t rowBytes, std::uint8_t* row, const std::uint8_t* prior);

// The function for filter and pixel size bpp (1 to 8 bytes) at exactly this
// level; null where the level brings nothing for them, or is not compiled in.
// Callers must only call a level the processor runs (LevelSupported).
RowFunction UnfilterFunction(Filter filter, unsigned bpp, Level level);

// Whether this processor runs the level's instructions.
bool LevelSupported(Level level);

// The highest level LevelSupported allows, found on the first call.
Level ChosenLevel();

const char* LevelName(Level level);

}  // namespace nivellum::pngfilters
