// The private libpng's row unfilters (png/filters/), every level this
// processor runs, called directly, against the PNG format's own formulas
// written out below byte by byte: each filter type, pixel sizes of 1 to 8
// bytes, rows of 1 to 70 pixels and a few long odd ones, random bytes and the
// edge patterns that decide Paeth's ties and Average's rounding. Rows live in
// buffers of exactly their length, so a read or write past either row shows
// under AddressSanitizer; the row above must come back untouched.

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "PngUnfilter.h"

extern "C" void nivellum_unfilter_install(
    void (**table)(png_row_infop, png_bytep, png_const_bytep), unsigned bpp);

namespace {

using nivellum::pngfilters::ChosenLevel;
using nivellum::pngfilters::Filter;
using nivellum::pngfilters::Level;
using nivellum::pngfilters::LevelName;
using nivellum::pngfilters::LevelSupported;
using nivellum::pngfilters::RowFunction;
using nivellum::pngfilters::UnfilterFunction;
using Bytes = std::vector<uint8_t>;

// The format's reconstruction: a is the byte bpp to the left (0 before the
// row starts), b the byte above, c the byte above a.
uint8_t Predictor(Filter filter, int a, int b, int c) {
  switch (filter) {
    case Filter::kSub: return static_cast<uint8_t>(a);
    case Filter::kUp: return static_cast<uint8_t>(b);
    case Filter::kAverage: return static_cast<uint8_t>((a + b) / 2);
    case Filter::kPaeth: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
      if (pb <= pc) return static_cast<uint8_t>(b);
      return static_cast<uint8_t>(c);
    }
  }
  return 0;
}

Bytes Reference(Filter filter, unsigned bpp, const Bytes& filtered, const Bytes& prior) {
  Bytes out(filtered.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const int a = i >= bpp ? out[i - bpp] : 0;
    const int c = i >= bpp ? prior[i - bpp] : 0;
    out[i] = static_cast<uint8_t>(filtered[i] + Predictor(filter, a, prior[i], c));
  }
  return out;
}

const Filter kFilters[] = {Filter::kSub, Filter::kUp, Filter::kAverage, Filter::kPaeth};
const unsigned kPixelSizes[] = {1, 2, 3, 4, 6, 8};
const Level kLevels[] = {Level::kSse2, Level::kSse41};

const char* FilterName(Filter f) {
  switch (f) {
    case Filter::kSub: return "Sub";
    case Filter::kUp: return "Up";
    case Filter::kAverage: return "Average";
    case Filter::kPaeth: return "Paeth";
  }
  return "?";
}

// Row contents: the filtered row and the (already unfiltered) row above.
enum class Data { kRandom, kZeros, kFull, kStripes, kSteps, kRandomEdges };
const Data kData[] = {Data::kRandom, Data::kZeros, Data::kFull,
                      Data::kStripes, Data::kSteps, Data::kRandomEdges};

// Bytes of a kind: 0 and 255 mixed make a + b - c land exactly between the
// neighbours (Paeth's ties) and a + b odd (Average's rounding), and overflow
// every 8-bit sum.
Bytes Fill(Data data, size_t n, std::mt19937& random, int phase) {
  Bytes v(n);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  for (size_t i = 0; i < n; ++i) {
    switch (data) {
      case Data::kRandom: v[i] = static_cast<uint8_t>(byte(random)); break;
      case Data::kZeros: v[i] = 0; break;
      case Data::kFull: v[i] = 255; break;
      case Data::kStripes: v[i] = ((i / 3 + phase) & 1) ? 255 : 0; break;
      case Data::kSteps: v[i] = static_cast<uint8_t>((i * 37 + phase * 101) & 0xFF); break;
      case Data::kRandomEdges: {
        const int k = coin(random);
        v[i] = k == 0 ? 0 : k == 1 ? 255 : k == 2 ? 1 : 254;
        break;
      }
    }
  }
  return v;
}

std::vector<size_t> Widths() {
  std::vector<size_t> w;
  for (size_t x = 1; x <= 70; ++x) w.push_back(x);
  for (size_t x : {127u, 255u, 1021u, 4099u}) w.push_back(x);
  return w;
}

