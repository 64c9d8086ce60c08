// The codec against libpng driven directly, with the same compression level,
// row filters and read transformations, both working in memory. The codec
// should cost no more than libpng's own work: no copies, no extra passes.
//
// The Paired cases run both sides in every iteration and count the median of
// the iterations' ratios: the goals' figures, both sides under the same load.
//
// With NIVELLUM_BENCH_PICTURES naming a folder of bench/pictures.sh, also the
// decode of its four 4096 x 4096 pictures (Decode/...), and where that decode's
// time goes (Breakdown/...): the inflate alone of the picture's image data
// into a row buffer, the CRC-32 of its chunks, the codec's decode of the same filtered rows in
// stored deflate blocks (inflate then costs a copy) with the rows' own filters and with none, and
// the floor, the time to write every byte of the decoded picture once.

#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/mman.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#ifdef NIVELLUM_BENCH_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "bench/LibpngDirect.h"
#include "platform/Classes.h"
#include "png/PngImage.h"

using namespace nivellum;

namespace {

// One RGB picture is 4096 * 4096 * 3 = 50,331,648 bytes before compression.
constexpr uint32_t kSide = 4096;

// A photo-like picture: smooth gradients with a little noise, so that the
// filters and zlib have real work.
void Fill(TPngImage& image, int colorType, int channels) {
  // The geometry fields are set before AllocateRows, which takes no arguments, and the rows are
  // written only after it.
  image.FWidth = kSide;
  image.FHeight = kSide;
  image.FBitDepth = 8;
  image.FColorType = colorType;
  image.FChannels = channels;
  image.FRowBytes = static_cast<int32_t>(kSide) * channels;
  image.AllocateRows();
  uint32_t seed = 7;
  for (uint32_t y = 0; y < kSide; ++y) {
    uint8_t* row = image.FRowPointers[y];
    for (uint32_t x = 0; x < kSide; ++x) {
      // The fixed start value and the wrapping 32-bit arithmetic give the same picture on every
      // run, so timings stay comparable.
      seed = seed * 1664525u + 1013904223u;
      // The top four bits give 0 to 15, one value shared by all channels of a pixel.
      const uint32_t noise = (seed >> 28);
      // Each channel gets its own slope, wrapped to 8 bits. At x = 100, y = 40, channel 0 is (100
      // + 120) / 8 = 27 and channel 2 is (300 + 40) / 8 = 42, before noise.
      for (int c = 0; c < channels; ++c)
        row[x * channels + c] = static_cast<uint8_t>((x * (c + 1) + y * (3 - c)) / 8 + noise);
    }
  }
}

// Each picture is filled on first use and then shared by later calls. Benchmarks fetch it before
// their timed loop, so filling is not measured.
TPngImage& Source(int colorType) {
  static TPngImage rgb, grey;
  TPngImage& image = colorType == 2 ? rgb : grey;
  if (image.FPixelData == nullptr) Fill(image, colorType, colorType == 2 ? 3 : 1);
  return image;
}

// ---------------------------------------------------------------------------
// libpng directly. Each setjmp sits in a function without C++ objects.

// The same kind of stream the codec writes to, so only the codec's own work
// differs.
void SinkWrite(png_structp png, png_bytep data, size_t length) {
  static_cast<TMemoryStream*>(png_get_io_ptr(png))->WriteBuffer(data, static_cast<int64_t>(length));
}
// A memory stream has nothing to flush, but the callback must exist: given null, libpng falls back
// to its own flush, which treats the I/O pointer as a FILE.
void SinkFlush(png_structp) {}

// Makes the libpng calls for one whole file; an error in any of them jumps back to the setjmp and
// returns false. The caller keeps ownership of both structs.
bool DirectWrite(png_structp png, png_infop info, const TPngImage& image, png_time* time) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_compression_level(png, image.FCompressionLevel);
  png_set_IHDR(png, info, image.FWidth, image.FHeight, image.FBitDepth, image.FColorType, 0, 0, 0);
  png_write_info(png, info);
  png_set_filter(png, 0, image.FRowFilters);
  png_write_image(png, image.FRowPointers);
  // Set after png_write_info, so png_write_end writes the time chunk behind the image data.
  png_set_tIME(png, info, time);
  png_write_end(png, info);
  return true;
}

// Returns the encoded size, or 0 on failure. The stream is built anew for each call, so its growth
// is timed here just as in BM_Write_Codec.
size_t LibpngWrite(const TPngImage& image) {
  TMemoryStream sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &sink, SinkWrite, SinkFlush);
  png_time time{2024, 1, 2, 3, 4, 5};
  const bool ok = DirectWrite(png, info, image, &time);
  png_destroy_write_struct(&png, &info);
  return ok ? static_cast<size_t>(sink.GetSize()) : 0;
}

