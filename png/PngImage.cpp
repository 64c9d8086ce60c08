// TPngImage: the image object, the libpng binding, the writer and the reader.
// Every libpng call of the project lives in this file.
//
// Crossing libpng: libpng reports errors by longjmp to a recovery point, and a
// C++ exception must never unwind through its C frames. So
//   - every libpng call that may fail runs inside RunUnderRecoveryPoint, whose
//     frame holds nothing with a destructor;
//   - our callbacks catch every exception into the operation's PngOperation
//     and call png_error;
//   - back in C++ the operation rethrows the kept exception unchanged, or an
//     Exception with libpng's message, and its guard releases the structures.

#include "png/PngImage.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "platform/Exceptions.h"

namespace nivellum {

thread_local TStream* CurrentStream = nullptr;
thread_local TPngImage* CurrentImage = nullptr;
thread_local uint32_t LastProgressTick = 0;

namespace {

static_assert(sizeof(png_color) == 3, "FPalette is handed to libpng as png_color");

// The one I/O pointer registered with libpng; the data callbacks take their
// stream from CurrentStream instead.
int IoAnchor = 0;
void* const IoPointer = &IoAnchor;

// Spans from the creation of libpng's structures to their release. Reached by
// libpng's error pointer from every callback.
struct PngOperation {
  std::exception_ptr failure;  // an exception caught in one of our callbacks
  char message[256] = {};      // libpng's last error message
  TPngRowCallback callerRowCallback = nullptr;
};

PngOperation* OperationOf(png_structp png) {
  return static_cast<PngOperation*>(png_get_error_ptr(png));
}

void PngErrorFn(png_structp png, png_const_charp message) {
  if (PngOperation* op = OperationOf(png)) {
    std::strncpy(op->message, message != nullptr ? message : "", sizeof op->message - 1);
    op->message[sizeof op->message - 1] = '\0';
  }
  png_longjmp(png, 1);
}

// Warnings are not errors, and the system has no log to put them in.
void PngWarningFn(png_structp, png_const_charp) {}

// The recovery point. GCC never inlines a function that calls setjmp, and
// this one's frame holds no object with a destructor and changes no local
// after setjmp, so libpng's longjmp skips no C++ clean-up. Bodies keep to the
// same rule. Returns false when libpng reported an error.
template <typename Body>
[[gnu::noinline]] bool RunUnderRecoveryPoint(png_structp png, Body& body) {
  if (setjmp(png_jmpbuf(png)) != 0) return false;
  body();
  return true;
}

[[noreturn]] void RaiseFailure(PngOperation& op) {
  if (op.failure) {
    std::exception_ptr failure = op.failure;
    op.failure = nullptr;
    std::rethrow_exception(failure);
  }
  throw Exception(op.message[0] != '\0' ? op.message : "libpng error");
}

// Runs body under the recovery point and raises the operation's failure when
// libpng gave up.
template <typename Body>
void Protected(png_structp png, Body&& body) {
  if (!RunUnderRecoveryPoint(png, body)) {
    PngOperation* op = OperationOf(png);
    if (op == nullptr) throw Exception("libpng error");
    RaiseFailure(*op);
  }
}

// The way back from a callback into libpng: an exception is kept in the
// operation and turned into png_error once the catch block has ended, so no
// C++ object is alive when libpng longjmps.
template <typename Body>
void ShieldLibpng(png_structp png, Body&& body) noexcept {
  const char* fallback = nullptr;
  try {
    body();
    return;
  } catch (...) {
    if (PngOperation* op = OperationOf(png)) {
      op->failure = std::current_exception();
      fallback = "callback failed";
    } else {
      fallback = "callback failed outside an operation";
    }
  }
  png_error(png, fallback);
}

// libpng only warns about an ancillary chunk longer than its chunk limit and
// then allocates and clears a buffer of the declared length, so a chunk header
// of a few bytes could cost gigabytes and seconds. Nothing libpng needs for a
// file within its own limits (1,000,000 pixels a row, 8,000,000-byte chunks)
// comes near this size; larger requests are refused, and libpng then drops the
// chunk or fails the read.
constexpr png_alloc_size_t kMaxLibpngAllocation = png_alloc_size_t{32} << 20;

png_voidp LimitedMalloc(png_structp, png_alloc_size_t size) {
  return size > kMaxLibpngAllocation ? nullptr : std::malloc(size);
}

void LimitedFree(png_structp, png_voidp block) {
  std::free(block);
}

void CallerRowCallback(png_structp png, png_uint_32 row, int pass) {
  PngOperation* op = OperationOf(png);
  if (op == nullptr || op->callerRowCallback == nullptr) return;
  ShieldLibpng(png, [&] { op->callerRowCallback(png, row, pass); });
}

int ChannelsOfColorType(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_PALETTE:
      return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      return 2;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    default:
      return 0;
  }
}

// PNG's colour types and the bit depths each allows.
bool DepthAllowed(int colorType, int bitDepth) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY:
      return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8 || bitDepth == 16;
    case PNG_COLOR_TYPE_PALETTE:
      return bitDepth == 1 || bitDepth == 2 || bitDepth == 4 || bitDepth == 8;
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_GRAY_ALPHA:
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return bitDepth == 8 || bitDepth == 16;
    default:
      return false;
  }
}

