/*
 * Builds BMP files byte by byte, moves bytes between vectors, memory streams and disk, and decodes
 * pictures with Pillow in a separate process, which gives tests expected colours that do not come
 * from the loader they check. Fixture bytes go from BuildBmp or BuildCoreBmp through StreamOf into
 * a bitmap; SaveToBytes brings a saved bitmap back as bytes for Le16 and Le32 to read. The rest
 * fills bitmaps with colours and makes, reads and searches palettes. The builders write header
 * fields as given, so a test can make a malformed file on purpose.
 */
#include "BmpTestUtil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace bmptest {

using namespace nivellum;

namespace {
void Append16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so 0x12345678 is stored as 78 56 34 12.
void Append32(Bytes& out, uint32_t v) {
  Append16(out, v & 0xFFFF);
  Append16(out, v >> 16);
}
}  // namespace

Bytes BuildBmp(const BmpFixture& f) {
  Bytes out;
  // Below 40, the resize further down cuts fields off: a HeaderSize of 20 keeps 34 bytes.
  const uint32_t headers = 14 + f.HeaderSize;
  // Zero asks for the true offset, such as 14 + 40 + 64 = 118 for 16 entries; any other value is
  // written as it is.
  const uint32_t offBits =
      f.OffBits != 0 ? f.OffBits : headers + static_cast<uint32_t>(f.Table.size());
  out.push_back(f.Type[0]);
  out.push_back(f.Type[1]);
  Append32(out, headers + static_cast<uint32_t>(f.Table.size() + f.Pixels.size()));
  Append32(out, 0);
  Append32(out, offBits);
  Append32(out, f.HeaderSize);
  Append32(out, static_cast<uint32_t>(f.Width));
  // A negative height keeps its bit pattern: -2 is stored as 0xFFFFFFFE.
  Append32(out, static_cast<uint32_t>(f.Height));
  Append16(out, f.Planes);
  Append16(out, f.BitCount);
  Append32(out, f.Compression);
  Append32(out, f.SizeImage);
  Append32(out, 0);
  Append32(out, 0);
  Append32(out, f.ClrUsed);
  Append32(out, f.ClrImportant);
  out.resize(headers, 0);  // larger headers: zero-filled extra fields
  out.insert(out.end(), f.Table.begin(), f.Table.end());
  out.insert(out.end(), f.Pixels.begin(), f.Pixels.end());
  return out;
}

