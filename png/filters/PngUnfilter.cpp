// The unfilters' dispatch: the processor's level found once, each level's
// functions from its own translation unit, and the table PngFilterHook.c
// installs into libpng.

#include "PngUnfilter.h"

#include <initializer_list>

#include "PngUnfilterLevels.h"

namespace nivellum::pngfilters {
namespace {

Entry Lookup(Filter filter, unsigned bpp, Level level) {
  switch (level) {
    case Level::kNone: return {};
    case Level::kSse2: return LookupSse2(filter, bpp);
    case Level::kSse41: return LookupSse41(filter, bpp);
  }
  return {};
}

Level DetectLevel() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1")) return Level::kSse41;
  if (__builtin_cpu_supports("sse2")) return Level::kSse2;
#endif
  return Level::kNone;
}

}  // namespace

RowFunction UnfilterFunction(Filter filter, unsigned bpp, Level level) {
  return Lookup(filter, bpp, level).plain;
}

bool LevelSupported(Level level) {
  return static_cast<int>(level) <= static_cast<int>(ChosenLevel());
}

Level ChosenLevel() {
  // Found once; a function-local static is initialised once across threads.
  static const Level level = DetectLevel();
  return level;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kNone: return "none";
    case Level::kSse2: return "sse2";
    case Level::kSse41: return "sse4.1";
  }
  return "?";
}

}  // namespace nivellum::pngfilters

// libpng's table of row functions, indexed by filter type less one (as
// png_struct's read_filter): each entry the chosen level has a function for
// is replaced; the rest stay libpng's.
extern "C" void nivellum_unfilter_install(
    void (**table)(png_row_infop, png_bytep, png_const_bytep), unsigned bpp) {
  using namespace nivellum::pngfilters;
  const Level level = ChosenLevel();
  for (Filter filter : {Filter::kSub, Filter::kUp, Filter::kAverage, Filter::kPaeth}) {
    const auto entry = Lookup(filter, bpp, level);
    if (entry.libpng != nullptr) table[static_cast<int>(filter) - 1] = entry.libpng;
  }
}