// CurrentStream and CurrentImage serve one operation at a time in their
// thread; a second one started from a progress handler or row callback would
// take them over.
thread_local bool OperationRunning = false;

void RefuseNestedOperation() {
  if (OperationRunning) throw EInvalidGraphicOperation("A PNG operation is already in progress");
}

// Marks a read or write as running, from its first step to its last exit.
class OperationScope {
 public:
  OperationScope() {
    RefuseNestedOperation();
    OperationRunning = true;
  }
  ~OperationScope() { OperationRunning = false; }
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
};

// Deflate turns at most 1032 bytes into one (a 258-byte match in two bits).
constexpr uint64_t kMaxDeflateRatio = 1032;

// Bytes from the stream's position to its end; -1 when the stream cannot say.
int64_t BytesLeftIn(TStream& stream) {
  try {
    const int64_t position = stream.GetPosition();
    const int64_t size = stream.GetSize();
    return position >= 0 && size >= position ? size - position : -1;
  } catch (const Exception&) {
    return -1;
  }
}

// A line of FTextList: the key before the first '=', the text after it.
std::pair<std::string, std::string> SplitTextLine(const std::string& line) {
  const size_t eq = std::min(line.find('='), line.size());
  return {line.substr(0, eq), eq < line.size() ? line.substr(eq + 1) : std::string()};
}

bool IsUtf8WithHighBytes(const std::string& value) {
  bool high = false;
  for (size_t i = 0; i < value.size();) {
    const auto lead = static_cast<unsigned char>(value[i]);
    const size_t length = lead < 0x80         ? 1
                          : (lead >> 5) == 6  ? 2
                          : (lead >> 4) == 14 ? 3
                          : (lead >> 3) == 30 ? 4
                                              : 0;
    if (length == 0 || i + length > value.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(value[i + k]) >> 6) != 2) return false;
    high = high || length > 1;
    i += length;
  }
  return high;
}

bool IsBlank(const std::string& value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) > 32; });
}

bool SameTextAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(*a) != lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

const TRect NoRect{};

// Releases the write structures on every exit of SaveToStream.
struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  WriteStructs() = default;
  WriteStructs(const WriteStructs&) = delete;
  WriteStructs& operator=(const WriteStructs&) = delete;
  ~WriteStructs() {
    if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  }
};

// Releases the read structures held in FPngPtr / FInfoPtr on every exit of
// LoadFromStream and leaves both empty.
struct ReadStructs {
  TPngImage& image;
  explicit ReadStructs(TPngImage& owner) : image(owner) {}
  ReadStructs(const ReadStructs&) = delete;
  ReadStructs& operator=(const ReadStructs&) = delete;
  ~ReadStructs() {
    if (image.FPngPtr != nullptr)
      png_destroy_read_struct(&image.FPngPtr, image.FInfoPtr != nullptr ? &image.FInfoPtr : nullptr,
                              nullptr);
    image.FPngPtr = nullptr;
    image.FInfoPtr = nullptr;
  }
};

}  // namespace

