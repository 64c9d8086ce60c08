// The codec against libpng driven directly, with the same compression level,
// row filters and read transformations, both working in memory. The codec
// should cost no more than libpng's own work: no copies, no extra passes.

#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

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

// A read position over an encoded file. The bytes are borrowed and must outlive the decode.
struct Source8 {
  const std::vector<uint8_t>* bytes;
  size_t pos;
};

void SourceRead(png_structp png, png_bytep data, size_t length) {
  auto* src = static_cast<Source8*>(png_get_io_ptr(png));
  // png_error does not return: it jumps to the setjmp armed last, so the copy below never runs
  // past the end.
  if (src->pos + length > src->bytes->size()) png_error(png, "short");
  std::memcpy(data, src->bytes->data() + src->pos, length);
  src->pos += length;
}

// Reading is split in two because the buffers can be sized only once the header is known, and they
// are C++ objects that must stay out of a setjmp frame.
bool DirectReadHeader(png_structp png, png_infop info, size_t* rowBytes, png_uint_32* height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  *height = png_get_image_height(png, info);
  // The codec's requests for an 8-bit RGB file: gamma and inverted alpha.
  double gamma = 0;
  if (png_get_gAMA(png, info, &gamma))
    png_set_gamma(png, 2.2, gamma);
  else
    png_set_gamma(png, 2.2, 0.45455);
  png_set_invert_alpha(png);
  // Applies the requests above to info, so the row size read next is that of the transformed rows.
  png_read_update_info(png, info);
  *rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool DirectReadRows(png_structp png, png_infop info, png_bytepp rows) {
  // Armed again because the jump target set in DirectReadHeader died when that function returned.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

// Decodes the whole file and returns its first byte, which gives the benchmark a result to keep. A
// failed decode returns 0, which can also be a real pixel value.
uint8_t LibpngRead(const std::vector<uint8_t>& file) {
  Source8 src{&file, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &src, SourceRead);
  size_t rowBytes = 0;
  png_uint_32 height = 0;
  uint8_t first = 0;
  if (DirectReadHeader(png, info, &rowBytes, &height)) {
    // Plain new leaves the bytes uninitialised, so no clearing pass is added to libpng's time.
    std::unique_ptr<uint8_t[]> pixels(new uint8_t[rowBytes * height]);
    std::unique_ptr<png_bytep[]> rows(new png_bytep[height]);
    for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.get() + y * rowBytes;
    if (DirectReadRows(png, info, rows.get())) first = pixels[0];
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return first;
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
  // Filled once outside the loop, so copying the file in is not timed.
  TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  for (auto _ : state) {
    // The previous pass left the position behind the data it read.
    stream.SetPosition(0);
    TPngImage image;
    image.LoadFromStream(stream);
    benchmark::DoNotOptimize(image.FPixelData[0]);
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
// The read benchmarks take no argument because they decode only the RGB file.
BENCHMARK(BM_Read_Codec)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_Read_Libpng)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", Fastest);

}  // namespace

// Supplies main, which runs the benchmarks registered above during static initialisation.
BENCHMARK_MAIN();
