#pragma once

// Helpers of the PNG tests, shared by the codec, render and program tests:
// building PNG files chunk by chunk, reading chunk lists back, decoding and
// encoding with libpng driven directly (independent of the codec), streams
// that fail on purpose and progress recorders.

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "PngReference.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

namespace pngtest {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Building files.

Bytes Be32(uint32_t v);
Bytes Be16(uint16_t v);
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Str(const std::string& s);
// One chunk: length, type, data, CRC.
Bytes Chunk(const char* type, const Bytes& data);
Bytes Ihdr(uint32_t width, uint32_t height, int bitDepth, int colorType, int interlace = 0);
// Unfiltered scanlines (filter byte 0 added before each row), zlib-compressed.
Bytes IdatOf(const std::vector<Bytes>& rows);
Bytes Text(const std::string& key, const std::string& text);
Bytes Time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute, uint8_t second);
Bytes Iend();
// The 8-byte signature followed by the chunks.
Bytes PngFile(const std::vector<Bytes>& chunks);

// ---------------------------------------------------------------------------
// Reading files back.

using ChunkInfo = pngref::Chunk;
// Every chunk after the signature; stops at the end of the data.
std::vector<ChunkInfo> ParseChunks(const Bytes& file);
std::vector<std::string> ChunkTypes(const Bytes& file);
// The IDAT chunks' data joined: the compressed stream as stored.
Bytes IdatBytes(const Bytes& file);
// The IDAT stream, inflated: the filtered scanlines.
Bytes InflateIdat(const Bytes& file);
// The file without its tIME chunks, whose contents follow the clock.
Bytes WithoutTime(const Bytes& file);
Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);

// ---------------------------------------------------------------------------
// libpng driven directly.

struct PaletteEntry {
  uint8_t red = 0, green = 0, blue = 0;
};
// The bKGD chunk's fields; which of them count depends on the colour type.
struct Background {
  uint8_t index = 0;
  uint16_t red = 0, green = 0, blue = 0, gray = 0;
};
using Texts = std::vector<std::pair<std::string, std::string>>;

// What libpng read: the header as stored in IHDR, the rows after the requested
// transformations (rowBytes each, one after the other), and the ancillary
// data libpng reports.
struct Decoded {
  bool ok = false;
  std::string error;
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0, interlace = 0, channels = 0;
  size_t rowBytes = 0;
  Bytes pixels;
  Texts texts;  // in file order, before and after the image data
  std::vector<PaletteEntry> palette;
  bool hasBackground = false;
  Background background;

  Bytes Row(uint32_t y) const;
  std::vector<Bytes> Rows() const;
};
// No transformation at all except unpacking nothing: 16-bit samples come out
// most significant byte first, as stored. Interlaced files come out whole.
// error holds libpng's own message when it refuses the file, or
// kPlainDecodeFileTooShort when the bytes run out.
Decoded PlainDecode(const Bytes& file);
inline constexpr const char* kPlainDecodeFileTooShort = "plain decode: file too short";
// libpng's simplified API asked for 8-bit RGBA: what any viewer shows. Only
// the size, the pixels and the error are filled in; channels is 4.
Decoded ViewerDecode(const Bytes& file);

// A file written by libpng driven directly, without interlacing. filters is a
// mask of PNG_FILTER_* (png.h); 0 leaves libpng's choice.
struct Encoding {
  uint32_t width = 0, height = 0;
  int bitDepth = 8, colorType = 0;
  int compressionLevel = -1;  // zlib's level, -1 for libpng's default
  int filters = 0;
};
// Throws std::runtime_error when libpng refuses.
Bytes LibpngEncode(const Encoding& encoding, const std::vector<const uint8_t*>& rows);
Bytes LibpngEncode(const Encoding& encoding, const std::vector<Bytes>& rows);

// ---------------------------------------------------------------------------
// The codec on bytes in memory.

void Load(nivellum::TPngImage& image, const Bytes& file);
Bytes Write(nivellum::TPngImage& image);

// ---------------------------------------------------------------------------
// The reader's rows against the reference decoder's promise.

// Collects the samples that lie outside their tolerance, naming the first few.
class SampleMismatches {
 public:
  void Check(double got, double want, double tolerance, uint32_t x, uint32_t y, int sample);
  int Count() const { return FCount; }
  std::string Report() const;

 private:
  int FCount = 0;
  std::string FFirst;
};

// Sample i of row y as the reader stores it: 16-bit least significant byte
// first.
unsigned StoredSample(const nivellum::TPngImage& image, uint32_t y, size_t i);
// Empty when the image's channels, row size and every stored sample are what
// the reference decoder's layout promises (pngref::ExpectRead), within each
// sample's tolerance; otherwise what differs.
std::string ReadMismatches(const nivellum::TPngImage& image, const pngref::ReadLayout& want);

// ---------------------------------------------------------------------------
// Streams.

nivellum::TMemoryStream& Fill(nivellum::TMemoryStream& stream, const Bytes& bytes);
Bytes Contents(nivellum::TMemoryStream& stream);

// Takes writes until its capacity is used up, then takes nothing more.
class LimitedStream : public nivellum::TMemoryStream {
 public:
  explicit LimitedStream(int64_t capacity) : FCapacity(capacity) {}
  int64_t Write(const void* buffer, int64_t count) override;

 private:
  int64_t FCapacity;
};

// ---------------------------------------------------------------------------
// Progress.

struct Notification {
  nivellum::TObject* sender;
  nivellum::TProgressStage stage;
  int percent;
  bool redraw;
  nivellum::TRect rect;
  std::string msg;
};

struct ProgressLog {
  std::vector<Notification> entries;
  nivellum::TProgressEvent Handler();
  std::vector<std::string> Messages() const;
};

// A failure type of the tests' own, to see that it comes out unchanged.
class HandlerFailure : public nivellum::Exception {
 public:
  using nivellum::Exception::Exception;
};

// Replaces the tick counter for the lifetime of the object; each reading
// advances it by step.
class FakeClock {
 public:
  explicit FakeClock(uint32_t start, uint32_t step = 0);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  uint32_t now;
  uint32_t step;
};

// ---------------------------------------------------------------------------
// Misc.

std::string TestData(const std::string& relative);
// The PngSuite file names in order: the valid files, or the corrupt ones (x*).
std::vector<std::string> PngSuiteFiles(bool corrupt);
// "basn0g01" for "basn0g01.png", for test names.
std::string CaseName(const std::string& file);

// One valid PngSuite file, read with or without expansion to RGB.
struct SuiteCase {
  std::string file;
  bool expand;
};
void PrintTo(const SuiteCase& c, std::ostream* os);
// The colour type in the file's IHDR.
int PngSuiteColourType(const std::string& file);
// Every valid file, expanded to RGB, and in its own layout where that differs
// (all but colour types 2 and 6).
std::vector<SuiteCase> PngSuiteCases();
// "basn0g01", or "basn0g01_raw" without expansion.
std::string CaseName(const SuiteCase& c);
// A fresh, empty directory for this test program.
std::string TempDir();
// Runs /usr/bin/python3 with the script; returns its standard output.
std::string RunPython(const std::string& script, int& exitCode);

// The lines of a string list, for comparisons.
std::vector<std::string> Lines(const nivellum::TStringList& list);

// An image of the given header filled with a deterministic pattern.
void MakeImage(nivellum::TPngImage& image, uint32_t width, uint32_t height, int bitDepth,
               int colorType, int channels);

}  // namespace pngtest