// How SaveToStream hands the rows to libpng.
struct TPngImage::WritePlan {
  int bitDepth = 0;
  int colorType = 0;
  bool invertAlpha = false;  // rows from a read keep alpha inverted
  bool packIndices = false;  // rows from a read hold one palette index a byte
};

// ---------------------------------------------------------------------------
// The binding's callbacks.

void PngReadData(png_struct_def* png, uint8_t* data, size_t length) {
  ShieldLibpng(png, [&] {
    if (length > PngMaxTransfer)
      throw Exception("Buffer override: needed " + std::to_string(length) + "bytes for buffer !");
    if (length > 0) CurrentStream->ReadBuffer(data, static_cast<int64_t>(length));
  });
}

void PngWriteData(png_struct_def* png, uint8_t* data, size_t length) {
  ShieldLibpng(png, [&] {
    if (length > PngMaxTransfer)
      throw Exception("Buffer override: needed " + std::to_string(length));
    if (length > 0) CurrentStream->WriteBuffer(data, static_cast<int64_t>(length));
  });
}

// The stream's owner flushes and closes it.
void PngFlushData(png_struct_def*) {}

void PngRowStatus(png_struct_def* png, uint32_t row, int) {
  if (png == nullptr || CurrentImage == nullptr) return;
  // An image without rows reports none; a stray call must not divide by zero.
  if (CurrentImage->FHeight == 0) return;
  ShieldLibpng(png, [&] {
    // Unsigned difference: keeps working when the 32-bit counter wraps.
    if (GetTickCount() - LastProgressTick <= 100) return;
    const uint32_t percent = row * 100u / CurrentImage->FHeight;
    CurrentImage->Progress(CurrentImage, psRunning, static_cast<uint8_t>(percent), false, NoRect,
                           "Running");
    // Read after the handler, so its own time does not count.
    LastProgressTick = GetTickCount();
  });
}

// ---------------------------------------------------------------------------
// The image object.

TPngImage::TPngImage() : FTextList(std::make_unique<TStringList>()) {}

TPngImage::~TPngImage() {
  FTextList.reset();
  FreeRows();
}

void TPngImage::FreeRows() {
  delete[] FPixelData;
  FPixelData = nullptr;
  delete[] FRowPointers;
  FRowPointers = nullptr;
  FRowsAsDecoded = false;
}

void TPngImage::AssignFromBitmap(const TBitmap& bitmap) {
  FPaletteCount = 0;
  switch (bitmap.GetPixelFormat()) {
    case TPixelFormat::pf8bit: {
      FColorType = 0;
      FChannels = 1;
      if (HPALETTE palette = bitmap.GetPalette()) {
        PALETTEENTRY entries[256];
        const uint32_t count = std::min<uint32_t>(GetPaletteEntries(palette, 0, 256, entries), 256);
        FPaletteCount = static_cast<int32_t>(count);
        for (uint32_t i = 0; i < count; ++i) {
          FPalette[i][0] = entries[i].peRed;
          FPalette[i][1] = entries[i].peGreen;
          FPalette[i][2] = entries[i].peBlue;
          // Only the start of the identity grey ramp may be written as grey.
          if (entries[i].peRed != i || entries[i].peGreen != i || entries[i].peBlue != i)
            FColorType = 3;
        }
      }
      break;
    }
    case TPixelFormat::pf24bit:
      FColorType = 2;
      FChannels = 3;
      break;
    default:
      throw EInvalidGraphicOperation("Unsupported bitmap format");
  }
  FWidth = static_cast<uint32_t>(std::max(bitmap.GetWidth(), 0));
  FHeight = static_cast<uint32_t>(std::max(bitmap.GetHeight(), 0));
  FBitDepth = 8;
  const int64_t rowBytes = static_cast<int64_t>(FWidth) * FChannels;
  if (rowBytes > std::numeric_limits<int32_t>::max()) throw EInvalidGraphic("Image too large");
  FRowBytes = static_cast<int32_t>(rowBytes);
  AllocateRows();
  if (FPixelData == nullptr || FRowPointers == nullptr) return;

  uint8_t* out = FPixelData;
  for (uint32_t y = 0; y < FHeight; ++y) {
    const uint8_t* row = bitmap.ScanLine(static_cast<int>(y));
    if (FChannels == 1) {
      std::memcpy(out, row, FWidth);
      out += FWidth;
    } else {
      // Blue, green, red in the bitmap; red, green, blue in PNG.
      for (uint32_t x = 0; x < FWidth; ++x) {
        *out++ = row[3 * x + 2];
        *out++ = row[3 * x + 1];
        *out++ = row[3 * x];
      }
    }
  }
}