// libpng driven directly, with the codec's read transformations.
int LibpngRead(const std::vector<uint8_t>& file) {
  return libpngdirect::DecodeInMemory(file);
}

// The codec's decode of the file in `stream`, from its start.
void CodecRead(TMemoryStream& stream) {
  stream.SetPosition(0);
  TPngImage image;
  image.LoadFromStream(stream);
  benchmark::DoNotOptimize(image.FPixelData[0]);
}

// The codec encodes the RGB picture once, and both read benchmarks decode these same bytes.
const std::vector<uint8_t>& EncodedRgb() {
  static const std::vector<uint8_t> file = [] {
    TMemoryStream stream;
    Source(2).SaveToStream(stream);
    // Copied out because the stream ends with the lambda.
    return std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.GetSize());
  }();
  return file;
}

// ---------------------------------------------------------------------------

// Megapixels per second beside the bytes per second: the figure the report
// compares.
void CountPixels(benchmark::State& state, int64_t pixels) {
  // kIsRate divides the total by the elapsed time. One pass over the picture adds 4096 * 4096 /
  // 1e6, about 16.8, so ten passes in a second show about 168.
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(pixels) / 1e6,
      benchmark::Counter::kIsRate);
}

void BM_Write_Codec(benchmark::State& state) {
  TPngImage& image = Source(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new stream each time, so every pass starts empty.
    TMemoryStream stream;
    image.SaveToStream(stream);
    benchmark::DoNotOptimize(stream.GetSize());
  }
  // Counts uncompressed bytes. The 64-bit factor matters: at 50,331,648 bytes per RGB pass, 43
  // passes already exceed a 32-bit int.
  state.SetBytesProcessed(state.iterations() * int64_t{image.FRowBytes} * image.FHeight);
  CountPixels(state, int64_t{image.FWidth} * image.FHeight);
}

void BM_Write_Libpng(benchmark::State& state) {
  TPngImage& image = Source(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(LibpngWrite(image));
  state.SetBytesProcessed(state.iterations() * int64_t{image.FRowBytes} * image.FHeight);
  CountPixels(state, int64_t{image.FWidth} * image.FHeight);
}

void BM_Read_Codec(benchmark::State& state) {
  const std::vector<uint8_t>& file = EncodedRgb();
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  for (auto _ : state) {
    CodecRead(stream);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * 3);
  CountPixels(state, int64_t{kSide} * kSide);
}

void BM_Read_Libpng(benchmark::State& state) {
  const std::vector<uint8_t>& file = EncodedRgb();
  for (auto _ : state) benchmark::DoNotOptimize(LibpngRead(file));
  state.SetBytesProcessed(state.iterations() * int64_t{kSide} * kSide * 3);
  CountPixels(state, int64_t{kSide} * kSide);
}

// Two pieces of work side by side: every iteration runs both, in alternating order,
// each timed on the process's CPU clock, and the counters give the median of
// the iterations' ratios a / b beside each side's median time.
double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double MedianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename A, typename B>
void Paired(benchmark::State& state, A&& a, B&& b) {
  std::vector<double> ta, tb, ratios;
  bool aFirst = true;
  for (auto _ : state) {
    double took[2];
    for (int side = 0; side < 2; ++side) {
      const bool isA = (side == 0) == aFirst;
      const double start = CpuSeconds();
      if (isA)
        a();
      else
        b();
      took[isA ? 0 : 1] = CpuSeconds() - start;
    }
    aFirst = !aFirst;
    ta.push_back(took[0]);
    tb.push_back(took[1]);
    ratios.push_back(took[0] / took[1]);
  }
  state.counters["a_ms"] = MedianOf(ta) * 1e3;
  state.counters["b_ms"] = MedianOf(tb) * 1e3;
  state.counters["ratio"] = MedianOf(ratios);
}

// The codec and libpng in the same iteration, for the ratio of the goals.
void BM_Paired_Write(benchmark::State& state) {
  TPngImage& image = Source(static_cast<int>(state.range(0)));
  Paired(
      state,
      [&] {
        TMemoryStream stream;
        image.SaveToStream(stream);
        benchmark::DoNotOptimize(stream.GetSize());
      },
      [&] { benchmark::DoNotOptimize(LibpngWrite(image)); });
}

void BM_Paired_Read(benchmark::State& state) {
  const std::vector<uint8_t>& file = EncodedRgb();
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  Paired(
      state, [&] { CodecRead(stream); }, [&] { benchmark::DoNotOptimize(LibpngRead(file)); });
}

// The fastest repetition: on a shared machine the least disturbed one.
double Fastest(const std::vector<double>& v) {
  // Needs at least one value, since the iterator is dereferenced unchecked.
  return *std::min_element(v.begin(), v.end());
}

// Argument: PNG colour type, 2 RGB or 0 grey. CPU time: the machine is shared.
BENCHMARK(BM_Write_Codec)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Write_Libpng)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Read_Codec)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Read_Libpng)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Paired_Write)
    ->Arg(2)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5)
    ->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Paired_Read)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.5)
    ->ComputeStatistics("min", Fastest);

