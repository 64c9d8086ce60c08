/*
 * Gives the picture framework a bitmap class that also loads some malformed BMP files and can swap
 * an 8-bit palette for a grey ramp. Loading first offers the stream to RepairedBmpCopy, which
 * returns a corrected in-memory copy for two recognised header patterns, or null. On null the base
 * class reads the stream as it stands, and if that throws, it gets one more try on a copy two
 * bytes shorter. Registration puts this class in place of the plain bitmap class for BMP files; it
 * runs at load time and may safely be called again.
 */
#include "bitmap/BMPExtImage.h"

#include <cstring>
#include <exception>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"

namespace nivellum {

namespace {

// Read little-endian: 'B' is 0x42 and 'M' is 0x4D, so 0x4D42 = 19778.
constexpr uint16_t kBitmapType = 19778;  // "BM"
// The 14-byte file header plus the 40-byte info header.
constexpr int64_t kHeadersSize = 54;
constexpr int64_t kFullTableEnd = 54 + 4 * 256;

uint16_t U16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Each byte is widened to unsigned before its shift, so a top byte of 0x80 or more cannot overflow
// a signed int.
uint32_t U32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void Store32(uint8_t* p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

std::unique_ptr<TGraphic> CreateExtBitmap() {
  return std::make_unique<TExtBitmap>();
}

}  // namespace

TExtBitmap::TExtBitmap() : FHistogram(std::make_unique<TqorHistogram>(256)) {}

TExtBitmap::~TExtBitmap() = default;

// The static is built on first call, so registration during static initialisation works whichever
// source file is initialised first.
const TGraphicClass& TExtBitmap::StaticClass() {
  static const TGraphicClass cls{"TExtBitmap", &TBitmap::StaticClass(), &CreateExtBitmap};
  return cls;
}

const TGraphicClass& TExtBitmap::ClassType() const {
  return StaticClass();
}

// Replaces only the palette; the pixel indices stay as they are, so index 100 then shows as grey
// level 100. Does nothing for other pixel formats, or when there is no palette or it is empty.
void TExtBitmap::SetGreyPalette() {
  if (GetPixelFormat() != TPixelFormat::pf8bit) return;
  HPALETTE palette = GetPalette();
  if (palette == nullptr) return;
  PALETTEENTRY entries[256];
  const uint32_t count = GetPaletteEntries(palette, 0, 256, entries);
  if (count == 0) return;
  // A shorter palette leaves the tail of entries unset, so the comparison runs only when all 256
  // were filled in.
  bool isRamp = count == 256;
  for (uint32_t i = 0; isRamp && i < 256; ++i)
    isRamp = entries[i].peRed == i && entries[i].peGreen == i && entries[i].peBlue == i;
  if (isRamp) return;

  TLogPalette ramp;
  ramp.palVersion = 0x300;
  ramp.palPalEntry.resize(256);
  for (uint32_t j = 0; j < 256; ++j) {
    const auto level = static_cast<uint8_t>(j);
    ramp.palPalEntry[j] = PALETTEENTRY{level, level, level, 0};
  }
  SetPalette(CreatePalette(ramp));
  SetModified(true);
}

// The palette is dropped from this object itself, not just from the file written.
void TExtBitmap::SaveToFile(const std::string& fileName) {
  // A 24-bit file never carries a colour table.
  if (GetPixelFormat() == TPixelFormat::pf24bit) SetPalette(nullptr);
  SaveStreamToFile(fileName, [this](TStream& stream) { SaveToStream(stream); });
}

// Returns null with the position untouched if the stream is not at its start or holds nothing
// beyond the headers. A returned copy is positioned at 0 and owned by the caller.
std::unique_ptr<TMemoryStream> RepairedBmpCopy(TStream& stream) {
  if (stream.GetPosition() != 0 || stream.GetSize() <= kHeadersSize) return nullptr;
  uint8_t fileHeader[14];
  uint8_t info[40];
  stream.ReadBuffer(fileHeader, sizeof fileHeader);
  stream.ReadBuffer(info, sizeof info);
  const uint16_t type = U16(fileHeader);
  const auto width = static_cast<int32_t>(U32(info + 4));
  const auto height = static_cast<int32_t>(U32(info + 8));
  const uint16_t planes = U16(info + 12);
  const uint16_t bitCount = U16(info + 14);
  const uint32_t sizeImage = U32(info + 20);
  const uint32_t colorsUsed = U32(info + 32);
  const uint32_t colorsImportant = U32(info + 36);

  if (type == kBitmapType && ((colorsUsed == 200 && colorsImportant == 200) ||
                              (colorsUsed == 224 && colorsImportant == 224))) {
    // The pixels start after a full table although the header declares fewer
    // entries: keep the declared entries and drop the unused rest.
    stream.SetPosition(0);
    const int64_t size = stream.GetSize();
    // Keeps the later subtraction from going negative. LoadFromStream calls this outside its try
    // block, so the error reaches the caller without the shortened retry.
    if (size < kFullTableEnd) throw EReadError();
    auto copy = std::make_unique<TMemoryStream>();
    // With 200 colours this takes 54 + 800 = 854 bytes; copying resumes at 1078, which leaves out
    // the 56 unused entries.
    copy->CopyFrom(stream, kHeadersSize + 4 * int64_t{colorsUsed});
    stream.SetPosition(kFullTableEnd);
    if (size > kFullTableEnd) copy->CopyFrom(stream, size - kFullTableEnd);
    copy->SetPosition(0);
    return copy;
  }

  // Signed 32-bit product, wrapping as the file's own arithmetic would.
  const auto area = static_cast<int32_t>(static_cast<uint32_t>(int64_t{width} * height));
  // Since 2080 is a multiple of 4, 8-bit rows need no padding and width times height is the
  // uncompressed size: 2080 by 100 gives 208000.
  if (type == kBitmapType && planes == 1 && bitCount == 8 &&
      area != static_cast<int32_t>(sizeImage) && width == 2080) {
    Store32(info + 20, static_cast<uint32_t>(area));
    stream.SetPosition(kHeadersSize);
    const int64_t size = stream.GetSize();
    auto copy = std::make_unique<TMemoryStream>();
    copy->WriteBuffer(fileHeader, sizeof fileHeader);
    copy->WriteBuffer(info, sizeof info);
    if (size > kHeadersSize) copy->CopyFrom(stream, size - kHeadersSize);
    copy->SetPosition(0);
    return copy;
  }

  // The headers have been consumed, so rewind for the ordinary load that follows.
  stream.SetPosition(0);
  return nullptr;
}

void TExtBitmap::LoadFromStream(TStream& stream) {
  if (std::unique_ptr<TMemoryStream> repaired = RepairedBmpCopy(stream)) {
    TBitmap::LoadFromStream(*repaired);
    return;
  }

  std::exception_ptr firstError;
  try {
    TBitmap::LoadFromStream(stream);
    return;
  } catch (...) {
    // Held because the handler ends before the size is checked; if the retry fails as well, its
    // own exception is the one that propagates.
    firstError = std::current_exception();
  }

  // Some writers leave two stray bytes at the end: try once more without
  // them, from the stream's beginning. A stream with nothing left after the
  // cut would load as an empty picture, so its first failure stands.
  const int64_t size = stream.GetSize();
  if (size <= 2) std::rethrow_exception(firstError);
  TMemoryStream copy;
  stream.SetPosition(0);
  copy.CopyFrom(stream, size);
  copy.SetSize(size - 2);
  copy.SetPosition(0);
  TBitmap::LoadFromStream(copy);
}

// The static initialiser runs once, so repeated calls neither unregister nor register again.
void RegisterBmpExtImage() {
  static const bool registered = [] {
    TPicture::UnregisterGraphicClass(TBitmap::StaticClass());
    TPicture::RegisterFileFormat("BMP", "Windows bitmap", TExtBitmap::StaticClass());
    return true;
  }();
  (void)registered;
}

namespace {
// Registered when the library loads; the PNG unit may have done it first.
const bool kBmpRegisteredAtLoad = (RegisterBmpExtImage(), true);
}  // namespace

}  // namespace nivellum