// The 26 bytes are the file header and a 12-byte core header with 16-bit sizes. The caller
// supplies 3-byte table entries and padded rows.
Bytes BuildCoreBmp(uint16_t width, uint16_t height, uint16_t bitCount, const Bytes& table,
                   const Bytes& pixels) {
  Bytes out{'B', 'M'};
  Append32(out, static_cast<uint32_t>(26 + table.size() + pixels.size()));
  Append32(out, 0);
  Append32(out, static_cast<uint32_t>(26 + table.size()));
  Append32(out, 12);
  Append16(out, width);
  Append16(out, height);
  Append16(out, 1);
  Append16(out, bitCount);
  out.insert(out.end(), table.begin(), table.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

// at() throws when the data is too short, so a truncated file fails the test.
uint16_t Le16(const Bytes& b, size_t o) {
  return static_cast<uint16_t>(b.at(o) | (b.at(o + 1) << 8));
}
uint32_t Le32(const Bytes& b, size_t o) {
  // Widened before shifting, because a high byte of 0x80 or more would overflow an int.
  return uint32_t{b.at(o)} | (uint32_t{b.at(o + 1)} << 8) | (uint32_t{b.at(o + 2)} << 16) |
         (uint32_t{b.at(o + 3)} << 24);
}
void PutLe32(Bytes& b, size_t o, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.at(o + k) = static_cast<uint8_t>(v >> (8 * k));
}

std::unique_ptr<TMemoryStream> StreamOf(const Bytes& bytes) {
  auto stream = std::make_unique<TMemoryStream>();
  if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  // Writing leaves the position at the end, where a load would find nothing.
  stream->SetPosition(0);
  return stream;
}

Bytes BytesOf(TMemoryStream& stream) {
  return Bytes(stream.Memory(), stream.Memory() + stream.GetSize());
}

Bytes SaveToBytes(TBitmap& bitmap) {
  TMemoryStream stream;
  bitmap.SaveToStream(stream);
  return BytesOf(stream);
}

// A file that cannot be opened gives an empty vector.
Bytes ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Call it only while a test runs, and once per test, as each call empties the folder. Slashes in
// parameterised test names would otherwise create nested folders.
std::filesystem::path TestDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name)
    if (c == '/') c = '_';
  const auto dir = std::filesystem::path(NIVELLUM_BINARY_DIR) / "test-output" / "bitmap" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TColor PilImage::Pixel(int x, int y) const {
  // Rows are packed without padding: at width 4, pixel (1, 1) starts at byte 15.
  const size_t at = (static_cast<size_t>(y) * Width + x) * 3;
  return RGB(Rgb.at(at), Rgb.at(at + 1), Rgb.at(at + 2));
}

// The script writes a line with width and height, then raw RGB bytes. On failure the image comes
// back without Ok being set.
PilImage DecodeWithPil(const std::filesystem::path& path) {
  PilImage image;
  const auto script = std::filesystem::path(NIVELLUM_SOURCE_DIR) / "tests/bitmap/pil_decode.py";
  // Never next to the input: the corpora are read-only and tests run in parallel.
  static int serial = 0;
  const auto outDir = std::filesystem::path(NIVELLUM_BINARY_DIR) / "test-output" / "bitmap" / "pil";
  std::filesystem::create_directories(outDir);
  // The process id separates tests running in parallel, the counter the calls within one process.
  const auto out =
      (outDir / (std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".rgb")).string();
  const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + path.string() +
                              "' '" + out + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return image;
  const Bytes raw = ReadFileBytes(out);
  std::filesystem::remove(out);
  // Only the first newline ends the header; pixel bytes may have the same value.
  const auto newline = std::find(raw.begin(), raw.end(), '\n');
  if (newline == raw.end()) return image;
  std::istringstream head(std::string(raw.begin(), newline));
  head >> image.Width >> image.Height;
  image.Rgb.assign(newline + 1, raw.end());
  // A short or overlong result is not accepted.
  image.Ok = image.Rgb.size() == static_cast<size_t>(image.Width) * image.Height * 3;
  return image;
}

// Colours repeat in reading order and must not be empty: two colours at width 3 give a
// chequerboard.
void FillColors(TBitmap& bitmap, int width, int height, const std::vector<TColor>& colors) {
  bitmap.SetSize(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      bitmap.Canvas().SetPixel(x, y, colors[(static_cast<size_t>(y) * width + x) % colors.size()]);
}

// Uses the squared RGB distance. On a tie the lowest index wins, and an empty list gives 0.
uint32_t NearestIndex(const std::vector<PALETTEENTRY>& entries, TColor color) {
  uint32_t best = 0;
  int64_t bestDistance = -1;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    const int64_t dr = int64_t{entries[i].peRed} - GetRValue(color);
    const int64_t dg = int64_t{entries[i].peGreen} - GetGValue(color);
    const int64_t db = int64_t{entries[i].peBlue} - GetBValue(color);
    const int64_t d = dr * dr + dg * dg + db * db;
    if (bestDistance < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

std::vector<PALETTEENTRY> PaletteEntries(HPALETTE palette) {
  std::vector<PALETTEENTRY> entries(256);
  // Shrinks the buffer to the number of entries the palette really has.
  entries.resize(GetPaletteEntries(palette, 0, 256, entries.data()));
  return entries;
}

HPALETTE MakePalette(const std::vector<PALETTEENTRY>& entries) {
  TLogPalette log;
  log.palPalEntry = entries;
  return CreatePalette(log);
}

HPALETTE GreyRamp(int count) {
  std::vector<PALETTEENTRY> entries;
  for (int i = 0; i < count; ++i) {
    const auto level = static_cast<uint8_t>(i);
    entries.push_back(PALETTEENTRY{level, level, level, 0});
  }
  return MakePalette(entries);
}

}  // namespace bmptest