// ---------------------------------------------------------------------------
// The pictures of bench/pictures.sh, decoded and taken apart.

struct Picture {
  const char* name;
  const char* file;
};
constexpr Picture kPictures[] = {{"photo-rgb", "photo.png"},
                                 {"photo-rgba", "photo-rgba.png"},
                                 {"photo-grey", "photo-grey.png"},
                                 {"screen-rgb", "screen.png"}};

uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Append32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  Append32(out, static_cast<uint32_t>(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  Append32(out, static_cast<uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(size + 4))));
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "nivellum_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Prepared {
  std::vector<uint8_t> file;            // as bench/pictures.sh wrote it
  std::vector<uint8_t> idat;            // its zlib stream, the IDAT chunks joined
  std::vector<uint8_t> storedFiltered;  // the same rows, stored deflate blocks
  std::vector<uint8_t> storedNone;      // the same bytes, every row filter None
  std::vector<uint8_t> storedStream;    // storedFiltered's zlib stream
  size_t rowBytes = 0;                  // of the file's rows, without the filter byte
  uint32_t width = 0;
  uint32_t height = 0;
  size_t decodedBytes = 0;  // what the codec's reader gives
};

// The file rebuilt around a zlib stream of level 0 (stored blocks) over
// `filtered`, in IDAT chunks of 64 KiB as the pictures' own.
std::vector<uint8_t> StoredPng(const std::vector<uint8_t>& ihdr,
                               const std::vector<uint8_t>& filtered, std::vector<uint8_t>* stream) {
  uLongf size = compressBound(static_cast<uLong>(filtered.size()));
  stream->resize(size);
  if (compress2(stream->data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), 0) !=
      Z_OK)
    Fail("compress2 failed");
  stream->resize(size);
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  AppendChunk(out, "IHDR", ihdr.data(), ihdr.size());
  for (size_t at = 0; at < stream->size(); at += 65536)
    AppendChunk(out, "IDAT", stream->data() + at, std::min<size_t>(65536, stream->size() - at));
  AppendChunk(out, "IEND", nullptr, 0);
  return out;
}

std::vector<uint8_t> CodecPixels(const std::vector<uint8_t>& file) {
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  stream.SetPosition(0);
  TPngImage image;
  image.LoadFromStream(stream);
  const size_t size = static_cast<size_t>(image.FRowBytes) * image.FHeight;
  std::vector<uint8_t> pixels(size);
  for (uint32_t y = 0; y < image.FHeight; ++y)
    std::memcpy(pixels.data() + y * static_cast<size_t>(image.FRowBytes), image.FRowPointers[y],
                static_cast<size_t>(image.FRowBytes));
  return pixels;
}

