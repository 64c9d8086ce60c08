/*
 * Moves PNG files between disk, memory streams and byte vectors, takes them apart into chunks,
 * builds small ones and decodes them with libpng. Built files start from Header, TextChunk and
 * ImageData, which go through MakeChunk for length and CRC, and PngOf joins the results behind the
 * signature and adds the end chunk. Decoding has two routes: LibpngShow gives RGBA pixels through
 * libpng's simplified interface, while LibpngHeld gives the stored samples and metadata through
 * the classic one. The helpers keep no state between calls, and the two decoders report a refused
 * file through their result instead of throwing.
 */
#pragma once

// Small helpers of the codec's thread, handler, resave and buffer tests: files
// as bytes, chunk lists, and libpng driven directly as an independent reader.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Classes.h"

namespace pngcore {

using Bytes = std::vector<uint8_t>;

inline std::string DataFile(const std::string& relative) {
  return std::string(NIVELLUM_TESTDATA) + "/" + relative;
}

inline Bytes FileBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, not an error: the iterator over a failed
  // stream equals the end iterator at once.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void PutFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline Bytes StreamBytes(nivellum::TMemoryStream& stream) {
  // Copies from the start of the stream to its size, whatever its current position, so it can be
  // called straight after a write.
  const uint8_t* data = stream.Memory();
  return Bytes(data, data + stream.GetSize());
}

inline void FillStream(nivellum::TMemoryStream& stream, const Bytes& bytes) {
  // Clearing first keeps the tail of longer, earlier contents from surviving. The final rewind
  // lets the next read start at the first byte.
  stream.Clear();
  if (!bytes.empty()) stream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
}

// The valid PngSuite files (names not starting with 'x'), sorted.
inline std::vector<std::string> SuiteFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(DataFile("pngsuite"))) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() == ".png" && name[0] != 'x') names.push_back(name);
  }
  // Directory iteration has no defined order, so sorting keeps the list the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

struct Chunk {
  std::string type;
  Bytes data;
};

// The chunks after the 8-byte signature, as the file format lays them out.
inline std::vector<Chunk> Chunks(const Bytes& file) {
  std::vector<Chunk> chunks;
  size_t at = 8;
  // A chunk takes at least 12 bytes: 4 of length, 4 of type and 4 of CRC. The signature and the
  // CRCs are not checked, and a file too short for one chunk gives an empty list.
  while (at + 12 <= file.size()) {
    // Big-endian: 00 00 00 0D gives 13. The casts to uint32_t come before the shifts, because a
    // plain byte would be promoted to signed int and its top bit shifted into the sign.
    const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                            (uint32_t{file[at + 2]} << 8) | file[at + 3];
    // A chunk cut off by the end of the file is left out, and the list ends with the last whole
    // one.
    if (at + 12 + length > file.size()) break;
    Chunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
    chunk.data.assign(file.begin() + static_cast<long>(at + 8),
                      file.begin() + static_cast<long>(at + 8 + length));
    chunks.push_back(std::move(chunk));
    // The length counts the data alone. IHDR holds 13 bytes, so from 8 the next chunk starts at 8
    // + 12 + 13 = 33.
    at += 12 + length;
  }
  return chunks;
}

// The file without its tIME chunks, whose contents follow the clock.
inline Bytes WithoutTime(const Bytes& file) {
  Bytes out(file.begin(), file.begin() + std::min<size_t>(8, file.size()));
  size_t at = 8;
  while (at + 12 <= file.size()) {
    const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) |
                            (uint32_t{file[at + 2]} << 8) | file[at + 3];
    // A cut-off chunk is limited to the file's end and still copied, unlike in Chunks, so two
    // damaged files can be compared as well.
    const size_t end = std::min(file.size(), at + 12 + length);
    if (std::memcmp(&file[at + 4], "tIME", 4) != 0)
      out.insert(out.end(), file.begin() + static_cast<long>(at),
                 file.begin() + static_cast<long>(end));
    at = end;
  }
  return out;
}

// A file decoded by libpng with no transformation but palette and grey
// expansion to 8-bit RGB(A) samples (16-bit samples stripped): what any viewer
// shows. Empty when libpng refuses the file.
struct Shown {
  uint32_t width = 0, height = 0;
  int channels = 0;
  Bytes pixels;
  std::vector<std::pair<std::string, std::string>> texts;
  bool hasBackground = false;
  png_color_16 background{};
};

inline Shown LibpngShow(const Bytes& file) {
  Shown shown;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return shown;
  // The format must be set between the two read calls: the first fills in the file's own format,
  // and PNG_IMAGE_SIZE computes the buffer from the one requested here, 4 bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  Bytes pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, top row first. No background colour is
  // needed because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return shown;
  }
  shown.width = image.width;
  shown.height = image.height;
  shown.channels = 4;
  shown.pixels = std::move(pixels);
  return shown;
}

