/*
 * Builds PNG files from byte pieces, takes them apart again, and drives libpng beside the codec so
 * that tests get an independent result for the same bytes. The builders nest: numbers and strings
 * become chunk data, Chunk frames it, and PngFile joins the chunks behind the signature. In the
 * libpng parts a reader or writer struct in the caller's frame is both the I/O and the error state
 * of the callbacks, and an error jumps back to the phase function then running. Load and Write
 * pass bytes through the codec by way of memory streams, and ReadMismatches compares its rows with
 * the reference layout.
 */
#include "PngTestSupport.h"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <stdexcept>

#include "platform/SysUtils.h"

namespace pngtest {

// ---------------------------------------------------------------------------
// Building files.

Bytes Be32(uint32_t v) {
  // PNG integers are stored most significant byte first. Shifts give that order on any host: 13
  // becomes 00 00 00 0D.
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Be16(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes Chunk(const char* type, const Bytes& data) {
  Bytes typeAndData = Cat({Str(type), data});
  // The CRC covers type and data but not the length, so those two are joined first. The inner call
  // with a null buffer returns zlib's starting value.
  const uLong crc =
      crc32(crc32(0, nullptr, 0), typeAndData.data(), static_cast<uInt>(typeAndData.size()));
  return Cat(
      {Be32(static_cast<uint32_t>(data.size())), typeAndData, Be32(static_cast<uint32_t>(crc))});
}

// Values are narrowed to a byte but not checked, so a test can build headers a reader has to
// refuse. The two zeros are the compression and filter methods.
Bytes Ihdr(uint32_t width, uint32_t height, int bitDepth, int colorType, int interlace) {
  return Chunk("IHDR", Cat({Be32(width), Be32(height),
                            Bytes{static_cast<uint8_t>(bitDepth), static_cast<uint8_t>(colorType),
                                  0, 0, static_cast<uint8_t>(interlace)}}));
}

// Row lengths are not compared with any header: a short, long or missing row goes into the stream
// as given.
Bytes IdatOf(const std::vector<Bytes>& rows) {
  Bytes raw;
  for (const Bytes& row : rows) {
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  // compressBound gives the worst case, so the buffer cannot be too small. compress2 then replaces
  // size with the length really used, which the resize below needs.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
    throw std::runtime_error("compress2 failed");
  packed.resize(size);
  return Chunk("IDAT", packed);
}

// A zero byte separates keyword and text. The text has no terminator, as the chunk length ends it.
Bytes Text(const std::string& key, const std::string& text) {
  return Chunk("tEXt", Cat({Str(key), Bytes{0}, Str(text)}));
}

// Seven bytes of data, without a range check: month 13 is stored as it is.
Bytes Time(uint16_t year, uint8_t month, uint8_t day, uint8_t hour, uint8_t minute,
           uint8_t second) {
  return Chunk("tIME", Cat({Be16(year), Bytes{month, day, hour, minute, second}}));
}

Bytes Iend() {
  return Chunk("IEND", {});
}

// Order and completeness are the caller's business. Chunks may be missing, repeated or damaged.
Bytes PngFile(const std::vector<Bytes>& chunks) {
  Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

// ---------------------------------------------------------------------------
// Reading files back.

namespace {
uint32_t ReadBe32(const uint8_t* p) {
  // Widening before the shift matters: a byte of 0x80 or more shifted by 24 would not fit a signed
  // int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
}  // namespace

std::vector<ChunkInfo> ParseChunks(const Bytes& file) {
  return pngref::WalkChunks(file);
}

std::vector<std::string> ChunkTypes(const Bytes& file) {
  std::vector<std::string> types;
  for (const ChunkInfo& c : ParseChunks(file)) types.push_back(c.type);
  return types;
}

// The compressed stream may be split between IDAT chunks at any byte, so a single chunk need not
// inflate by itself.
Bytes IdatBytes(const Bytes& file) {
  Bytes packed;
  for (const ChunkInfo& c : ParseChunks(file))
    if (c.type == "IDAT") packed.insert(packed.end(), c.data.begin(), c.data.end());
  return packed;
}

Bytes InflateIdat(const Bytes& file) {
  return pngref::Inflate(IdatBytes(file));
}

Bytes WithoutTime(const Bytes& file) {
  // Copies the bytes as they are, so that a damaged chunk stays damaged.
  Bytes out(file.begin(), file.begin() + static_cast<long>(std::min<size_t>(8, file.size())));
  size_t pos = 8;
  // Length, type and CRC take 12 bytes, the least a chunk can have. A shorter remainder at the end
  // is not copied.
  while (pos + 12 <= file.size()) {
    // A tIME chunk of 7 data bytes spans 19. A length that points past the end is cut to the file,
    // so a truncated last chunk is copied as far as it goes.
    const size_t end = std::min<size_t>(file.size(), pos + 12 + ReadBe32(&file[pos]));
    if (std::memcmp(&file[pos + 4], "tIME", 4) != 0)
      out.insert(out.end(), file.begin() + static_cast<long>(pos),
                 file.begin() + static_cast<long>(end));
    pos = end;
  }
  return out;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  // Stream buffer iterators take the raw bytes, where formatted extraction would skip those that
  // look like white space.
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---------------------------------------------------------------------------
// libpng driven directly. Each setjmp sits in a function without C++ objects.

namespace {

// Plain members only, because a longjmp runs no destructors. The struct starts zeroed, so error
// stays an empty string unless PlainError fills it.
struct MemoryReader {
  const Bytes* file;
  size_t pos;
  char error[256];
};

void PlainRead(png_structp png, png_bytep data, size_t length) {
  auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below never reads past the end of the file.
  if (r->pos + length > r->file->size()) png_error(png, kPlainDecodeFileTooShort);
  std::memcpy(data, r->file->data() + r->pos, length);
  r->pos += length;
}

// libpng requires that an error handler does not return. The message is copied before the jump
// because its storage may not outlive it; longer texts are cut to 255 characters.
void PlainError(png_structp png, png_const_charp message) {
  auto* r = static_cast<MemoryReader*>(png_get_error_ptr(png));
  std::snprintf(r->error, sizeof r->error, "%s", message);
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

// Lives in the caller's frame and is filled through a pointer, so what was read before an error is
// still there after the jump.
struct PlainHeader {
  png_uint_32 width, height;
  int bitDepth, colorType, interlace, channels;
  size_t rowBytes;
};

bool PlainHeaderPhase(png_structp png, png_infop info, PlainHeader* h) {
  // setjmp returns 0 when called directly and 1 when PlainError jumps here, which turns any libpng
  // error in this phase into false.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  int compression, filter;
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colorType, &h->interlace,
               &compression, &filter);
  // Has to come before png_read_update_info, which settles the row layout. png_read_image then
  // runs all seven passes and delivers full rows.
  if (h->interlace == PNG_INTERLACE_ADAM7) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Valid for the output rows only after the update. Three RGB pixels of 16 bits give 18 bytes,
  // ten grey pixels of 1 bit give 2.
  h->rowBytes = png_get_rowbytes(png, info);
  h->channels = png_get_channels(png, info);
  return true;
}

bool PlainRowsPhase(png_structp png, png_infop info, png_bytepp rows) {
  // Needs a setjmp of its own: the header phase has returned, and jumping into a finished function
  // is undefined.
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

// Only getters, which never call png_error: no setjmp needed.
void ReadAncillary(png_structp png, png_infop info, Decoded& d) {
  // The pointers fetched here lead into memory that png and info own, so everything is copied into
  // d before PlainDecode destroys them.
  png_textp texts = nullptr;
  int count = 0;
  png_get_text(png, info, &texts, &count);
  for (int i = 0; i < count; ++i) d.texts.emplace_back(texts[i].key, texts[i].text);
  png_colorp palette = nullptr;
  int entries = 0;
  if (png_get_PLTE(png, info, &palette, &entries) != 0)
    for (int i = 0; i < entries; ++i)
      d.palette.push_back({palette[i].red, palette[i].green, palette[i].blue});
  png_color_16p background = nullptr;
  if (png_get_bKGD(png, info, &background) != 0) {
    d.hasBackground = true;
    d.background = {background->index, background->red, background->green, background->blue,
                    background->gray};
  }
}

}  // namespace

// A failed decode still returns what was reached: the header, the ancillary data and the rows read
// before the error, with ok false and the message in error.
Decoded PlainDecode(const Bytes& file) {
  Decoded d;
  MemoryReader reader{&file, 0, {}};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, PlainError, IgnoreWarning);
  png_infop info = png_create_info_struct(png);
  png_set_read_fn(png, &reader, PlainRead);
  PlainHeader h{};
  bool ok = PlainHeaderPhase(png, info, &h);
  if (ok) {
    // Zero-filled, so rows that an error leaves unread are zero. The row pointers lead into this
    // buffer, which must not be resized while libpng uses them.
    d.pixels.resize(h.rowBytes * h.height);
    std::vector<png_bytep> rows(h.height);
    for (png_uint_32 y = 0; y < h.height; ++y) rows[y] = d.pixels.data() + y * h.rowBytes;
    ok = PlainRowsPhase(png, info, rows.data());
  }
  // After png_read_end, info also holds the texts that follow the image data.
  if (h.width != 0) ReadAncillary(png, info, d);
  png_destroy_read_struct(&png, &info, nullptr);
  d.ok = ok;
  d.error = reader.error;
  d.width = h.width;
  d.height = h.height;
  d.bitDepth = h.bitDepth;
  d.colorType = h.colorType;
  d.interlace = h.interlace;
  d.channels = h.channels;
  d.rowBytes = h.rowBytes;
  return d;
}

Decoded ViewerDecode(const Bytes& file) {
  Decoded d;
  png_image image{};
  // The simplified API refuses a struct that is not zeroed or has no version set.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    d.error = image.message;
    return d;
  }
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer from it: 32 × 32 pixels at 4 bytes
  // are 4096.
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  // No background is needed because alpha is kept, there is no colour map, and a row stride of 0
  // means rows without gaps.
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    d.error = image.message;
    png_image_free(&image);
    return d;
  }
  d.ok = true;
  d.width = image.width;
  d.height = image.height;
  d.channels = 4;
  d.rowBytes = static_cast<size_t>(image.width) * 4;
  d.pixels = std::move(pixels);
  return d;
}

// y must lie within the rows that pixels holds; Rows checks this before it calls.
Bytes Decoded::Row(uint32_t y) const {
  const auto begin = pixels.begin() + static_cast<long>(y * rowBytes);
  return Bytes(begin, begin + static_cast<long>(rowBytes));
}

std::vector<Bytes> Decoded::Rows() const {
  std::vector<Bytes> rows;
  // Stops at the last complete row when pixels is shorter than the header says: 10 bytes at 4 a
  // row give two rows.
  for (uint32_t y = 0; y < height && (y + 1) * rowBytes <= pixels.size(); ++y)
    rows.push_back(Row(y));
  return rows;
}

// ---------------------------------------------------------------------------
// libpng's writer driven directly.

namespace {

// failed tells running out of memory from a refusal by libpng, since both end in the same jump.
struct MemoryWriter {
  Bytes* file;
  bool failed;
  char error[256];
};

void EncodeWrite(png_structp png, png_bytep data, size_t length) {
  auto* w = static_cast<MemoryWriter*>(png_get_io_ptr(png));
  // A C++ exception must not cross libpng: note it and let libpng unwind.
  try {
    w->file->insert(w->file->end(), data, data + length);
  } catch (...) {
    w->failed = true;
  }
  // Raised after the handler has ended, because a jump out of a catch block would skip the release
  // of the exception.
  if (w->failed) png_error(png, "encode: out of memory");
}

// The bytes are already in the vector. A null flush function would make libpng fall back on its
// own, which expects a FILE.
void EncodeFlush(png_structp) {}

void EncodeError(png_structp png, png_const_charp message) {
  auto* w = static_cast<MemoryWriter*>(png_get_error_ptr(png));
  std::snprintf(w->error, sizeof w->error, "%s", message);
  png_longjmp(png, 1);
}

// Takes pointers instead of C++ objects because of the jump. No transformation is set, so rows
// must be packed as PNG stores them, 16-bit samples most significant byte first. No palette is set
// either, so libpng refuses colour type 3.
bool EncodePhase(png_structp png, png_infop info, const Encoding* e, const uint8_t* const* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  // 0 is a real level, storing without compression, so only a negative value can mean the default.
  if (e->compressionLevel >= 0) png_set_compression_level(png, e->compressionLevel);
  png_set_IHDR(png, info, e->width, e->height, e->bitDepth, e->colorType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (e->filters != 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, e->filters);
  png_write_info(png, info);
  for (uint32_t y = 0; y < e->height; ++y) png_write_row(png, rows[y]);
  png_write_end(png, info);
  return true;
}

}  // namespace

Bytes LibpngEncode(const Encoding& encoding, const std::vector<Bytes>& rows) {
  std::vector<const uint8_t*> pointers;
  for (const Bytes& row : rows) pointers.push_back(row.data());
  return LibpngEncode(encoding, pointers);
}

Bytes LibpngEncode(const Encoding& encoding, const std::vector<const uint8_t*>& rows) {
  // EncodePhase reads one pointer for each row of the header's height. The length of a row is not
  // known here and stays the caller's duty.
  if (rows.size() != encoding.height) throw std::invalid_argument("one row pointer per row");
  Bytes file;
  MemoryWriter writer{&file, false, {}};
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, EncodeError, IgnoreWarning);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &writer, EncodeWrite, EncodeFlush);
  const bool ok = EncodePhase(png, info, &encoding, rows.data());
  // Freed before the throws below, so a failed encode leaks neither struct.
  png_destroy_write_struct(&png, &info);
  // Tested first, because running out of memory makes ok false as well.
  if (writer.failed) throw std::bad_alloc();
  if (!ok) throw std::runtime_error(std::string("libpng refused the encode: ") + writer.error);
  return file;
}

// ---------------------------------------------------------------------------
// The codec on bytes in memory.

void Load(nivellum::TPngImage& image, const Bytes& file) {
  nivellum::TMemoryStream stream;
  image.LoadFromStream(Fill(stream, file));
}

Bytes Write(nivellum::TPngImage& image) {
  nivellum::TMemoryStream stream;
  image.SaveToStream(stream);
  return Contents(stream);
}

// ---------------------------------------------------------------------------
// The reader's rows against the reference decoder's promise.

void SampleMismatches::Check(double got, double want, double tolerance, uint32_t x, uint32_t y,
                             int sample) {
  // The small allowance absorbs rounding in the floating-point arithmetic. 129 for 127.5 with a
  // tolerance of 1 has an excess of 0.5 and counts.
  const double excess = std::abs(got - want) - tolerance;
  if (excess <= 1e-9) return;
  // Counting goes on after the third mismatch, but only the first three are described, which keeps
  // the report short.
  if (FCount++ >= 3) return;
  std::ostringstream first;
  first << " (" << x << "," << y << ")[" << sample << "]: " << got << " for " << want << " ±"
        << tolerance << ";";
  FFirst += first.str();
}

std::string SampleMismatches::Report() const {
  return std::to_string(FCount) + " off:" + FFirst;
}

// i counts samples, not pixels: channel c of pixel x is x × channels + c. Below 16 bits each
// sample is taken to fill a byte of its own; at 16 bits the bytes 34 12 give 0x1234.
unsigned StoredSample(const nivellum::TPngImage& image, uint32_t y, size_t i) {
  const uint8_t* row = image.FRowPointers[y];
  if (image.FBitDepth != 16) return row[i];
  return static_cast<unsigned>(row[2 * i] | row[2 * i + 1] << 8);
}

std::string ReadMismatches(const nivellum::TPngImage& image, const pngref::ReadLayout& want) {
  // These comparisons come first because the loop indexes both the image's rows and want.samples
  // by the same numbers. A mismatch ends with a message instead of reading out of range.
  if (image.FChannels != want.channels)
    return std::to_string(image.FChannels) + " channels for " + std::to_string(want.channels);
  if (image.FRowBytes != want.rowBytes)
    return std::to_string(image.FRowBytes) + " bytes a row for " + std::to_string(want.rowBytes);
  const auto channels = static_cast<size_t>(want.channels);
  const size_t perRow = size_t{image.FWidth} * channels;
  if (want.samples.size() != perRow * image.FHeight) return "another picture size";
  if (image.FRowPointers == nullptr) return "no rows";
  SampleMismatches off;
  for (uint32_t y = 0; y < image.FHeight; ++y)
    for (size_t i = 0; i < perRow; ++i) {
      const pngref::Expected& e = want.samples[y * perRow + i];
      // With three channels, i = 7 is reported as pixel 2, sample 1.
      off.Check(StoredSample(image, y, i), e.value, e.tolerance,
                static_cast<uint32_t>(i / channels), y, static_cast<int>(i % channels));
    }
  return off.Count() == 0 ? "" : off.Report();
}

// ---------------------------------------------------------------------------
// Streams.

nivellum::TMemoryStream& Fill(nivellum::TMemoryStream& stream, const Bytes& bytes) {
  stream.Clear();
  // An empty vector may have a null data pointer, so nothing is written for it.
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end; a reader has to start at the first byte.
  stream.SetPosition(0);
  return stream;
}

// Takes the stream from its beginning, wherever the position stands.
Bytes Contents(nivellum::TMemoryStream& stream) {
  const uint8_t* p = stream.Memory();
  return Bytes(p, p + stream.GetSize());
}

int64_t LimitedStream::Write(const void* buffer, int64_t count) {
  // Room is measured from the position: 5 bytes at position 8 of a capacity of 10 are cut to 2.
  // Past the capacity it is 0, never negative.
  const int64_t room = std::max<int64_t>(FCapacity - GetPosition(), 0);
  return nivellum::TMemoryStream::Write(buffer, std::min(count, room));
}

// ---------------------------------------------------------------------------
// Progress.

nivellum::TProgressEvent ProgressLog::Handler() {
  // The handler holds a pointer to this log, so the log must outlive it and stay where it is.
  return [this](nivellum::TObject* sender, nivellum::TProgressStage stage, uint8_t percent,
                bool redraw, const nivellum::TRect& rect, const std::string& msg) {
    entries.push_back({sender, stage, percent, redraw, rect, msg});
  };
}

std::vector<std::string> ProgressLog::Messages() const {
  std::vector<std::string> out;
  for (const Notification& n : entries) out.push_back(n.msg);
  return out;
}

FakeClock::FakeClock(uint32_t start, uint32_t stepSize) : now(start), step(stepSize) {
  // The source refers to this object, which is why copying is ruled out. The value is taken before
  // the step is added: start 100 and step 10 give 100, 110, 120.
  nivellum::SetTickCountSource([this] {
    const uint32_t value = now;
    now += step;
    return value;
  });
}

FakeClock::~FakeClock() {
  // Clears the source instead of restoring an earlier one, so clocks do not nest: the end of an
  // inner clock also ends the outer one's effect.
  nivellum::SetTickCountSource({});
}

// ---------------------------------------------------------------------------
// Misc.

std::string TestData(const std::string& relative) {
  return std::string(NIVELLUM_TESTDATA) + "/" + relative;
}

std::vector<std::string> PngSuiteFiles(bool corrupt) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(TestData("pngsuite"))) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".png") continue;
    // Both sides are bool, so one comparison serves both requests: x names when corrupt is true,
    // the others when it is false.
    if ((name[0] == 'x') == corrupt) names.push_back(name);
  }
  // Directory order is unspecified; sorting keeps the order of the test cases the same between
  // runs.
  std::sort(names.begin(), names.end());
  return names;
}

