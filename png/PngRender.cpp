// Rendering a decoded PNG image into a platform bitmap. No libpng here: the
// reader has already laid the pixels out (see PngImage.h).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

namespace nivellum {

namespace {

constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

bool HasIdentityGreyRamp(HPALETTE palette) {
  if (palette == nullptr) return false;
  PALETTEENTRY entries[256];
  if (GetPaletteEntries(palette, 0, 256, entries) != 256) return false;
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    if (entries[i].peRed != level || entries[i].peGreen != level || entries[i].peBlue != level)
      return false;
  }
  return true;
}

HPALETTE CreateGreyRamp() {
  TLogPalette logPalette;
  logPalette.palPalEntry.resize(256);
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<uint8_t>(i);
    logPalette.palPalEntry[static_cast<size_t>(i)] = {level, level, level, 0};
  }
  return CreatePalette(logPalette);
}

// The row loops below are plain loops over whole rows for the compiler to
// vectorise. GCC's -O2 leaves loops of unknown length scalar, and swapping
// red and blue needs byte shuffles that baseline x86-64 lacks, so GCC builds
// an AVX2 copy beside the baseline one and picks at load time. Not under
// ThreadSanitizer, which instruments the load-time chooser, and that then runs
// before the sanitizer is ready.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__) && \
    !defined(__OPTIMIZE_SIZE__) && !defined(__SANITIZE_THREAD__)
#define NIVELLUM_ROW_LOOP                          \
  __attribute__((target_clones("avx2", "default"), \
                 optimize("tree-loop-vectorize", "vect-cost-model=dynamic")))
#else
#define NIVELLUM_ROW_LOOP
#endif

// t: what the bitmap holds; s: the new sample; alpha: inverted (0 opaque).
// t × alpha + (255 − alpha) × s is at most 255 × 255, so 16 bits hold it.
inline uint8_t Blend(uint32_t t, uint32_t s, uint32_t alpha) {
  return static_cast<uint8_t>(static_cast<uint16_t>(t * alpha + (255 - alpha) * s) / 255u);
}

// Alpha 0 blends to the new sample exactly; alpha 255 takes the background
// instead of blending. Choosing by mask keeps the loop free of branches.
inline uint8_t Choose(uint8_t blended, uint8_t background, uint8_t backgroundMask) {
  return static_cast<uint8_t>((blended & ~backgroundMask) | (background & backgroundMask));
}

struct Bgr {
  uint8_t Blue, Green, Red;
};

// Rows of 8-bit samples; `count` pixels each.

NIVELLUM_ROW_LOOP void CopyRgbRow(const uint8_t* __restrict source, uint8_t* __restrict target,
                                  size_t count) {
  for (size_t c = 0; c < count; ++c) {
    target[3 * c] = source[3 * c + 2];
    target[3 * c + 1] = source[3 * c + 1];
    target[3 * c + 2] = source[3 * c];
  }
}

NIVELLUM_ROW_LOOP void CompositeRgbaRow(const uint8_t* __restrict source,
                                        uint8_t* __restrict target, size_t count, Bgr background) {
  for (size_t c = 0; c < count; ++c) {
    const uint8_t alpha = source[4 * c + 3];
    const auto mask = static_cast<uint8_t>(-static_cast<int>(alpha == 255));
    target[3 * c] = Choose(Blend(target[3 * c], source[4 * c + 2], alpha), background.Blue, mask);
    target[3 * c + 1] =
        Choose(Blend(target[3 * c + 1], source[4 * c + 1], alpha), background.Green, mask);
    target[3 * c + 2] =
        Choose(Blend(target[3 * c + 2], source[4 * c], alpha), background.Red, mask);
  }
}

NIVELLUM_ROW_LOOP void CompositeGreyAlphaRow(const uint8_t* __restrict source,
                                             uint8_t* __restrict target, size_t count,
                                             Bgr background) {
  for (size_t c = 0; c < count; ++c) {
    const uint8_t grey = source[2 * c];
    const uint8_t alpha = source[2 * c + 1];
    const auto mask = static_cast<uint8_t>(-static_cast<int>(alpha == 255));
    target[3 * c] = Choose(Blend(target[3 * c], grey, alpha), background.Blue, mask);
    target[3 * c + 1] = Choose(Blend(target[3 * c + 1], grey, alpha), background.Green, mask);
    target[3 * c + 2] = Choose(Blend(target[3 * c + 2], grey, alpha), background.Red, mask);
  }
}

