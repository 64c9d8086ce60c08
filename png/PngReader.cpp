// The PNG reader: a stream through libpng into the image's header members,
// texts, palette and one pixel buffer, with the snapshot a later save of the
// same picture follows.

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/Exceptions.h"
#include "png/PngBinding.h"
#include "png/PngImage.h"

namespace nivellum {

using namespace pngbinding;

namespace {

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

void TPngImage::LoadFromStream(TStream& stream) {
  const OperationScope scope(*this);
  ReadPng(stream);
}

void TPngImage::LoadFromFile(const std::string& fileName) {
  // Claimed before the file is opened: a refused read touches nothing.
  const OperationScope scope(*this);
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  stream.SetPosition(0);
  try {
    ReadPng(stream);
  } catch (const ECorruptImage& e) {
    if (!e.FileName().empty()) throw;
    throw ECorruptImage(e.Message(), ExpandFileName(fileName));
  }
}

void TPngImage::ReadPng(TStream& stream) {
  uint8_t signature[4];
  stream.ReadBuffer(signature, sizeof signature);
  CurrentStream = &stream;
  CurrentImage = this;
  if (png_sig_cmp(signature, 0, sizeof signature) != 0) throw ECorruptImage("Is not a valid PNG !");

  PngOperation op;
  op.reading = true;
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
  auto snapshot = std::make_unique<ReadSnapshot>();
  FTextList->Clear();
  for (int i = 0; i < textCount; ++i) {
    const char* key = texts[i].key != nullptr ? texts[i].key : "";
    const char* text = texts[i].text != nullptr ? texts[i].text : "";
    FTextList->Add(std::string(key) + "=" + text);
    const bool international = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE;
    snapshot->texts.push_back(
        {key, text, texts[i].compression,
         international && texts[i].lang != nullptr ? texts[i].lang : "",
         international && texts[i].lang_key != nullptr ? texts[i].lang_key : ""});
    if (SameTextAscii(key, "Title"))
      FTitle = text;
    else if (SameTextAscii(key, "Author"))
      FAuthor = text;
    else if (SameTextAscii(key, "Description"))
      FDescription = text;
  }

  // The header members change now; rows of the old size must not outlive them.
  FreeRows();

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
    throw ECorruptImage("PNG image larger than its data can hold");
  // A handler or row callback may draw the image while its rows come in:
  // rows not yet decoded then show as zeros rather than what the memory held.
  ReserveRows(FOnProgress || FReadRowCallback != nullptr ? RowStart::Zeroed
                                                          : RowStart::Overwritten);

  png_timep modified = nullptr;
  try {
    Protected(png, [&] {
      if (FPixelData != nullptr && FRowPointers != nullptr) {
        if (FOnProgress) png_set_read_status_fn(png, PngRowStatus);
        png_read_image(png, FRowPointers);
      }
      png_read_end(png, info);
      if (png_get_tIME(png, info, &modified) == 0) modified = nullptr;
    });
  } catch (...) {
    // Rows half decoded are no picture: a later save must not write them.
    FreeRows();
    throw;
  }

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
      snapshot->timeFromRead = true;
    }
  }

  snapshot->width = FWidth;
  snapshot->height = FHeight;
  snapshot->colorType = FColorType;
  snapshot->bitDepth = FBitDepth;
  snapshot->channels = FChannels;
  snapshot->rowBytes = FRowBytes;
  snapshot->pixelData = FPixelData;
  snapshot->rowPointers = FRowPointers;
  snapshot->textLines.assign(FTextList->begin(), FTextList->end());
  snapshot->author = FAuthor;
  snapshot->description = FDescription;
  snapshot->software = FSoftware;
  snapshot->title = FTitle;
  FReadSnapshot = std::move(snapshot);

  Progress(this, psEnding, 100, false, NoRect, "Ended PNG read");
}

}  // namespace nivellum