// Cut at the first dot, because test names may not contain one. A name without a dot is kept
// whole.
std::string CaseName(const std::string& file) {
  return file.substr(0, file.find('.'));
}

void PrintTo(const SuiteCase& c, std::ostream* os) {
  *os << c.file << (c.expand ? "" : " raw");
}

int PngSuiteColourType(const std::string& file) {
  const Bytes bytes = ReadFile(TestData("pngsuite/" + file));
  // The signature takes 8 bytes, the chunk's length and type 8, width and height 8 and the bit
  // depth 1, which puts the colour type at offset 25.
  return bytes.size() > 25 ? bytes[25] : -1;  // IHDR's colour type
}

std::vector<SuiteCase> PngSuiteCases() {
  std::vector<SuiteCase> cases;
  for (const std::string& name : PngSuiteFiles(false)) {
    cases.push_back({name, true});
    // RGB and RGBA files read the same either way: one case is enough.
    const int type = PngSuiteColourType(name);
    if (type != 2 && type != 6) cases.push_back({name, false});
  }
  return cases;
}

std::string CaseName(const SuiteCase& c) {
  return CaseName(c.file) + (c.expand ? "" : "_raw");
}

std::string TempDir() {
  namespace fs = std::filesystem;
  // Runs once per process, so later calls share the directory and whatever was put in it. The
  // process id keeps parallel runs apart, and remove_all clears what an earlier process with the
  // same id left.
  static const std::string dir = [] {
    fs::path p = fs::temp_directory_path() / ("nivellum-png-tests-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
  }();
  return dir;
}

std::vector<std::string> Lines(const nivellum::TStringList& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

void MakeImage(nivellum::TPngImage& image, uint32_t width, uint32_t height, int bitDepth,
               int colorType, int channels) {
  image.FWidth = width;
  image.FHeight = height;
  image.FBitDepth = bitDepth;
  image.FColorType = colorType;
  image.FChannels = channels;
  // Rounded up to whole bytes: 5 pixels of one 1-bit channel need (5 + 7) / 8 = 1. The header
  // fields are set before AllocateRows is called.
  image.FRowBytes = static_cast<int32_t>((width * channels * bitDepth + 7) / 8);
  image.AllocateRows();
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < height; ++y) {
    for (int32_t i = 0; i < image.FRowBytes; ++i) {
      // Smooth ramps with some noise: every filter type has something to win.
      seed = seed * 1103515245u + 12345u;
      // Bits 16 to 18 give noise from 0 to 7; the lowest bits of such a generator repeat after
      // very few steps. The fixed seed makes each run produce the same image.
      const uint32_t noise = (seed >> 16) & 7;
      image.FRowPointers[y][i] = static_cast<uint8_t>(i * 3 + y * 5 + noise);
    }
  }
}

}  // namespace pngtest