// Runs every case for one function and names the first few that differ.
std::string Mismatches(RowFunction f, Filter filter, unsigned bpp) {
  std::mt19937 random(1234 + bpp * 7 + static_cast<unsigned>(filter));
  std::ostringstream report;
  int failures = 0;
  for (size_t width : Widths())
    for (Data rowData : kData)
      for (Data priorData : kData) {
        const size_t n = width * bpp;
        const Bytes filtered = Fill(rowData, n, random, 0);
        const Bytes prior = Fill(priorData, n, random, 1);
        const Bytes want = Reference(filter, bpp, filtered, prior);
        // Exactly n bytes each, nothing around them.
        std::vector<uint8_t> row(filtered), above(prior);
        f(n, row.data(), above.data());
        if (row != want || above != prior) {
          if (failures++ < 3) {
            size_t at = 0;
            while (at < n && row[at] == want[at]) ++at;
            report << "width " << width << " data " << static_cast<int>(rowData) << "/"
                   << static_cast<int>(priorData)
                   << (above != prior ? " changed the row above;" : "") << " byte " << at
                   << (at < n ? " is " + std::to_string(row[at]) + " for " +
                                    std::to_string(want[at])
                              : std::string()) << "\n";
          }
        }
      }
  if (failures > 0) report << failures << " cases differ\n";
  return report.str();
}

TEST(PngUnfilter, EveryFunctionOfEveryLevelHereReconstructsAsTheFormatSays) {
  int tried = 0;
  for (Level level : kLevels) {
    if (!LevelSupported(level)) continue;
    for (Filter filter : kFilters)
      for (unsigned bpp : kPixelSizes) {
        const RowFunction f = UnfilterFunction(filter, bpp, level);
        if (f == nullptr) continue;
        ++tried;
        EXPECT_EQ(Mismatches(f, filter, bpp), "")
            << FilterName(filter) << " bpp " << bpp << " at " << LevelName(level);
      }
  }
#if defined(__x86_64__) || defined(__i386__)
  // SSE2 is every x86-64 processor's; the table above must have run.
  EXPECT_GT(tried, 0);
#endif
}

// Every (a, b, c) there is, for the 1- and 2-byte pixels whose Paeth and
// Average take their own path: for each b and c a row whose row above runs
// c, b, c, b, ... and whose pixels before each b run through every a; the row
// is filtered forwards with the formulas, and must come back.
TEST(PngUnfilter, EveryLeftAboveAndUpperLeftGivesTheFormatsPredictor) {
  for (Filter filter : {Filter::kAverage, Filter::kPaeth})
    for (unsigned bpp : {1u, 2u}) {
      std::vector<std::pair<Level, RowFunction>> functions;
      for (Level level : kLevels)
        if (LevelSupported(level))
          if (const RowFunction f = UnfilterFunction(filter, bpp, level))
            functions.emplace_back(level, f);
      const size_t n = size_t{513} * bpp;
      Bytes prior(n), want(n), filtered(n), row(n);
      int failures = 0;
      // Average does not look at c.
      const int lastC = filter == Filter::kAverage ? 0 : 255;
      for (int b = 0; b < 256 && failures == 0; ++b)
        for (int c = 0; c <= lastC && failures == 0; ++c) {
          for (size_t i = 0; i < n; ++i) {
            const size_t pixel = i / bpp;
            prior[i] = static_cast<uint8_t>(pixel % 2 ? b : c);
            want[i] = static_cast<uint8_t>(pixel % 2 ? (b * 7 + c + i) : pixel / 2);
            const int a = i >= bpp ? want[i - bpp] : 0;
            const int upperLeft = i >= bpp ? prior[i - bpp] : 0;
            filtered[i] = static_cast<uint8_t>(want[i] - Predictor(filter, a, prior[i], upperLeft));
          }
          for (const auto& [level, f] : functions) {
            row = filtered;
            f(n, row.data(), prior.data());
            if (row == want) continue;
            ++failures;
            size_t at = 0;
            while (row[at] == want[at]) ++at;
            ADD_FAILURE() << FilterName(filter) << " bpp " << bpp << " at " << LevelName(level)
                          << ": b " << b << " c " << c << ", byte " << at << " is "
                          << int{row[at]} << " for " << int{want[at]};
          }
        }
    }
}

