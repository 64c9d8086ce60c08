// The PNG writer: the plan of a save (every refusal the image alone decides,
// and how a picture that was read goes back into a file), then the save itself
// through libpng.

#include <png.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SourceDateEpoch.h"
#include "platform/TemporaryFile.h"
#include "png/PngBinding.h"
#include "png/PngImage.h"

namespace nivellum {

using namespace pngbinding;

namespace {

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

// A line of FTextList: the key before the first '=', the text after it.
std::pair<std::string, std::string> SplitTextLine(const std::string& line) {
  const size_t eq = std::min(line.find('='), line.size());
  return {line.substr(0, eq), eq < line.size() ? line.substr(eq + 1) : std::string()};
}

bool IsBlank(const std::string& value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return static_cast<unsigned char>(c) > 32; });
}

// libpng writes only the printable Latin-1 characters of a key (33 to 126 and
// 161 to 255) and refuses, halfway through the file, a key with none of them.
bool KeyWritable(const std::string& key) {
  return std::any_of(key.begin(), key.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte > 32 && byte <= 126) || byte >= 161;
  });
}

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

// One text chunk to write: libpng's compression value says which chunk
// (tEXt, zTXt, iTXt, compressed iTXt); language and translatedKey are an
// iTXt's.
struct PlannedText {
  std::string key;
  std::string value;
  int compression = PNG_TEXT_COMPRESSION_NONE;
  std::string language;
  std::string translatedKey;
};

// A text that goes into tEXt.
PlannedText PlainText(std::string key, std::string value) {
  return {std::move(key), std::move(value), PNG_TEXT_COMPRESSION_NONE, {}, {}};
}

PlannedText FromRead(const ReadText& text) {
  return {text.key, text.text, text.compression, text.language, text.translatedKey};
}

// A value longer than one transfer of the binding cannot go out uncompressed
// (libpng hands it over in one piece), so it goes into the compressed form of
// its chunk: zTXt for tEXt, compressed iTXt for iTXt.
int CompressionFor(const PlannedText& text) {
  if (text.value.size() <= PngMaxTransfer) return text.compression;
  if (text.compression == PNG_TEXT_COMPRESSION_NONE) return PNG_TEXT_COMPRESSION_zTXt;
  if (text.compression == PNG_ITXT_COMPRESSION_NONE) return PNG_ITXT_COMPRESSION_zTXt;
  return text.compression;
}

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points beyond U+10FFFF.
bool IsUtf8(const std::string& value) {
  size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    size_t length = 0;
    uint32_t point = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07u;
    } else {
      return false;
    }
    if (value.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(value[i + k]);
      if ((next & 0xC0u) != 0x80u) return false;
      point = (point << 6) | (next & 0x3Fu);
    }
    if ((length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
        (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
      return false;
    i += length;
  }
  return true;
}

// Each byte is the Latin-1 character of its value.
std::string Latin1ToUtf8(const std::string& value) {
  std::string utf8;
  utf8.reserve(value.size() * 2);
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      utf8 += c;
    } else {
      utf8 += static_cast<char>(0xC0 | (byte >> 6));
      utf8 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return utf8;
}

// A value given to the chunk of a read text (an edited line, a changed member)
// in that chunk's encoding. tEXt and zTXt hold Latin-1, the bytes as given;
// iTXt holds UTF-8, so a value that is not UTF-8 is taken as what the
// library's other texts are, Latin-1, and converted.
void InChunkEncoding(PlannedText& text) {
  if (text.compression >= PNG_ITXT_COMPRESSION_NONE && !IsUtf8(text.value))
    text.value = Latin1ToUtf8(text.value);
}

uint32_t IndexAt(const uint8_t* row, uint32_t x, int bits) {
  if (bits >= 8) return row[x];
  const uint32_t perByte = 8u / static_cast<uint32_t>(bits);
  const uint32_t shift = (perByte - 1 - x % perByte) * static_cast<uint32_t>(bits);
  return (row[x / perByte] >> shift) & ((1u << bits) - 1);
}

}  // namespace

// How SaveToStream hands the image to libpng.
struct TPngImage::WritePlan {
  int bitDepth = 0;
  int colorType = 0;
  bool asRead = false;       // the rows are laid out as the read made them
  bool invertAlpha = false;  // rows from a read keep alpha inverted
  bool packIndices = false;  // rows from a read hold one palette index a byte
  int paletteCount = 0;      // FPalette's entries, padded to the largest index
  png_color palette[256] = {};
  bool background = false;
  png_color_16 backgroundColor{};
  std::vector<PlannedText> texts;
  bool timeFromRead = false;
};