void TPngImage::AllocateRows() {
  FreeRows();

  // The buffer size is a signed 32-bit product; refuse before it wraps.
  const int64_t size = static_cast<int64_t>(FHeight) * FRowBytes;
  if (FHeight > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      size > std::numeric_limits<int32_t>::max() || size < std::numeric_limits<int32_t>::min())
    throw EInvalidGraphic("Image too large");

  if (size > 0) {
    FPixelData = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
    if (FPixelData == nullptr) throw EOutOfMemory();
  }
  if (FHeight > 0) {
    FRowPointers = new (std::nothrow) uint8_t*[FHeight];
    if (FRowPointers == nullptr) throw EOutOfMemory();
  }
  if (FPixelData != nullptr && FRowPointers != nullptr) {
    for (uint32_t i = 0; i < FHeight; ++i)
      FRowPointers[i] = FPixelData + static_cast<size_t>(i) * static_cast<size_t>(FRowBytes);
  }
}

TPngImage* TPngImage::AddRef() {
  ++FRefCount;
  return this;
}

void TPngImage::Release() {
  if (--FRefCount <= 0) delete this;
}

void TPngImage::Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                         const TRect& R, const std::string& Msg) {
  if (FOnProgress) FOnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}

// ---------------------------------------------------------------------------
// Writer.

void TPngImage::AddTextChunk(png_struct_def* png, png_info_def* info, const char* key,
                             const std::string& value) {
  if (IsBlank(value)) return;
  Protected(png, [&] {
    png_text entry{};
    entry.compression = PNG_TEXT_COMPRESSION_NONE;
    entry.key = const_cast<png_charp>(key);
    entry.text = const_cast<png_charp>(value.c_str());
    entry.text_length = value.size();
    png_set_text(png, info, &entry, 1);
  });
}