const Prepared& Prepare(int index) {
  static Prepared prepared[std::size(kPictures)];
  Prepared& p = prepared[index];
  if (!p.file.empty()) return p;
  const char* folder = std::getenv("NIVELLUM_BENCH_PICTURES");
  const std::string path = std::string(folder) + "/" + kPictures[index].file;
  std::ifstream in(path, std::ios::binary);
  p.file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (p.file.size() < 33) Fail(path + ": not readable (bench/pictures.sh makes it)");
  std::vector<uint8_t> ihdr;
  for (size_t at = 8; at + 12 <= p.file.size();) {
    const uint32_t length = Get32(&p.file[at]);
    const uint8_t* type = &p.file[at + 4];
    const uint8_t* data = type + 4;
    if (std::memcmp(type, "IHDR", 4) == 0) ihdr.assign(data, data + length);
    if (std::memcmp(type, "IDAT", 4) == 0) p.idat.insert(p.idat.end(), data, data + length);
    at += 12 + size_t{length};
  }
  if (ihdr.size() != 13 || ihdr[8] != 8 || ihdr[12] != 0)
    Fail(path + ": not an 8-bit, non-interlaced PNG");
  p.width = Get32(&ihdr[0]);
  p.height = Get32(&ihdr[4]);
  const int channels = ihdr[9] == 0   ? 1
                       : ihdr[9] == 2 ? 3
                       : ihdr[9] == 4 ? 2
                       : ihdr[9] == 6 ? 4
                                      : 0;
  if (channels == 0) Fail(path + ": no palette pictures here");
  p.rowBytes = size_t{p.width} * channels;
  // Grey comes out as RGB, grey with alpha as RGBA.
  p.decodedBytes = size_t{p.width} * p.height * (channels < 3 ? channels + 2 : channels);
  std::vector<uint8_t> filtered((p.rowBytes + 1) * p.height);
  uLongf size = filtered.size();
  if (uncompress(filtered.data(), &size, p.idat.data(), static_cast<uLong>(p.idat.size())) !=
          Z_OK ||
      size != filtered.size())
    Fail(path + ": image data not inflated");
  p.storedFiltered = StoredPng(ihdr, filtered, &p.storedStream);
  // Filter None on the same bytes: a valid picture of other pixels, with the
  // same inflate and the same rest of the decode, without the filters' work.
  for (size_t y = 0; y < p.height; ++y) filtered[y * (p.rowBytes + 1)] = 0;
  std::vector<uint8_t> unused;
  p.storedNone = StoredPng(ihdr, filtered, &unused);
  // The rebuilt file must be the same picture, or its decode is other work.
  if (CodecPixels(p.storedFiltered) != CodecPixels(p.file) ||
      CodecPixels(p.storedNone).size() != p.decodedBytes)
    Fail(path + ": the file rebuilt in stored blocks decodes to other pixels");
  return p;
}

void DecodeCodec(benchmark::State& state, int index, const std::vector<uint8_t> Prepared::*which) {
  const Prepared& p = Prepare(index);
  const std::vector<uint8_t>& file = p.*which;
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  for (auto _ : state) {
    CodecRead(stream);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.decodedBytes));
  CountPixels(state, int64_t{p.width} * p.height);
}

void DecodeLibpng(benchmark::State& state, int index) {
  const Prepared& p = Prepare(index);
  for (auto _ : state) benchmark::DoNotOptimize(LibpngRead(p.file));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(p.decodedBytes));
  CountPixels(state, int64_t{p.width} * p.height);
}

// Inflate alone, as libpng asks it: one filtered row at a time into the same
// row buffer.
void InflateZlib(benchmark::State& state, int index, bool stored) {
  const Prepared& p = Prepare(index);
  const std::vector<uint8_t>& input = stored ? p.storedStream : p.idat;
  std::vector<uint8_t> row(p.rowBytes + 1);
  for (auto _ : state) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) Fail("inflateInit failed");
    z.next_in = const_cast<Bytef*>(input.data());
    z.avail_in = static_cast<uInt>(input.size());
    int status = Z_OK;
    for (uint32_t y = 0; y < p.height && status == Z_OK; ++y) {
      z.next_out = row.data();
      z.avail_out = static_cast<uInt>(row.size());
      status = inflate(&z, Z_NO_FLUSH);
    }
    if (status != Z_STREAM_END) Fail("zlib: the stream did not end with the rows");
    inflateEnd(&z);
    benchmark::DoNotOptimize(row[0]);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(row.size() * p.height));
}

#ifdef NIVELLUM_BENCH_ISAL
void InflateIsal(benchmark::State& state, int index, bool stored) {
  const Prepared& p = Prepare(index);
  const std::vector<uint8_t>& input = stored ? p.storedStream : p.idat;
  std::vector<uint8_t> row(p.rowBytes + 1);
  auto inflater = std::make_unique<inflate_state>();
  for (auto _ : state) {
    inflate_state& s = *inflater;
    isal_inflate_init(&s);
    s.crc_flag = ISAL_ZLIB;
    s.next_in = const_cast<uint8_t*>(input.data());
    s.avail_in = static_cast<uint32_t>(input.size());
    for (uint32_t y = 0; y < p.height; ++y) {
      s.next_out = row.data();
      s.avail_out = static_cast<uint32_t>(row.size());
      if (isal_inflate(&s) != ISAL_DECOMP_OK) Fail("ISA-L: inflate failed");
    }
    if (s.block_state != ISAL_BLOCK_FINISH) Fail("ISA-L: the stream did not end with the rows");
    benchmark::DoNotOptimize(row[0]);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(row.size() * p.height));
}
#endif