bool TPngImage::RowsAsRead() const {
  const ReadSnapshot* read = FReadSnapshot.get();
  if (read == nullptr || read->width != FWidth || read->height != FHeight ||
      read->colorType != FColorType || read->bitDepth != FBitDepth || read->channels != FChannels ||
      read->rowBytes != FRowBytes || read->pixelData != FPixelData ||
      read->rowPointers != FRowPointers || FPixelData == nullptr || FRowPointers == nullptr)
    return false;
  for (uint32_t i = 0; i < FHeight; ++i)
    if (FRowPointers[i] != FPixelData + static_cast<size_t>(i) * static_cast<size_t>(FRowBytes))
      return false;
  return true;
}

// Every refusal that the image alone decides, so that it comes before a
// stream is written or a file opened: libpng would otherwise leave a header
// without image data, read past short rows, or stop halfway on a header value
// it refuses.
TPngImage::WritePlan TPngImage::PlanWrite() const {
  if (FPixelData == nullptr || FRowPointers == nullptr)
    throw EInvalidGraphicOperation("Cannot write a PNG image without pixels");

  WritePlan plan;
  plan.asRead = RowsAsRead();
  uint64_t bitsPerPixel = 0;
  if (plan.asRead) {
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
      (plan.asRead && (FChannels < 1 || FChannels > 4)))
    throw EInvalidGraphicOperation("Unsupported PNG bit depth and colour type");
  if (FWidth == 0 || FHeight == 0 || FWidth > PNG_USER_WIDTH_MAX || FHeight > PNG_USER_HEIGHT_MAX)
    throw EInvalidGraphicOperation("Image size outside the PNG writer's limits");
  if (FInterlaceMethod < PNG_INTERLACE_NONE || FInterlaceMethod > PNG_INTERLACE_ADAM7 ||
      FCompressionMethod != PNG_COMPRESSION_TYPE_BASE || FFilterMethod != PNG_FILTER_TYPE_BASE)
    throw EInvalidGraphicOperation("Unsupported PNG interlace, compression or filter method");
  if ((FWidth * bitsPerPixel + 7) / 8 > static_cast<uint64_t>(std::max(FRowBytes, 0)))
    throw EInvalidGraphicOperation("Pixel rows are shorter than the PNG header needs");
  // libpng takes both settings without a word and refuses them only once the
  // header is in the file: zlib's levels are -1 (its default) to 9, and of
  // the low three bits of the filter set only the five single filters 0 to 4.
  if (FCompressionLevel < -1 || FCompressionLevel > 9)
    throw EInvalidGraphicOperation("PNG compression level outside -1 to 9");
  const int filterValue = FRowFilters & (PNG_ALL_FILTERS | 0x07);
  if (filterValue > PNG_FILTER_VALUE_PAETH && filterValue < PNG_FILTER_NONE)
    throw EInvalidGraphicOperation("Unknown PNG row filter");

  if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
    if (FPaletteCount < 1)
      throw EInvalidGraphicOperation("PNG palette image without palette entries");
    const int capacity = 1 << plan.bitDepth;
    if (FPaletteCount > capacity)
      throw EInvalidGraphicOperation("More palette entries than the bit depth can index");
    // An index past the palette: libpng stops the file at its end. Readers
    // show such pixels black, so the palette is padded with black to cover
    // the largest index.
    const int rowBits = plan.packIndices ? 8 : plan.bitDepth;
    uint32_t largest = 0;
    for (uint32_t y = 0; y < FHeight; ++y)
      for (uint32_t x = 0; x < FWidth; ++x)
        largest = std::max(largest, IndexAt(FRowPointers[y], x, rowBits));
    plan.paletteCount = std::min(capacity, std::max(FPaletteCount, static_cast<int>(largest) + 1));
    for (int i = 0; i < FPaletteCount; ++i)
      plan.palette[i] = png_color{FPalette[i][0], FPalette[i][1], FPalette[i][2]};
  }

  if (FTransparent) {
    const uint8_t red = GetRValue(FBackgroundColor);
    const uint8_t green = GetGValue(FBackgroundColor);
    const uint8_t blue = GetBValue(FBackgroundColor);
    plan.background = true;
    if (plan.colorType == PNG_COLOR_TYPE_PALETTE) {
      // bKGD names a palette entry: the first of the colour, else a new one
      // when the depth has room, else the nearest.
      int best = -1;
      int bestDistance = 0;
      for (int i = 0; i < plan.paletteCount; ++i) {
        const int dr = plan.palette[i].red - red;
        const int dg = plan.palette[i].green - green;
        const int db = plan.palette[i].blue - blue;
        const int distance = dr * dr + dg * dg + db * db;
        if (best < 0 || distance < bestDistance) {
          best = i;
          bestDistance = distance;
        }
      }
      if (bestDistance != 0 && plan.paletteCount < (1 << plan.bitDepth)) {
        best = plan.paletteCount++;
        plan.palette[best] = png_color{red, green, blue};
      }
      plan.backgroundColor.index = static_cast<png_byte>(std::max(best, 0));
    } else if ((plan.colorType & PNG_COLOR_MASK_COLOR) != 0) {
      const unsigned scale = plan.bitDepth == 16 ? 257u : 1u;
      plan.backgroundColor.red = static_cast<png_uint_16>(red * scale);
      plan.backgroundColor.green = static_cast<png_uint_16>(green * scale);
      plan.backgroundColor.blue = static_cast<png_uint_16>(blue * scale);
    } else {
      const unsigned level = (red + green + blue + 1u) / 3u;
      const unsigned top = (1u << plan.bitDepth) - 1u;
      plan.backgroundColor.gray = static_cast<png_uint_16>((level * top + 127u) / 255u);
    }
  }

  if (plan.asRead) {
    const ReadSnapshot& read = *FReadSnapshot;
    plan.timeFromRead = read.timeFromRead;
    // FTextList line by line. A line as the read made it is that text again:
    // its key ('=' included), its chunk and an iTXt's language and translated
    // keyword. An edited line keeps the longest key of the read's texts that
    // it starts with (then '='), so a key with '=' survives, and that text's
    // chunk; any other line is split at its first '=' and goes into tEXt.
    std::vector<PlannedText> texts;
    std::vector<bool> used(read.texts.size(), false);
    for (const std::string& line : *FTextList) {
      size_t same = read.texts.size();
      for (size_t i = 0; i < read.texts.size() && same == read.texts.size(); ++i)
        if (!used[i] && line == read.texts[i].key + "=" + read.texts[i].text) same = i;
      if (same < read.texts.size()) {
        used[same] = true;
        texts.push_back(FromRead(read.texts[same]));
        continue;
      }
      const ReadText* form = nullptr;
      for (const ReadText& text : read.texts)
        if (line.size() > text.key.size() && line.compare(0, text.key.size(), text.key) == 0 &&
            line[text.key.size()] == '=' && (form == nullptr || text.key.size() > form->key.size()))
          form = &text;
      if (form != nullptr) {
        PlannedText text = FromRead(*form);
        text.value = line.substr(form->key.size() + 1);
        InChunkEncoding(text);
        texts.push_back(std::move(text));
      } else {
        auto [key, value] = SplitTextLine(line);
        texts.push_back(PlainText(std::move(key), std::move(value)));
      }
    }
    struct Member {
      const char* key;
      const std::string& value;
      const std::string& atRead;
    };
    const Member members[] = {{"Author", FAuthor, read.author},
                              {"Description", FDescription, read.description},
                              {"Software", FSoftware, read.software},
                              {"Title", FTitle, read.title}};
    for (const Member& member : members) {
      auto sameKey = [&member](const PlannedText& text) {
        return SameTextAscii(text.key.c_str(), member.key);
      };
      if (IsBlank(member.value)) {
        // An emptied member removes the texts of its keyword; one that was
        // blank at the read too owns nothing and leaves them.
        if (member.value != member.atRead) std::erase_if(texts, sameKey);
        continue;
      }
      // A member text owns its keyword: exactly one chunk, with its value,
      // where the first text of the keyword stood. A text that holds the
      // same value gives its key's spelling and its chunk, else the first
      // text of the keyword gives the chunk; a new keyword goes into tEXt.
      const auto first = std::find_if(texts.begin(), texts.end(), sameKey);
      const auto same = std::find_if(texts.begin(), texts.end(), [&](const PlannedText& text) {
        return sameKey(text) && text.value == member.value;
      });
      PlannedText owned = PlainText(member.key, member.value);
      if (same != texts.end()) {
        owned = *same;
      } else if (first != texts.end()) {
        owned.compression = first->compression;
        owned.language = first->language;
        owned.translatedKey = first->translatedKey;
        InChunkEncoding(owned);
      }
      const size_t at = static_cast<size_t>(first - texts.begin());
      std::erase_if(texts, sameKey);
      texts.insert(texts.begin() + static_cast<long>(std::min(at, texts.size())), std::move(owned));
    }
    for (PlannedText& text : texts) {
      if (!KeyWritable(text.key)) continue;
      if (text.key.size() > 79)
        throw EInvalidGraphicOperation("Text key that a PNG file cannot hold");
      // libpng hands an iTXt's language tag and translated keyword over in
      // one transfer each; the binding's refusal comes first.
      for (const std::string* field : {&text.language, &text.translatedKey})
        if (field->size() + 1 > PngMaxTransfer)
          throw Exception("Buffer override: needed " + std::to_string(field->size() + 1));
      text.compression = CompressionFor(text);
      plan.texts.push_back(std::move(text));
    }
  } else {
    const std::pair<const char*, const std::string*> members[] = {{"Author", &FAuthor},
                                                                  {"Description", &FDescription},
                                                                  {"Software", &FSoftware},
                                                                  {"Title", &FTitle}};
    for (const auto& [key, value] : members) {
      if (IsBlank(*value)) continue;
      // libpng hands a tEXt value to the binding in one transfer, which would
      // refuse it halfway through the file; the same refusal comes first.
      if (value->size() > PngMaxTransfer)
        throw Exception("Buffer override: needed " + std::to_string(value->size()));
      plan.texts.push_back(PlainText(key, *value));
    }
  }
  return plan;
}