// Every refusal that the image alone decides, so that it comes before a
// stream is written or a file opened: libpng would otherwise leave a header
// without image data, read past short rows, or stop halfway on a header value
// it refuses.
TPngImage::WritePlan TPngImage::PlanWrite() const {
  if (FPixelData == nullptr || FRowPointers == nullptr)
    throw EInvalidGraphicOperation("Cannot write a PNG image without pixels");

  WritePlan plan;
  uint64_t bitsPerPixel = 0;
  if (FRowsAsDecoded) {
    // The header follows the decoded rows: samples of 8 bits, or 16 in a
    // 16-bit file; palette indices one a byte, packed back to the file's depth.
    switch (FChannels) {
      case 1:
        plan.colorType =
            FColorType == PNG_COLOR_TYPE_PALETTE ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY;
        break;
      case 2:
        plan.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
        break;
      case 3:
        plan.colorType = PNG_COLOR_TYPE_RGB;
        break;
      default:
        plan.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        break;
    }
    const bool palette = plan.colorType == PNG_COLOR_TYPE_PALETTE;
    plan.bitDepth = palette ? FBitDepth : FBitDepth == 16 ? 16 : 8;
    plan.packIndices = palette && FBitDepth < 8;
    plan.invertAlpha = (plan.colorType & PNG_COLOR_MASK_ALPHA) != 0;
    bitsPerPixel = static_cast<uint64_t>(std::max(FChannels, 0)) *
                   (plan.packIndices ? 8u : static_cast<uint64_t>(plan.bitDepth));
  } else {
    plan.bitDepth = FBitDepth;
    plan.colorType = FColorType;
    bitsPerPixel = static_cast<uint64_t>(ChannelsOfColorType(FColorType)) *
                   static_cast<uint64_t>(std::max(FBitDepth, 0));
  }

  if (!DepthAllowed(plan.colorType, plan.bitDepth) ||
      (FRowsAsDecoded && (FChannels < 1 || FChannels > 4)))
    throw EInvalidGraphicOperation("Unsupported PNG bit depth and colour type");
  if (FWidth == 0 || FHeight == 0 || FWidth > PNG_USER_WIDTH_MAX || FHeight > PNG_USER_HEIGHT_MAX)
    throw EInvalidGraphicOperation("Image size outside the PNG writer's limits");
  if (FInterlaceMethod < PNG_INTERLACE_NONE || FInterlaceMethod > PNG_INTERLACE_ADAM7 ||
      FCompressionMethod != PNG_COMPRESSION_TYPE_BASE || FFilterMethod != PNG_FILTER_TYPE_BASE)
    throw EInvalidGraphicOperation("Unsupported PNG interlace, compression or filter method");
  if ((FWidth * bitsPerPixel + 7) / 8 > static_cast<uint64_t>(std::max(FRowBytes, 0)))
    throw EInvalidGraphicOperation("Pixel rows are shorter than the PNG header needs");
  if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
    if (FPaletteCount < 1)
      throw EInvalidGraphicOperation("PNG palette image without palette entries");
    if (FPaletteCount > (1 << plan.bitDepth))
      throw EInvalidGraphicOperation("More palette entries than the bit depth can index");
  }
  if (FRowsAsDecoded) {
    for (const std::string& line : *FTextList) {
      const size_t keyLength = SplitTextLine(line).first.size();
      if (keyLength < 1 || keyLength > 79)
        throw EInvalidGraphicOperation("Text key that a PNG file cannot hold");
    }
  } else {
    // libpng hands a tEXt value to the binding in one transfer, which would
    // refuse it halfway through the file; the same refusal comes first.
    for (const std::string* value : {&FAuthor, &FDescription, &FSoftware, &FTitle})
      if (!IsBlank(*value) && value->size() > PngMaxTransfer)
        throw Exception("Buffer override: needed " + std::to_string(value->size()));
  }
  return plan;
}

// The read's text chunks in their order, compressed where one piece would
// exceed the binding's transfer limit; then those of the four texts that the
// list does not already hold with the same value (a caller set them since).
void TPngImage::AddReadTexts(png_struct_def* png, png_info_def* info) {
  auto listed = [&](const char* key, const std::string& value) {
    return std::any_of(FTextList->begin(), FTextList->end(), [&](const std::string& line) {
      const auto [listedKey, listedValue] = SplitTextLine(line);
      return SameTextAscii(listedKey.c_str(), key) && listedValue == value;
    });
  };
  auto add = [&](const std::string& key, const std::string& value) {
    // Latin-1 goes into tEXt; text that is UTF-8 came from iTXt, so it goes back there.
    const bool international = IsUtf8WithHighBytes(value);
    const bool compressed = value.size() > PngMaxTransfer;
    Protected(png, [&] {
      png_text entry{};
      if (international)
        entry.compression = compressed ? PNG_ITXT_COMPRESSION_zTXt : PNG_ITXT_COMPRESSION_NONE;
      else
        entry.compression = compressed ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
      entry.key = const_cast<png_charp>(key.c_str());
      entry.text = const_cast<png_charp>(value.c_str());
      entry.text_length = value.size();
      png_set_text(png, info, &entry, 1);
    });
  };
  for (const std::string& line : *FTextList) {
    const auto [key, value] = SplitTextLine(line);
    add(key, value);
  }
  const std::pair<const char*, const std::string*> members[] = {{"Author", &FAuthor},
                                                                {"Description", &FDescription},
                                                                {"Software", &FSoftware},
                                                                {"Title", &FTitle}};
  for (const auto& [key, value] : members)
    if (!IsBlank(*value) && !listed(key, *value)) add(key, *value);
}