// The CRC-32 libpng checks over every chunk, here over the image data alone
// (zlib's crc32, as both libpng builds call it).
void Crc(benchmark::State& state, int index, bool stored) {
  const Prepared& p = Prepare(index);
  const std::vector<uint8_t>& input = stored ? p.storedStream : p.idat;
  for (auto _ : state) {
    uLong crc = 0;
    for (size_t at = 0; at < input.size(); at += 65536)
      crc = crc32(crc, input.data() + at,
                  static_cast<uInt>(std::min<size_t>(65536, input.size() - at)));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
}

// The floor: every byte of the decoded picture written once. Fresh memory as
// the codec's reader gets it (new[], huge pages advised on its 2 MiB-aligned
// interior), fresh memory in 4 KiB pages as libpng driven directly gets it
// from malloc, and the same buffer again.
void AdviseHuge(uint8_t* data, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

enum class FloorMemory { FreshHuge, Fresh4K, Reused };

void Floor(benchmark::State& state, int index, FloorMemory memory) {
  const Prepared& p = Prepare(index);
  const size_t size = p.decodedBytes;
  std::unique_ptr<uint8_t[]> reused;
  if (memory == FloorMemory::Reused) {
    reused.reset(new uint8_t[size]);
    std::memset(reused.get(), 1, size);
  }
  for (auto _ : state) {
    if (memory == FloorMemory::Reused) {
      std::memset(reused.get(), 0xa5, size);
      benchmark::DoNotOptimize(reused[size - 1]);
      benchmark::ClobberMemory();
      continue;
    }
    std::unique_ptr<uint8_t[]> fresh(new uint8_t[size]);
    if (memory == FloorMemory::FreshHuge) AdviseHuge(fresh.get(), size);
    std::memset(fresh.get(), 0xa5, size);
    benchmark::DoNotOptimize(fresh[size - 1]);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

void PairedDecode(benchmark::State& state, int index) {
  const Prepared& p = Prepare(index);
  TMemoryStream stream;
  stream.WriteBuffer(p.file.data(), static_cast<int64_t>(p.file.size()));
  Paired(
      state, [&] { CodecRead(stream); }, [&] { benchmark::DoNotOptimize(LibpngRead(p.file)); });
}

void RegisterPictures() {
  const char* folder = std::getenv("NIVELLUM_BENCH_PICTURES");
  if (folder == nullptr || *folder == '\0') return;
  auto add = [](const std::string& name, auto&& function) {
    benchmark::RegisterBenchmark(name.c_str(), function)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", Fastest);
  };
  for (int i = 0; i < static_cast<int>(std::size(kPictures)); ++i) {
    const std::string picture = kPictures[i].name;
    // The goal's figure: codec / libpng, both in every iteration.
    benchmark::RegisterBenchmark(("Paired/decode/" + picture).c_str(),
                                 [i](benchmark::State& s) { PairedDecode(s, i); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.5)
        ->ComputeStatistics("min", Fastest);
    add("Decode/codec/" + picture,
        [i](benchmark::State& s) { DecodeCodec(s, i, &Prepared::file); });
    add("Decode/libpng/" + picture, [i](benchmark::State& s) { DecodeLibpng(s, i); });
    add("Breakdown/inflate-zlib/" + picture,
        [i](benchmark::State& s) { InflateZlib(s, i, false); });
#ifdef NIVELLUM_BENCH_ISAL
    add("Breakdown/inflate-isal/" + picture,
        [i](benchmark::State& s) { InflateIsal(s, i, false); });
    add("Breakdown/inflate-stored/" + picture,
        [i](benchmark::State& s) { InflateIsal(s, i, true); });
#else
    add("Breakdown/inflate-stored/" + picture,
        [i](benchmark::State& s) { InflateZlib(s, i, true); });
#endif
    add("Breakdown/crc32/" + picture, [i](benchmark::State& s) { Crc(s, i, false); });
    add("Breakdown/crc32-stored/" + picture, [i](benchmark::State& s) { Crc(s, i, true); });
    add("Breakdown/stored-filtered/" + picture,
        [i](benchmark::State& s) { DecodeCodec(s, i, &Prepared::storedFiltered); });
    add("Breakdown/stored-none/" + picture,
        [i](benchmark::State& s) { DecodeCodec(s, i, &Prepared::storedNone); });
    add("Floor/fresh/" + picture,
        [i](benchmark::State& s) { Floor(s, i, FloorMemory::FreshHuge); });
    add("Floor/fresh-4k/" + picture,
        [i](benchmark::State& s) { Floor(s, i, FloorMemory::Fresh4K); });
    add("Floor/reused/" + picture, [i](benchmark::State& s) { Floor(s, i, FloorMemory::Reused); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RegisterPictures();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