void TPngImage::WritePng(const std::function<TStream&()>& openStream) {
  PlanWrite();
  CurrentImage = this;

  PngOperation op;
  WriteStructs structs;
  structs.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &op, PngErrorFn, PngWarningFn);
  Progress(this, psStarting, 0, false, NoRect, "Starting PNG write");
  if (structs.png == nullptr) throw Exception("Failed to Create write struct");
  png_structp png = structs.png;
  // The handler may have changed the image; what goes to libpng is planned
  // from what it left.
  const WritePlan plan = PlanWrite();

  structs.info = png_create_info_struct(png);
  if (structs.info == nullptr) throw Exception("Failed to Create info struct");
  png_infop info = structs.info;

  // Only now, with every refusal behind, is the output touched.
  CurrentStream = &openStream();
  CurrentImage = this;

  Protected(png, [&] {
    png_set_write_fn(png, IoPointer, PngWriteData, PngFlushData);
    png_set_compression_level(png, FCompressionLevel);
    png_set_IHDR(png, info, FWidth, FHeight, plan.bitDepth, plan.colorType, FInterlaceMethod,
                 FCompressionMethod, FFilterMethod);
    if (plan.colorType == PNG_COLOR_TYPE_PALETTE)
      png_set_PLTE(png, info, plan.palette, plan.paletteCount);
    if (plan.background) png_set_bKGD(png, info, &plan.backgroundColor);
  });

  for (const PlannedText& text : plan.texts) {
    Protected(png, [&] {
      png_text entry{};
      entry.compression = text.compression;
      entry.key = const_cast<png_charp>(text.key.c_str());
      entry.text = const_cast<png_charp>(text.value.c_str());
      if (text.compression >= PNG_ITXT_COMPRESSION_NONE) {
        entry.itxt_length = text.value.size();
        entry.lang = const_cast<png_charp>(text.language.c_str());
        entry.lang_key = const_cast<png_charp>(text.translatedKey.c_str());
      } else {
        entry.text_length = text.value.size();
      }
      png_set_text(png, info, &entry, 1);
    });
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
  // that was read keeps the time its file gave. A program that honours
  // SOURCE_DATE_EPOCH has fixed the time (platform/SourceDateEpoch.h).
  const TDateTime stamp = plan.asRead && plan.timeFromRead ? FModifiedTime : FileTime();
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
}

void TPngImage::SaveToStream(TStream& stream) {
  const OperationScope scope(*this);
  WritePng([&stream]() -> TStream& { return stream; });
  Progress(this, psEnding, 100, false, NoRect, "Ended PNG write");
}

void TPngImage::SaveToFile(const std::string& fileName) {
  // The image is claimed before anything is planned, and the file written
  // beside the target replaces it only once the whole PNG is in it: a refused
  // or failed write leaves an earlier file as it was.
  const OperationScope scope(*this);
  std::unique_ptr<TTemporaryFile> temporary;
  std::unique_ptr<TFileStream> stream;
  WritePng([&]() -> TStream& {
    temporary = std::make_unique<TTemporaryFile>(fileName);
    stream = std::make_unique<TFileStream>(temporary->Path(), fmCreate, fileName);
    return *stream;
  });
  // A write the system reports only at the close fails the save as well.
  stream->Close();
  temporary->Commit();
  // Told only once the file is in place: a failed close, flush or rename
  // ends the save without it.
  Progress(this, psEnding, 100, false, NoRect, "Ended PNG write");
}

}  // namespace nivellum