void TPngImage::SaveToStream(TStream& stream) {
  const OperationScope scope;
  const WritePlan plan = PlanWrite();

  CurrentStream = &stream;
  CurrentImage = this;

  PngOperation op;
  WriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &op, PngErrorFn, PngWarningFn);
  Progress(this, psStarting, 0, false, NoRect, "Starting PNG write");
  if (structs.png == nullptr) throw Exception("Failed to Create write struct");
  png_structp png = structs.png;

  structs.info = png_create_info_struct(png);
  if (structs.info == nullptr) throw Exception("Failed to Create info struct");
  png_infop info = structs.info;

  Protected(png, [&] {
    png_set_write_fn(png, IoPointer, PngWriteData, PngFlushData);
    png_set_compression_level(png, FCompressionLevel);
    png_set_IHDR(png, info, FWidth, FHeight, plan.bitDepth, plan.colorType, FInterlaceMethod,
                 FCompressionMethod, FFilterMethod);
    if (plan.colorType == PNG_COLOR_TYPE_PALETTE)
      png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(FPalette), FPaletteCount);
  });

  if (FRowsAsDecoded) {
    AddReadTexts(png, info);
  } else {
    AddTextChunk(png, info, "Author", FAuthor);
    AddTextChunk(png, info, "Description", FDescription);
    AddTextChunk(png, info, "Software", FSoftware);
    AddTextChunk(png, info, "Title", FTitle);
  }

  Protected(png, [&] {
    png_write_info(png, info);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, FRowFilters);
    if (plan.bitDepth == 16) png_set_swap(png);
    if (plan.packIndices) png_set_packing(png);
    if (plan.invertAlpha) png_set_invert_alpha(png);
    if (FOnProgress) png_set_write_status_fn(png, PngRowStatus);
    png_write_image(png, FRowPointers);
  });

  // The local clock, as the user reads it; no conversion to UTC. A picture
  // that was read keeps the time its file gave.
  const TDateTime stamp = FRowsAsDecoded && FTimeFromRead ? FModifiedTime : Now();
  uint16_t year, month, day, hour, minute, second, millisecond;
  DecodeDate(stamp, year, month, day);
  DecodeTime(stamp, hour, minute, second, millisecond);
  png_time modified{};
  modified.year = year;
  modified.month = static_cast<png_byte>(month);
  modified.day = static_cast<png_byte>(day);
  modified.hour = static_cast<png_byte>(hour);
  modified.minute = static_cast<png_byte>(minute);
  modified.second = static_cast<png_byte>(second);

  Protected(png, [&] {
    png_set_tIME(png, info, &modified);
    png_write_end(png, info);
  });

  Progress(this, psEnding, 100, false, NoRect, "Ended PNG write");
}

void TPngImage::SaveToFile(const std::string& fileName) {
  // Refused before the file is created, so that a refused write leaves an
  // existing file alone.
  RefuseNestedOperation();
  PlanWrite();
  TFileStream stream(fileName, fmCreate);
  stream.SetPosition(0);
  SaveToStream(stream);
}

// ---------------------------------------------------------------------------
// Reader.

