// What the row unfilters cost: the codec decoding in memory pictures whose
// rows all carry one filter type, for each pixel size the filters know (grey,
// grey with alpha, RGB, RGBA, 16-bit RGB and RGBA), to run from two build
// trees side by side (bench/compare_builds.sh with
// NIVELLUM_BENCH_PROGRAM=nivellum_unfilter_bench); and, in a tree with the
// private libpng, each of its unfilter functions alone per megabyte beside a
// plain byte loop of the format's formula (the way libpng's C does it).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include "platform/Classes.h"
#include "png/PngImage.h"

#ifdef NIVELLUM_BENCH_UNFILTERS
#include "PngUnfilter.h"
#endif

using namespace nivellum;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSide = 2048;

struct Kind {
  int colorType, bitDepth, channels;
};
// Argument 0 of the decode cases.
const Kind kKinds[] = {{0, 8, 1}, {4, 8, 2}, {2, 8, 3}, {6, 8, 4}, {2, 16, 3}, {6, 16, 4}};

void Put32(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void PutChunk(Bytes& out, const char* type, const Bytes& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

int PaethOf(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// A photo-like picture (smooth gradients and a little noise, as the codec's
// own bench draws) with every row under filter type `filter`.
Bytes Picture(const Kind& kind, int filter) {
  const size_t bpp = static_cast<size_t>(kind.channels * kind.bitDepth / 8);
  const size_t rowBytes = kSide * bpp;
  Bytes raw, prior(rowBytes, 0), row(rowBytes);
  uint32_t seed = 7;
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      seed = seed * 1664525u + 1013904223u;
      for (size_t k = 0; k < bpp; ++k) {
        const size_t c = k * 8 / static_cast<size_t>(kind.bitDepth);
        row[x * bpp + k] = static_cast<uint8_t>((x * (c + 1) + y * (3 - c % 4)) / 8 + (seed >> 28));
      }
    }
    raw.push_back(static_cast<uint8_t>(filter));
    for (size_t i = 0; i < rowBytes; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0, b = prior[i], c = i >= bpp ? prior[i - bpp] : 0;
      const int predictor = filter == 1 ? a : filter == 2 ? b : filter == 3 ? (a + b) / 2
                            : filter == 4 ? PaethOf(a, b, c) : 0;
      raw.push_back(static_cast<uint8_t>(row[i] - predictor));
    }
    prior = row;
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("compress2");
  packed.resize(size);
  Bytes file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  Put32(ihdr, kSide);
  Put32(ihdr, kSide);
  ihdr.insert(ihdr.end(), {static_cast<uint8_t>(kind.bitDepth), static_cast<uint8_t>(kind.colorType), 0, 0, 0});
  PutChunk(file, "IHDR", ihdr);
  PutChunk(file, "IDAT", packed);
  PutChunk(file, "IEND", {});
  return file;
}

const Bytes& CachedPicture(int kind, int filter) {
  static std::map<std::pair<int, int>, Bytes> cache;
  auto& file = cache[{kind, filter}];
  if (file.empty()) file = Picture(kKinds[kind], filter);
  return file;
}

// Arguments: the picture kind (index into kKinds) and the filter type.
void BM_Decode(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  const Bytes& file = CachedPicture(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  for (auto _ : state) {
    stream.SetPosition(0);
    TPngImage image;
    image.LoadFromStream(stream);
    benchmark::DoNotOptimize(image.FPixelData[0]);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * kind.channels *
                          kind.bitDepth / 8);
}

void DecodeArguments(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 6; ++kind)
    for (int filter = 1; filter <= 4; ++filter) b->Args({kind, filter});
}
BENCHMARK(BM_Decode)->Apply(DecodeArguments)->Unit(benchmark::kMillisecond);

#ifdef NIVELLUM_BENCH_UNFILTERS

using nivellum::pngfilters::Filter;

// The format's formula byte by byte, the left byte read back from the row,
// as libpng's C reads it.
void PlainLoop(Filter filter, unsigned bpp, size_t n, uint8_t* row, const uint8_t* prior) {
  switch (filter) {
    case Filter::kSub:
      for (size_t i = bpp; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      break;
    case Filter::kUp:
      for (size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      break;
    case Filter::kAverage:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i] / 2);
      for (size_t i = bpp; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + (prior[i] + row[i - bpp]) / 2);
      break;
    case Filter::kPaeth:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prior[i]);
      for (size_t i = bpp; i < n; ++i)
        row[i] = static_cast<uint8_t>(row[i] + PaethOf(row[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

// Arguments: filter type, pixel size, and 0 for the plain loop or the level.
void BM_Row(benchmark::State& state) {
  const auto filter = static_cast<Filter>(state.range(0));
  const auto bpp = static_cast<unsigned>(state.range(1));
  const auto level = static_cast<nivellum::pngfilters::Level>(state.range(2));
  const auto f = nivellum::pngfilters::UnfilterFunction(filter, bpp, level);
  if (state.range(2) != 0 && (f == nullptr || !nivellum::pngfilters::LevelSupported(level))) {
    state.SkipWithError("no function at this level");
    return;
  }
  const size_t n = size_t{4096} * bpp;
  Bytes row(n), prior(n);
  uint32_t seed = 1;
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    row[i] = static_cast<uint8_t>(seed >> 24);
    prior[i] = static_cast<uint8_t>(seed >> 16);
  }
  for (auto _ : state) {
    if (f != nullptr && state.range(2) != 0)
      f(n, row.data(), prior.data());
    else
      PlainLoop(filter, bpp, n, row.data(), prior.data());
    benchmark::DoNotOptimize(row.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void RowArguments(benchmark::internal::Benchmark* b) {
  for (int filter = 1; filter <= 4; ++filter)
    for (int bpp : {1, 2, 3, 4, 6, 8})
      for (int level = 0; level <= 2; ++level) b->Args({filter, bpp, level});
}
BENCHMARK(BM_Row)->Apply(RowArguments);

#endif

}  // namespace

BENCHMARK_MAIN();
