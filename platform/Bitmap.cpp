// TBitmap: the pixel store, copy-on-write sharing, sizes, pixel formats and
// their conversion, the palette and drawing onto another bitmap.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/BitmapImage.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"

namespace nivellum {

namespace {

// Beyond this a picture is refused rather than allocated: row access and the
// BMP header both count bytes in 32 bits.
constexpr int64_t kMaxImageBytes = std::numeric_limits<int32_t>::max();

// Asks for the count first, then fetches at most 256 entries and trims the list to what was
// delivered. A null palette gives an empty list, which EffectiveColors takes as "use the format's
// default colours".
std::vector<PALETTEENTRY> EntriesOf(HPALETTE palette) {
  std::vector<PALETTEENTRY> entries;
  if (palette == nullptr) return entries;
  const uint32_t count = GetPaletteEntries(palette, 0, 256, nullptr);
  entries.resize(std::min<uint32_t>(count, 256));
  if (!entries.empty()) {
    const uint32_t got =
        GetPaletteEntries(palette, 0, static_cast<uint32_t>(entries.size()), entries.data());
    entries.resize(got);
  }
  return entries;
}

std::vector<PALETTEENTRY> BlackAndWhite() {
  return {PALETTEENTRY{0, 0, 0, 0}, PALETTEENTRY{255, 255, 255, 0}};
}

// The classic 16 colours, in their usual order.
std::vector<PALETTEENTRY> SixteenColors() {
  static constexpr uint8_t rgb[16][3] = {
      {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},  {0, 0, 128}, {128, 0, 128},
      {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
      {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  std::vector<PALETTEENTRY> entries;
  for (const auto& c : rgb) entries.push_back(PALETTEENTRY{c[0], c[1], c[2], 0});
  return entries;
}

std::vector<PALETTEENTRY> HalftoneColors() {
  HPALETTE halftone = CreateHalftonePalette();
  std::vector<PALETTEENTRY> entries = EntriesOf(halftone);
  // The entries are copied by now, and nobody else holds this handle.
  DeleteObject(halftone);
  return entries;
}

HPALETTE PaletteFromEntries(const std::vector<PALETTEENTRY>& entries) {
  TLogPalette log;
  log.palPalEntry = entries;
  return CreatePalette(log);
}

TColor ColorOf(const PALETTEENTRY& e) {
  return RGB(e.peRed, e.peGreen, e.peBlue);
}

}  // namespace

// ---------------------------------------------------------------------------
// TPixelBuffer

namespace {

// Serves both as the alignment of mapped blocks and as the size from which TPixelBuffer maps
// memory instead of calling calloc.
constexpr size_t kHugePage = size_t{2} << 20;

// Under AddressSanitizer every buffer comes from the allocator, so that
// overflows and leaks of large bitmaps are caught as well.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMapLargeBuffers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kMapLargeBuffers = false;
#else
constexpr bool kMapLargeBuffers = true;
#endif
#else
constexpr bool kMapLargeBuffers = true;
#endif

size_t PageRounded(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192. The destructor repeats this
  // calculation to find the length to unmap, so both must agree for the same size.
  return (size + page - 1) / page * page;
}

// Fresh anonymous memory is zero; starting it on a huge-page boundary lets the
// kernel back it with 2 MiB pages. nullptr when the kernel refuses.
uint8_t* MapZeroed(size_t size) {
  const size_t length = PageRounded(size);
  // One extra huge page is requested so that an aligned start with length bytes after it fits
  // wherever the kernel places the mapping.
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(mapped);
  // Rounds base up to the next 2 MiB boundary. For a 5 MiB block mapped at 3 MiB, start is 4 MiB
  // and end is 10 MiB; the pieces from 3 to 4 and from 9 to 10 MiB are given back below.
  const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t end = base + length + kHugePage;
  // Trimming both ends leaves exactly the range the destructor unmaps; an untrimmed piece would
  // stay mapped, as its address isn't kept.
  if (start > base) munmap(mapped, start - base);
  if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the block still works.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<uint8_t*>(start);
}

}  // namespace

TPixelBuffer::TPixelBuffer(size_t size) {
  if (size == 0) return;
  // Keeps the page rounding and the extra huge page in MapZeroed from wrapping around size_t.
  if (size > std::numeric_limits<size_t>::max() / 2) throw EOutOfMemory();
  if (kMapLargeBuffers && size >= kHugePage) {
    FData = MapZeroed(size);
    FMapped = true;
  } else {
    // calloc zeroes the block just as a fresh mapping is zero, so pixels and row padding start at
    // 0 whichever way is taken.
    FData = static_cast<uint8_t*>(std::calloc(size, 1));
  }
  if (FData == nullptr) throw EOutOfMemory();
  FSize = size;
}

TPixelBuffer::TPixelBuffer(const TPixelBuffer& other) : TPixelBuffer(other.FSize) {
  // An empty buffer has a null FData, which must not be passed to memcpy even for zero bytes.
  if (FSize != 0) std::memcpy(FData, other.FData, FSize);
}

// The source is left empty, so its destructor releases nothing and the block has a single owner.
TPixelBuffer::TPixelBuffer(TPixelBuffer&& other) noexcept
    : FData(std::exchange(other.FData, nullptr)),
      FSize(std::exchange(other.FSize, 0)),
      FMapped(std::exchange(other.FMapped, false)) {}

// The parameter is already a copy or a moved buffer when the body runs, so a failed allocation
// leaves this object unchanged. After the swap it holds the old block and frees it on return;
// self-assignment works the same way.
TPixelBuffer& TPixelBuffer::operator=(TPixelBuffer other) noexcept {
  std::swap(FData, other.FData);
  std::swap(FSize, other.FSize);
  std::swap(FMapped, other.FMapped);
  return *this;
}

TPixelBuffer::~TPixelBuffer() {
  if (FData == nullptr) return;
  // FMapped records where the block came from: mapped memory must go to munmap, calloc memory to
  // free.
  if (FMapped)
    munmap(FData, PageRounded(FSize));
  else
    std::free(FData);
}

// ---------------------------------------------------------------------------
// TBitmapImage and the shared helpers

TBitmapImage::~TBitmapImage() {
  if (Palette != nullptr) DeleteObject(Palette);
}

// Takes ownership of palette and refreshes Colors, so that the cached entries match the handle.
void TBitmapImage::ReplacePalette(HPALETTE palette) {
  // Deleting the handle first would leave the image holding a dead palette.
  if (palette == Palette) return;
  if (Palette != nullptr) DeleteObject(Palette);
  Palette = palette;
  Colors = EntriesOf(palette);
}

std::shared_ptr<TBitmapImage> TBitmapImage::Clone() const {
  auto copy = std::make_shared<TBitmapImage>();
  copy->Width = Width;
  copy->Height = Height;
  copy->Format = Format;
  copy->RowBytes = RowBytes;
  copy->Pixels = Pixels;
  if (Palette != nullptr) {
    // Each image deletes its own palette in its destructor, so the handle has to be duplicated;
    // sharing it would delete it twice.
    copy->Palette = CopyPalette(Palette);
    copy->Colors = Colors;
  }
  return copy;
}

bool IsIndexed(TPixelFormat format) {
  return format == TPixelFormat::pf1bit || format == TPixelFormat::pf4bit ||
         format == TPixelFormat::pf8bit;
}

TPixelFormat NormalFormat(TPixelFormat format) {
  // Device format is stored as 24 bits, so NewBitmapImage never creates a pfDevice image.
  return format == TPixelFormat::pfDevice ? TPixelFormat::pf24bit : format;
}

int BitsPerPixel(TPixelFormat format) {
  switch (format) {
    case TPixelFormat::pf1bit:
      return 1;
    case TPixelFormat::pf4bit:
      return 4;
    case TPixelFormat::pf8bit:
      return 8;
    // 15-bit pixels occupy two bytes as well, with the top bit unused.
    case TPixelFormat::pf15bit:
    case TPixelFormat::pf16bit:
      return 16;
    case TPixelFormat::pf32bit:
      return 32;
    case TPixelFormat::pfDevice:
    case TPixelFormat::pf24bit:
      break;
  }
  return 24;
}

int64_t PaddedRowBytes(int64_t width, int bits) {
  if (width < 0 || width > std::numeric_limits<int32_t>::max()) return -1;
  // Rows are padded to a multiple of four bytes. Five pixels of 24 bits are 120 bits: (120 + 31) /
  // 32 = 4 groups, so 16 bytes. The sum is done in 64 bits, and a result beyond 32 bits is
  // reported as -1.
  const int64_t rowBytes = (width * bits + 31) / 32 * 4;
  return rowBytes > std::numeric_limits<int32_t>::max() ? -1 : rowBytes;
}

std::shared_ptr<TBitmapImage> NewBitmapImage(int32_t width, int32_t height, TPixelFormat format) {
  format = NormalFormat(format);
  width = std::max(width, 0);
  height = std::max(height, 0);
  const int64_t rowBytes = PaddedRowBytes(width, BitsPerPixel(format));
  // Dividing the limit avoids computing a product that might be too large. With 65536 bytes per
  // row and 32768 rows, 2147483647 / 32768 = 65535, so the picture is refused.
  if (rowBytes < 0 || (height > 0 && rowBytes > kMaxImageBytes / height)) throw EOutOfMemory();
  auto image = std::make_shared<TBitmapImage>();
  image->Format = format;
  if (width == 0 || height == 0) {
    // No pixels: keep both sizes as asked but allocate nothing.
    image->Width = width;
    image->Height = height;
    image->RowBytes = static_cast<int32_t>(rowBytes);
    return image;
  }
  image->Pixels = TPixelBuffer(static_cast<size_t>(rowBytes) * static_cast<size_t>(height));
  image->Width = width;
  image->Height = height;
  image->RowBytes = static_cast<int32_t>(rowBytes);
  return image;
}

// The result refers to the image's own Colors or to a static default list. In the first case it is
// valid only while the image lives and its palette isn't replaced.
const std::vector<PALETTEENTRY>& EffectiveColors(const TBitmapImage& image) {
  if (!image.Colors.empty()) return image.Colors;
  static const std::vector<PALETTEENTRY> mono = BlackAndWhite();
  static const std::vector<PALETTEENTRY> sixteen = SixteenColors();
  static const std::vector<PALETTEENTRY> halftone = HalftoneColors();
  switch (image.Format) {
    case TPixelFormat::pf1bit:
      return mono;
    case TPixelFormat::pf4bit:
      return sixteen;
    default:
      return halftone;
  }
}

// The caller owns the returned handle; SetPixelFormat passes it on to ReplacePalette.
HPALETTE CreateDefaultPalette(TPixelFormat format) {
  switch (format) {
    case TPixelFormat::pf1bit:
      return PaletteFromEntries(BlackAndWhite());
    case TPixelFormat::pf4bit:
      return PaletteFromEntries(SixteenColors());
    default:
      return CreateHalftonePalette();
  }
}

// Coordinates aren't checked here: callers must clip x and y to the image and make sure it has
// pixels.
TColor ReadPixelColor(const TBitmapImage& image, int32_t x, int32_t y) {
  const uint8_t* row = image.Row(y);
  switch (image.Format) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit: {
      const auto& colors = EffectiveColors(image);
      const uint32_t index = GetIndexAt(row, x, BitsPerPixel(image.Format));
      // A pixel may hold an index beyond a short palette: 230 with 200 colours reads as black.
      return index < colors.size() ? ColorOf(colors[index]) : clBlack;
    }
    case TPixelFormat::pf15bit: {
      // Low byte first, then five bits each for red, green and blue. Bytes 0x1F 0x7C give 0x7C1F:
      // red 31, green 0, blue 31, expanded to eight bits per channel.
      const uint32_t v = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
      return RGB(ExpandChannel((v >> 10) & 31, 5), ExpandChannel((v >> 5) & 31, 5),
                 ExpandChannel(v & 31, 5));
    }
    case TPixelFormat::pf16bit: {
      const uint32_t v = row[2 * x] | (uint32_t{row[2 * x + 1]} << 8);
      return RGB(ExpandChannel((v >> 11) & 31, 5), ExpandChannel((v >> 5) & 63, 6),
                 ExpandChannel(v & 31, 5));
    }
    case TPixelFormat::pf32bit: {
      const uint8_t* p = row + 4 * static_cast<size_t>(x);
      // Bytes are stored blue, green, red; the fourth byte is ignored on reading and cleared by
      // TPixelWriter::Write.
      return RGB(p[2], p[1], p[0]);
    }
    default: {
      const uint8_t* p = row + 3 * static_cast<size_t>(x);
      return RGB(p[2], p[1], p[0]);
    }
  }
}

// For indexed formats the writer keeps a pointer to the colour list, so it must not outlive the
// image or a change of its palette.
TPixelWriter::TPixelWriter(const TBitmapImage& image)
    : FFormat(image.Format),
      FBits(BitsPerPixel(image.Format)),
      FColors(IsIndexed(image.Format) ? &EffectiveColors(image) : nullptr) {}

uint32_t TPixelWriter::Encode(TColor color) {
  // Without the top byte, equal RGB values share one cache entry.
  color &= 0xFFFFFF;
  const uint8_t r = GetRValue(color), g = GetGValue(color), b = GetBValue(color);
  switch (FFormat) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit: {
      // The nearest-colour search runs once per distinct colour. The cache belongs to this writer,
      // so it can't carry over to an image with another palette.
      auto it = FCache.find(color);
      if (it != FCache.end()) return it->second;
      // A palette may hold more entries than the format can address. With 256 entries on a 4-bit
      // image only the first 16 are searched, so the index fits into its four bits.
      const uint32_t limit =
          std::min<uint32_t>(static_cast<uint32_t>(FColors->size()), 1u << FBits);
      const uint32_t index = NearestPaletteIndex(FColors->data(), limit, color);
      FCache.emplace(color, index);
      return index;
    }
    case TPixelFormat::pf15bit:
      // Dropping the low bits, as the canvas does; a colour read from such a
      // pixel comes back to the same pixel.
      return (static_cast<uint32_t>(r >> 3) << 10) | (static_cast<uint32_t>(g >> 3) << 5) |
             static_cast<uint32_t>(b >> 3);
    case TPixelFormat::pf16bit:
      // Green keeps six bits here. Red 255, green 128, blue 0 give 31 << 11 | 32 << 5 | 0 = 64512.
      return (static_cast<uint32_t>(r >> 3) << 11) | (static_cast<uint32_t>(g >> 2) << 5) |
             static_cast<uint32_t>(b >> 3);
    default:
      return color;
  }
}

void TPixelWriter::Write(uint8_t* row, int32_t x, TColor color) {
  const uint32_t value = Encode(color);
  switch (FFormat) {
    case TPixelFormat::pf1bit:
    case TPixelFormat::pf4bit:
    case TPixelFormat::pf8bit:
      SetIndexAt(row, x, FBits, value);
      break;
    case TPixelFormat::pf15bit:
    case TPixelFormat::pf16bit:
      // Low byte first, the order ReadPixelColor expects.
      row[2 * x] = static_cast<uint8_t>(value);
      row[2 * x + 1] = static_cast<uint8_t>(value >> 8);
      break;
    case TPixelFormat::pf32bit: {
      uint8_t* p = row + 4 * static_cast<size_t>(x);
      p[0] = GetBValue(value);
      p[1] = GetGValue(value);
      p[2] = GetRValue(value);
      p[3] = 0;
      break;
    }
    default: {
      uint8_t* p = row + 3 * static_cast<size_t>(x);
      p[0] = GetBValue(value);
      p[1] = GetGValue(value);
      p[2] = GetRValue(value);
    }
  }
}

// ---------------------------------------------------------------------------
// TBitmap

namespace {

std::unique_ptr<TGraphic> CreateBitmap() {
  return std::make_unique<TBitmap>();
}

// Repeats one encoded pixel over total bytes.
void FillPattern(uint8_t* begin, size_t total, const uint8_t* pixel, size_t pixelBytes) {
  // White in 24 bits is 255, 255, 255 and takes this short way; 15-bit white is 0xFF 0x7F and
  // needs the doubling below.
  if (std::all_of(pixel, pixel + pixelBytes, [&](uint8_t b) { return b == pixel[0]; })) {
    std::memset(begin, pixel[0], total);
    return;
  }
  std::memcpy(begin, pixel, std::min(pixelBytes, total));
  // Each pass copies the part already filled to the place right after it, doubling its length. For
  // 2-byte pixels and 14 bytes, done is 2, 4, then 8, and the last copy is cut to 6. Source and
  // destination never overlap, and done stays a multiple of the pixel size, so the pattern keeps
  // its phase.
  for (size_t done = pixelBytes; done < total; done *= 2)
    std::memcpy(begin + done, begin, std::min(done, total - done));
}

// Fills rows top to bottom - 1 from column `from` on with white in the
// picture's format. Whole-byte pixels are all alike: one is encoded and
// repeated (encoding every pixel of a large picture cost more than decoding
// it). Row padding stays as it is.
void FillWhite(TBitmapImage& image, TPixelWriter& writer, int32_t top, int32_t bottom,
               int32_t from) {
  if (from >= image.Width || top >= bottom) return;
  const int bits = BitsPerPixel(image.Format);
  // Pixels smaller than a byte share it with neighbours that may have to stay, so they are written
  // one at a time.
  if (bits < 8) {
    for (int32_t y = top; y < bottom; ++y)
      for (int32_t x = from; x < image.Width; ++x) writer.Write(image.Row(y), x, clWhite);
    return;
  }
  const size_t pixelBytes = static_cast<size_t>(bits / 8);
  // Four bytes hold the widest pixel; writing at column 0 of this scratch row yields one encoded
  // white pixel.
  uint8_t white[4] = {};
  writer.Write(white, 0, clWhite);
  const size_t runBytes = static_cast<size_t>(image.Width - from) * pixelBytes;
  if (from == 0 && runBytes == static_cast<size_t>(image.RowBytes)) {
    // Unpadded whole rows lie back to back (bottom row first): one block.
    FillPattern(image.Row(bottom - 1), runBytes * static_cast<size_t>(bottom - top), white,
                pixelBytes);
    return;
  }
  const size_t offset = static_cast<size_t>(from) * pixelBytes;
  // The first row is filled by pattern and serves as the source for the others; only the run
  // itself is copied, which spares the padding and the columns before from.
  uint8_t* const first = image.Row(top) + offset;
  FillPattern(first, runBytes, white, pixelBytes);
  for (int32_t y = top + 1; y < bottom; ++y) std::memcpy(image.Row(y) + offset, first, runBytes);
}

// Copies the pixels of source that fit into target, same format.
void CopyOverlap(const TBitmapImage& source, TBitmapImage& target) {
  const int32_t rows = std::min(source.Height, target.Height);
  const int32_t cols = std::min(source.Width, target.Width);
  const int bits = BitsPerPixel(source.Format);
  for (int32_t y = 0; y < rows; ++y) {
    if (bits >= 8) {
      std::memcpy(target.Row(y), source.Row(y), static_cast<size_t>(cols) * (bits / 8));
    } else {
      // Copying whole bytes would also overwrite pixels past cols in the last byte. With three
      // 1-bit columns, five neighbours already filled with white would be lost.
      for (int32_t x = 0; x < cols; ++x)
        SetIndexAt(target.Row(y), x, bits, GetIndexAt(source.Row(y), x, bits));
    }
  }
}

}  // namespace

const TGraphicClass& TBitmap::StaticClass() {
  static const TGraphicClass cls{"TBitmap", &TGraphic::StaticClass(), &CreateBitmap};
  return cls;
}

const TGraphicClass& TBitmap::ClassType() const {
  return StaticClass();
}

// Starts with an image object rather than a null pointer, because the getters dereference FImage
// without a check.
TBitmap::TBitmap() : FImage(std::make_shared<TBitmapImage>()) {}

TBitmap::~TBitmap() = default;

void TBitmap::Detach() {
  // A copy of the pointer is an acquire on the shared count, which a plain
  // use_count() is not: when this bitmap turns out to be the only holder, every
  // other holder's last use of the pixels (in any thread) happened before the
  // writes that follow.
  const std::shared_ptr<TBitmapImage> probe = FImage;
  // FImage and probe account for two holders, so a higher count means that someone else shares the
  // image. Code about to change pixels or palette in place must call Detach first, or the change
  // would show in the other bitmaps.
  if (probe.use_count() > 2) FImage = FImage->Clone();
}

void TBitmap::Assign(const TGraphic* source) {
  const auto* bitmap = dynamic_cast<const TBitmap*>(source);
  if (bitmap == nullptr) {
    // A null source or a graphic that isn't a bitmap is left to the base class.
    TGraphic::Assign(source);
    return;
  }
  if (bitmap == this) return;
  // Only the pointer is copied; the two bitmaps share pixels and palette until one of them
  // detaches or gets a new image.
  FImage = bitmap->FImage;
  SetTransparent(bitmap->GetTransparent());
  Changed();
}

bool TBitmap::GetEmpty() const {
  return FImage->Width == 0 || FImage->Height == 0;
}
int TBitmap::GetWidth() const {
  return FImage->Width;
}
int TBitmap::GetHeight() const {
  return FImage->Height;
}

void TBitmap::SetWidth(int value) {
  SetSize(value, FImage->Height);
}
void TBitmap::SetHeight(int value) {
  SetSize(FImage->Width, value);
}

void TBitmap::SetSize(int width, int height) {
  width = std::max(width, 0);
  height = std::max(height, 0);
  // The old image is only read and stays in place until the new one is finished. Bitmaps sharing
  // it are unaffected, and a refused size leaves this bitmap as it was. The reference must not be
  // used once FImage is replaced.
  const TBitmapImage& old = *FImage;
  if (width == old.Width && height == old.Height) return;
  auto resized = NewBitmapImage(width, height, old.Format);
  if (old.Palette != nullptr) {
    resized->Palette = CopyPalette(old.Palette);
    resized->Colors = old.Colors;
  }
  if (!resized->Pixels.empty()) {
    TPixelWriter writer(*resized);
    // An image without pixels can still have one non-zero size, so nothing is kept from it.
    // Growing from 4 x 3 to 6 x 5 keeps 3 rows and 4 columns: the first fill whitens columns 4 and
    // 5 of rows 0 to 2, the second all of rows 3 and 4.
    const int32_t keptRows = old.Pixels.empty() ? 0 : std::min(old.Height, height);
    const int32_t keptCols = old.Pixels.empty() ? 0 : std::min(old.Width, width);
    FillWhite(*resized, writer, 0, keptRows, keptCols);
    FillWhite(*resized, writer, keptRows, height, 0);
    if (keptRows > 0 && keptCols > 0) CopyOverlap(old, *resized);
  }
  FImage = std::move(resized);
  Changed();
}

TPixelFormat TBitmap::GetPixelFormat() const {
  return FImage->Format;
}

void TBitmap::SetPixelFormat(TPixelFormat format) {
  format = NormalFormat(format);
  const TBitmapImage& old = *FImage;
  if (format == old.Format) return;
  auto converted = NewBitmapImage(old.Width, old.Height, format);
  // Indexed targets keep a palette that fits them, otherwise get the
  // format's default; other formats carry the old palette along unchanged.
  const uint32_t capacity = IsIndexed(format) ? (1u << BitsPerPixel(format)) : 256u;
  // Going from 8 to 4 bits, a palette of 256 colours exceeds the capacity of 16 and is replaced by
  // the default one; a palette of 16 is kept.
  if (old.Palette != nullptr && (!IsIndexed(format) || old.Colors.size() <= capacity)) {
    converted->Palette = CopyPalette(old.Palette);
    converted->Colors = old.Colors;
  } else if (IsIndexed(format)) {
    converted->ReplacePalette(CreateDefaultPalette(format));
  }
  if (!converted->Pixels.empty()) {
    // With identical colour lists the indexes can be copied directly. Going through colours would
    // be slower and would merge entries that have the same colour.
    const bool sameColors =
        IsIndexed(format) && IsIndexed(old.Format) && converted->Colors == EffectiveColors(old);
    const int sourceBits = BitsPerPixel(old.Format);
    const int targetBits = BitsPerPixel(format);
    TPixelWriter writer(*converted);
    for (int32_t y = 0; y < old.Height; ++y) {
      const uint8_t* in = old.Row(y);
      uint8_t* out = converted->Row(y);
      for (int32_t x = 0; x < old.Width; ++x) {
        if (sameColors) {
          const uint32_t index = GetIndexAt(in, x, sourceBits);
          // An index too large for the target falls through to conversion by colour: 20 in an
          // 8-bit image with 16 colours reads as black and is written as the nearest entry.
          if (index < capacity) {
            SetIndexAt(out, x, targetBits, index);
            continue;
          }
        }
        writer.Write(out, x, ReadPixelColor(old, x, y));
      }
    }
  }
  FImage = std::move(converted);
  Changed();
}

HPALETTE TBitmap::GetPalette() const {
  return FImage->Palette;
}

void TBitmap::SetPalette(HPALETTE palette) {
  if (palette == FImage->Palette) return;
  // Detaching first keeps the old palette for bitmaps that share the image. From here on the image
  // owns the handle passed in.
  Detach();
  FImage->ReplacePalette(palette);
  PaletteModified = true;
  Changed();
}

uint8_t* TBitmap::ScanLine(int row) {
  if (row < 0 || row >= FImage->Height || FImage->Pixels.empty())
    throw EInvalidGraphicOperation("Scan line index out of range");
  // The caller may write through the pointer, so the image must be unshared first. The pointer
  // doesn't survive a resize, a format change or a load, and should be fetched again after the
  // bitmap has been assigned to another one, as writes through it would reach both.
  Detach();
  return FImage->Row(row);
}

const uint8_t* TBitmap::ScanLine(int row) const {
  if (row < 0 || row >= FImage->Height || FImage->Pixels.empty())
    throw EInvalidGraphicOperation("Scan line index out of range");
  // Reading needs no Detach, so this row may belong to an image shared with other bitmaps.
  return static_cast<const TBitmapImage&>(*FImage).Row(row);
}

int TBitmap::BytesPerScanline() const {
  return FImage->RowBytes;
}

TColor TBitmap::GetPixelColor(int x, int y) const {
  const TBitmapImage& image = *FImage;
  if (x < 0 || y < 0 || x >= image.Width || y >= image.Height || image.Pixels.empty())
    return 0xFFFFFFFF;
  return ReadPixelColor(image, x, y);
}

TColor TBitmap::TransparentColor() const {
  if (GetEmpty()) return clBlack;
  // The pixel in the bottom left corner decides which colour counts as transparent.
  return GetPixelColor(0, FImage->Height - 1);
}

TCanvas& TBitmap::Canvas() {
  if (!FCanvas) FCanvas = std::make_unique<TCanvas>(*this);
  return *FCanvas;
}

const void* TBitmap::ImageId() const {
  // Bitmaps that share an image return the same pointer; it changes when this bitmap detaches or
  // gets a new image.
  return FImage.get();
}

void TBitmap::Draw(TCanvas& canvas, const TRect& rect) {
  // Holding the source picture keeps it intact when the target is this very
  // bitmap: the target then detaches onto a copy.
  const std::shared_ptr<TBitmapImage> source = FImage;
  if (source->Pixels.empty() || rect.Width() <= 0 || rect.Height() <= 0) return;
  TBitmap& target = canvas.Target();
  if (target.FImage->Pixels.empty()) return;
  // Clipping to the target keeps the unchecked row access below in range, while the scaling still
  // uses the full rectangle.
  const int32_t left = std::max(rect.Left, 0);
  const int32_t top = std::max(rect.Top, 0);
  const int32_t right = std::min(rect.Right, target.FImage->Width);
  const int32_t bottom = std::min(rect.Bottom, target.FImage->Height);
  if (left >= right || top >= bottom) return;

  const bool transparent = GetTransparent();
  // Taken before any pixel is written, as drawing a bitmap onto itself could change the corner
  // pixel.
  const TColor transparentColor = transparent ? TransparentColor() : 0;
  target.Detach();
  TBitmapImage& dest = *target.FImage;
  TPixelWriter writer(dest);
  const int64_t rectWidth = rect.Width(), rectHeight = rect.Height();
  for (int32_t y = top; y < bottom; ++y) {
    // Picks the nearest source row at or above the exact position. A source of height 4 drawn into
    // a rectangle from -4 to 4 starts at y = 0 with (0 + 4) * 4 / 8 = row 2. As y - rect.Top is
    // less than rectHeight, the result stays below the source height; the 64-bit product can't
    // overflow.
    const auto sy = static_cast<int32_t>((int64_t{y} - rect.Top) * source->Height / rectHeight);
    uint8_t* out = dest.Row(y);
    for (int32_t x = left; x < right; ++x) {
      const auto sx = static_cast<int32_t>((int64_t{x} - rect.Left) * source->Width / rectWidth);
      const TColor color = ReadPixelColor(*source, sx, sy);
      if (transparent && color == transparentColor) continue;
      writer.Write(out, x, color);
    }
  }
  target.Changed();
}

void TBitmap::LoadFromStream(TStream& stream) {
  // The old picture stays until the new one is complete.
  std::shared_ptr<TBitmapImage> loaded = ReadBmpImage(stream);
  FImage = std::move(loaded);
  Changed();
}

void TBitmap::SaveToStream(TStream& stream) {
  WriteBmpImage(*FImage, stream);
}

}  // namespace nivellum