void TPngImage::LoadFromStream(TStream& stream) {
  const OperationScope scope;
  uint8_t signature[4];
  stream.ReadBuffer(signature, sizeof signature);
  CurrentStream = &stream;
  CurrentImage = this;
  if (png_sig_cmp(signature, 0, sizeof signature) != 0) throw Exception("Is not a valid PNG !");

  PngOperation op;
  op.callerRowCallback = FReadRowCallback;
  ReadStructs structs(*this);
  FPngPtr = png_create_read_struct(PNG_LIBPNG_VER_STRING, &op, PngErrorFn, PngWarningFn);
  if (FPngPtr == nullptr) throw Exception("Failed to Create read struct");
  png_structp png = FPngPtr;
  // Both allocators are malloc and free underneath, so blocks libpng took
  // before the switch are released correctly too.
  png_set_mem_fn(png, nullptr, LimitedMalloc, LimitedFree);

  Progress(this, psStarting, 0, false, NoRect, "Start PNG read");

  FInfoPtr = png_create_info_struct(png);
  if (FInfoPtr == nullptr) throw Exception("Failed to Create info struct");
  png_infop info = FInfoPtr;

  // libpng 1.6 lets an sRGB chunk or an sRGB ICC profile stand in for the gamma
  // of gAMA; skipped, they leave png_get_gAMA with the gAMA chunk alone.
  static const png_byte kGammaOverriders[] = {'s', 'R', 'G', 'B', '\0', 'i', 'C', 'C', 'P', '\0'};

  png_textp texts = nullptr;
  int textCount = 0;
  Protected(png, [&] {
    png_set_sig_bytes(png, sizeof signature);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kGammaOverriders, 2);
    png_set_read_fn(png, IoPointer, PngReadData);
    // The caller's callback is reached through a shield, so its exceptions
    // cannot unwind through libpng either.
    if (FReadRowCallback != nullptr) png_set_read_status_fn(png, CallerRowCallback);
    png_read_info(png, info);
    png_get_text(png, info, &texts, &textCount);
  });

  // Only text chunks before the image data: the rows are not read yet.
  FTextList->Clear();
  for (int i = 0; i < textCount; ++i) {
    const char* key = texts[i].key != nullptr ? texts[i].key : "";
    const char* text = texts[i].text != nullptr ? texts[i].text : "";
    FTextList->Add(std::string(key) + "=" + text);
    if (SameTextAscii(key, "Title"))
      FTitle = text;
    else if (SameTextAscii(key, "Author"))
      FAuthor = text;
    else if (SameTextAscii(key, "Description"))
      FDescription = text;
  }

  // The header members change now; rows of the old size must not outlive them.
  FreeRows();
  FTimeFromRead = false;

  size_t rowBytes = 0;
  Protected(png, [&] {
    png_get_IHDR(png, info, &FWidth, &FHeight, &FBitDepth, &FColorType, &FInterlaceMethod,
                 &FCompressionMethod, &FFilterMethod);

    png_color_16p background = nullptr;
    png_get_bKGD(png, info, &background);
    if (background == nullptr) {
      FBackgroundColor = 0;
    } else if (FBitDepth == 16) {
      FBackgroundColor = RGB(static_cast<uint8_t>(background->red >> 8),
                             static_cast<uint8_t>(background->green >> 8),
                             static_cast<uint8_t>(background->blue >> 8));
    } else if (FColorType != PNG_COLOR_TYPE_GRAY || FBitDepth == 8) {
      FBackgroundColor =
          RGB(static_cast<uint8_t>(background->red), static_cast<uint8_t>(background->green),
              static_cast<uint8_t>(background->blue));
    } else {
      const unsigned grey = background->gray & 0xFFu;
      unsigned level = 0;
      if (FBitDepth == 1) level = grey != 0 ? 255 : 0;
      if (FBitDepth == 2) level = grey * 85;
      if (FBitDepth == 4) level = grey * 17;
      const auto byte = static_cast<uint8_t>(level);
      FBackgroundColor = RGB(byte, byte, byte);
    }
    FTransparent = png_get_valid(png, info, PNG_INFO_bKGD) == PNG_INFO_bKGD;

    FPaletteCount = 0;
    if (FColorType == PNG_COLOR_TYPE_PALETTE && FBitDepth <= 8) {
      if (FExpandToRgb) {
        png_set_palette_to_rgb(png);
      } else {
        // Depths 1, 2 and 4 included: their indices need the palette as much.
        png_colorp palette = nullptr;
        int count = 0;
        png_get_PLTE(png, info, &palette, &count);
        count = std::clamp(count, 0, 256);
        for (int i = 0; i < count; ++i) {
          FPalette[i][0] = palette[i].red;
          FPalette[i][1] = palette[i].green;
          FPalette[i][2] = palette[i].blue;
        }
        FPaletteCount = count;
      }
    }
    if (FColorType == PNG_COLOR_TYPE_GRAY && FBitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) == PNG_INFO_tRNS) png_set_tRNS_to_alpha(png);
    if (FExpandToRgb &&
        (FColorType == PNG_COLOR_TYPE_GRAY || FColorType == PNG_COLOR_TYPE_GRAY_ALPHA))
      png_set_gray_to_rgb(png);

    FFileGamma = 0.0;
    FScreenGamma = 2.2;
    if (png_get_gAMA(png, info, &FFileGamma) != 0)
      png_set_gamma(png, FScreenGamma, FFileGamma);
    else
      png_set_gamma(png, FScreenGamma, 0.45455);

    png_set_invert_alpha(png);
    if (FBitDepth < 8) png_set_packing(png);
    if (FBitDepth == 16) png_set_swap(png);
    if (FInterlaceMethod == PNG_INTERLACE_ADAM7) FPasses = png_set_interlace_handling(png);

    png_read_update_info(png, info);
    rowBytes = png_get_rowbytes(png, info);
    FChannels = png_get_channels(png, info);
  });

  if (rowBytes > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw EInvalidGraphic("Image too large");
  FRowBytes = static_cast<int32_t>(rowBytes);

  // A header may claim any size; the filtered rows (a filter byte and the
  // file's own row bytes each) need at least 1 byte in 1032 of compressed data
  // in what is left of the stream. A buffer beyond 2^31 - 1 bytes is refused
  // by AllocateRows, with its own message.
  const int64_t bytesLeft = BytesLeftIn(stream);
  const uint64_t fileRowBits = static_cast<uint64_t>(FWidth) *
                               static_cast<uint64_t>(ChannelsOfColorType(FColorType)) *
                               static_cast<uint64_t>(FBitDepth);
  const uint64_t filteredBytes = static_cast<uint64_t>(FHeight) * (1 + (fileRowBits + 7) / 8);
  const bool bufferFits =
      static_cast<int64_t>(FHeight) * FRowBytes <= std::numeric_limits<int32_t>::max();
  if (bytesLeft >= 0 && bufferFits && static_cast<uint64_t>(bytesLeft) < filteredBytes &&
      static_cast<uint64_t>(bytesLeft) * kMaxDeflateRatio < filteredBytes)
    throw EInvalidGraphic("PNG image larger than its data can hold");
  AllocateRows();
  FRowsAsDecoded = true;

  png_timep modified = nullptr;
  Protected(png, [&] {
    if (FPixelData != nullptr && FRowPointers != nullptr) {
      if (FOnProgress) png_set_read_status_fn(png, PngRowStatus);
      png_read_image(png, FRowPointers);
    }
    png_read_end(png, info);
    if (png_get_tIME(png, info, &modified) == 0) modified = nullptr;
  });

  if (modified != nullptr) {
    // A leap second is kept as the last second of its minute; a date the
    // platform cannot hold leaves the old time rather than failing the read.
    const uint16_t second = modified->second == 60 ? 59 : modified->second;
    TDateTime date = 0.0;
    TDateTime time = 0.0;
    if (TryEncodeDate(modified->year, modified->month, modified->day, date) &&
        TryEncodeTime(modified->hour, modified->minute, second, 0, time)) {
      // Before 30 December 1899 the day count is negative and the time of
      // day still counts forwards from midnight, so it is subtracted.
      FModifiedTime = date < 0 ? date - time : date + time;
      FTimeFromRead = true;
    }
  }

  Progress(this, psEnding, 100, false, NoRect, "Ended PNG read");
}

void TPngImage::LoadFromFile(const std::string& fileName) {
  RefuseNestedOperation();
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  stream.SetPosition(0);
  LoadFromStream(stream);
}

}  // namespace nivellum