// ---------------------------------------------------------------------------
// Building small files by the format: signature, chunks with their CRC, rows
// filtered with filter 0 and deflated by zlib.

inline void PutBe32(Bytes& out, uint32_t v) {
  // Most significant byte first, as PNG stores its integers: 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

inline Bytes MakeChunk(const std::string& type, const Bytes& data) {
  Bytes out;
  PutBe32(out, static_cast<uint32_t>(data.size()));
  // The CRC covers the type and the data but not the length, so these two are joined first and the
  // length is written on its own.
  Bytes body(type.begin(), type.end());
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutBe32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
  return out;
}

inline Bytes Header(uint32_t width, uint32_t height, int bitDepth, int colorType) {
  Bytes data;
  PutBe32(data, width);
  PutBe32(data, height);
  data.push_back(static_cast<uint8_t>(bitDepth));
  data.push_back(static_cast<uint8_t>(colorType));
  // The three zeros are deflate compression, the standard filter method and no interlacing. They
  // bring the data to the 13 bytes IHDR must have.
  data.push_back(0);
  data.push_back(0);
  data.push_back(0);
  return MakeChunk("IHDR", data);
}

inline Bytes TextChunk(const std::string& key, const std::string& text) {
  Bytes data(key.begin(), key.end());
  // One zero byte separates the keyword from the text. The text gets no terminator, since the
  // chunk length marks its end.
  data.push_back(0);
  data.insert(data.end(), text.begin(), text.end());
  return MakeChunk("tEXt", data);
}

// rows: the bytes of each row as stored, without the filter byte.
inline Bytes ImageData(const std::vector<Bytes>& rows) {
  Bytes raw;
  for (const Bytes& row : rows) {
    // Each row starts with its filter byte; 0 means the bytes are stored unchanged. Two rows of 3
    // bytes therefore give 8 bytes to compress.
    raw.push_back(0);
    raw.insert(raw.end(), row.begin(), row.end());
  }
  // size goes in as the room available, zlib's upper bound for this input, and comes back as the
  // bytes used. The resize then drops the unused tail, which would otherwise become part of the
  // chunk.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes packed(size);
  compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  packed.resize(size);
  return MakeChunk("IDAT", packed);
}

inline Bytes PngOf(const std::vector<Bytes>& chunks) {
  // Callers pass the chunks in file order, IHDR first, and leave out IEND, which is appended
  // below.
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Bytes& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  const Bytes end = MakeChunk("IEND", {});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// ---------------------------------------------------------------------------
// libpng driven directly, without transformations: what a file holds.

struct Held {
  // Set only after the whole file has been read. While it is false the other fields may be partly
  // filled, so callers check it first.
  bool ok = false;
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<png_color> palette;
  bool hasBackground = false;
  png_color_16 background{};
  std::vector<Bytes> rows;  // as stored, packed samples, 16-bit big-endian
};

struct MemoryReader {
  const Bytes* bytes;
  size_t at = 0;
};

inline void ReadFromMemory(png_structp png, png_bytep data, size_t length) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return: it jumps back to the setjmp in LibpngHeld, so the copy below never
  // reads beyond the bytes.
  if (reader->at + length > reader->bytes->size()) png_error(png, "short file");
  std::memcpy(data, reader->bytes->data() + reader->at, length);
  reader->at += length;
}

inline Held LibpngHeld(const Bytes& file) {
  Held held;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  MemoryReader reader{&file};
  std::vector<png_bytep> pointers;
  // An error in any libpng call below jumps back here with a nonzero value. The block is then
  // skipped, and the structures are destroyed with ok still false.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, ReadFromMemory);
    png_read_info(png, info);
    held.width = png_get_image_width(png, info);
    held.height = png_get_image_height(png, info);
    held.bitDepth = png_get_bit_depth(png, info);
    held.colorType = png_get_color_type(png, info);
    png_textp texts = nullptr;
    int count = 0;
    // Called before the image data is read, so it reports the texts stored ahead of the first
    // IDAT. The strings belong to the info structure and are copied before it is destroyed.
    png_get_text(png, info, &texts, &count);
    for (int i = 0; i < count; ++i) held.texts.emplace_back(texts[i].key, texts[i].text);
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries) != 0)
      held.palette.assign(palette, palette + entries);
    png_color_16p background = nullptr;
    if (png_get_bKGD(png, info, &background) != 0) {
      held.hasBackground = true;
      held.background = *background;
    }
    // Row bytes are those of the packed samples: 32 pixels of 1 bit take 4 bytes. All rows are
    // sized before their addresses are taken, because a later reallocation would leave the
    // pointers dangling.
    held.rows.assign(held.height, Bytes(png_get_rowbytes(png, info)));
    for (Bytes& row : held.rows) pointers.push_back(row.data());
    png_read_image(png, pointers.data());
    // Reads on to IEND, so damage after the image data also keeps ok false.
    png_read_end(png, nullptr);
    held.ok = true;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return held;
}

}  // namespace pngcore