// The reader keeps 16-bit samples least significant byte first; the bitmap has
// room for 8 bits, so the most significant byte is the one that counts. A row
// is reduced at a time, so that the 8-bit loops above do the rest.
void HighBytes(const uint8_t* __restrict source, uint8_t* __restrict target, size_t samples) {
  for (size_t i = 0; i < samples; ++i) target[i] = source[2 * i + 1];
}

}  // namespace

void TPngImage::CopyRows(TBitmap& bitmap, int32_t X, int32_t Y) {
  if (FHeight > static_cast<uint32_t>(kMaxExtent)) throw Exception("Image too high");
  if (FWidth > static_cast<uint32_t>(kMaxExtent)) throw Exception("Image too wide");
  // Writing at a negative position would land outside the bitmap's rows.
  if (X < 0 || Y < 0) throw Exception("Negative image position");
  const int64_t neededHeight = static_cast<int64_t>(Y) + FHeight;
  const int64_t neededWidth = static_cast<int64_t>(X) + FWidth;
  if (neededHeight > kMaxExtent) throw Exception("Image too high");
  if (neededWidth > kMaxExtent) throw Exception("Image too wide");

  const int bytesPerSample = FBitDepth == 16 ? 2 : 1;
  const bool hasPixels = FPixelData != nullptr && FRowPointers != nullptr && FWidth > 0 &&
                         FHeight > 0 && FChannels >= 1 && FChannels <= 4;
  if (hasPixels) {
    const int64_t sourceRowBytes = static_cast<int64_t>(FWidth) * FChannels * bytesPerSample;
    if (FRowBytes < sourceRowBytes) throw Exception("Pixel buffer too small for the image");
  }

  if (bitmap.GetHeight() < neededHeight) bitmap.SetHeight(static_cast<int>(neededHeight));
  if (bitmap.GetWidth() < neededWidth) bitmap.SetWidth(static_cast<int>(neededWidth));

  const bool paletted = FChannels == 1;
  const TPixelFormat format = paletted ? TPixelFormat::pf8bit : TPixelFormat::pf24bit;
  if (bitmap.GetPixelFormat() != format) bitmap.SetPixelFormat(format);
  if (paletted) {
    const int32_t count = FPaletteCount > 256 ? 256 : FPaletteCount;
    if (count > 0) {
      TLogPalette logPalette;
      logPalette.palPalEntry.resize(static_cast<size_t>(count));
      for (int32_t i = 0; i < count; ++i)
        logPalette.palPalEntry[static_cast<size_t>(i)] = {FPalette[i][0], FPalette[i][1],
                                                          FPalette[i][2], 0};
      bitmap.SetPalette(CreatePalette(logPalette));
    } else if (FColorType == 0 && !HasIdentityGreyRamp(bitmap.GetPalette())) {
      // Grey samples are grey levels; under any other palette they would show
      // as unrelated colours.
      bitmap.SetPalette(CreateGreyRamp());
    }
  }

  bitmap.SetTransparent(FTransparent);

  if (!hasPixels) return;

  const Bgr background{GetBValue(FBackgroundColor), GetGValue(FBackgroundColor),
                       GetRValue(FBackgroundColor)};
  const size_t width = FWidth;
  const size_t samples = width * static_cast<size_t>(FChannels);
  // 16-bit rows are first reduced into this one row of 8-bit samples.
  std::vector<uint8_t> reduced(bytesPerSample == 2 ? samples : 0);
  for (uint32_t r = 0; r < FHeight; ++r) {
    const uint8_t* source = FPixelData + static_cast<int64_t>(r) * FRowBytes;
    if (!reduced.empty()) {
      HighBytes(source, reduced.data(), samples);
      source = reduced.data();
    }
    uint8_t* row = bitmap.ScanLine(static_cast<int>(Y + static_cast<int64_t>(r)));
    switch (FChannels) {
      case 1:
        std::memcpy(row + X, source, width);
        break;
      case 2:
        CompositeGreyAlphaRow(source, row + static_cast<int64_t>(X) * 3, width, background);
        break;
      case 3:
        CopyRgbRow(source, row + static_cast<int64_t>(X) * 3, width);
        break;
      case 4:
        CompositeRgbaRow(source, row + static_cast<int64_t>(X) * 3, width, background);
        break;
      default:
        break;
    }
  }
}

void TPngImage::DrawOnCanvas(TCanvas& canvas) {
  TBitmap bitmap;
  CopyToBitmap(bitmap, 0, 0);
  canvas.Draw(0, 0, bitmap);
}

}  // namespace nivellum