TEST(PngUnfilter, EmptyRowIsLeftAlone) {
  for (Level level : kLevels) {
    if (!LevelSupported(level)) continue;
    for (Filter filter : kFilters)
      for (unsigned bpp : kPixelSizes)
        if (const RowFunction f = UnfilterFunction(filter, bpp, level)) f(0, nullptr, nullptr);
  }
}

// Each level hands out functions of its own: the baseline's, built without
// the higher instruction sets, are never the higher level's.
TEST(PngUnfilter, EachLevelHandsOutItsOwnFunctions) {
  for (Filter filter : kFilters)
    for (unsigned bpp : kPixelSizes) {
      const RowFunction low = UnfilterFunction(filter, bpp, Level::kSse2);
      const RowFunction high = UnfilterFunction(filter, bpp, Level::kSse41);
      EXPECT_EQ(low == nullptr, high == nullptr) << FilterName(filter) << " bpp " << bpp;
      if (low != nullptr) EXPECT_NE(low, high) << FilterName(filter) << " bpp " << bpp;
    }
  for (Filter filter : kFilters)
    EXPECT_EQ(UnfilterFunction(filter, 1, Level::kNone), nullptr) << FilterName(filter);
}

// The processor's own word, from the kernel: the flags of /proc/cpuinfo.
std::set<std::string> CpuFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}

TEST(PngUnfilter, ChosenLevelIsTheHighestThisProcessorRuns) {
#if defined(__x86_64__) || defined(__i386__)
  const std::set<std::string> flags = CpuFlags();
  ASSERT_FALSE(flags.empty()) << "no flags line in /proc/cpuinfo";
  Level want = Level::kNone;
  if (flags.count("sse2")) want = Level::kSse2;
  if (want == Level::kSse2 && flags.count("ssse3") && flags.count("sse4_1")) want = Level::kSse41;
  EXPECT_EQ(LevelName(ChosenLevel()), std::string(LevelName(want)));
  for (Level level : kLevels)
    EXPECT_EQ(LevelSupported(level), static_cast<int>(level) <= static_cast<int>(want))
        << LevelName(level);
#else
  EXPECT_EQ(ChosenLevel(), Level::kNone);
#endif
}

// What libpng's hook receives: its table, each entry replaced by the chosen
// level's function where there is one, and a replaced entry reconstructs the
// row libpng describes (its length from png_row_info).
void Untouched(png_row_infop, png_bytep, png_const_bytep) {}

TEST(PngUnfilter, HookFillsLibpngsTableWithTheChosenLevelsFunctions) {
  for (unsigned bpp : kPixelSizes) {
    void (*table[4])(png_row_infop, png_bytep, png_const_bytep) = {Untouched, Untouched,
                                                                   Untouched, Untouched};
    nivellum_unfilter_install(table, bpp);
    for (Filter filter : kFilters) {
      const int k = static_cast<int>(filter) - 1;
      const bool ours = UnfilterFunction(filter, bpp, ChosenLevel()) != nullptr;
      EXPECT_EQ(table[k] != Untouched, ours) << FilterName(filter) << " bpp " << bpp;
      if (!ours) continue;
      std::mt19937 random(bpp);
      const size_t n = 33 * bpp;
      const Bytes filtered = Fill(Data::kRandom, n, random, 0);
      const Bytes prior = Fill(Data::kRandom, n, random, 0);
      png_row_info info{};
      info.width = 33;
      info.rowbytes = n;
      info.pixel_depth = static_cast<png_byte>(8 * bpp);
      Bytes row = filtered;
      table[k](&info, row.data(), prior.data());
      EXPECT_EQ(row, Reference(filter, bpp, filtered, prior)) << FilterName(filter) << " bpp "
                                                                << bpp;
    }
  }
}

}  // namespace
