// Rendering a decoded PNG image into a platform bitmap. No libpng here: the
// reader has already laid the pixels out (see PngImage.h).

#include <cstdint>
#include <limits>

#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

namespace nivellum {

namespace {

constexpr int64_t kMaxExtent = std::numeric_limits<int32_t>::max();

// The reader keeps 16-bit samples least significant byte first; the bitmap has
// room for 8 bits, so the most significant byte is the one that counts.
struct SampleLayout {
  int bytesPerSample;
  int highByteOffset;
};

SampleLayout LayoutFor(int32_t bitDepth) {
  if (bitDepth == 16) return {2, 1};
  return {1, 0};
}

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

// t: what the bitmap holds; s: the new sample; alpha: inverted (0 opaque).
inline uint8_t Blend(uint8_t t, uint8_t s, uint8_t alpha) {
  return static_cast<uint8_t>((t * alpha + (255 - alpha) * s) / 255);
}

// Writes one pixel with inverted alpha into a blue, green, red target.
inline void CompositeBgr(uint8_t* target, uint8_t r, uint8_t g, uint8_t b, uint8_t alpha,
                         TColor background) {
  if (alpha == 0) {
    target[0] = b;
    target[1] = g;
    target[2] = r;
  } else if (alpha == 255) {
    target[0] = GetBValue(background);
    target[1] = GetGValue(background);
    target[2] = GetRValue(background);
  } else {
    target[0] = Blend(target[0], b, alpha);
    target[1] = Blend(target[1], g, alpha);
    target[2] = Blend(target[2], r, alpha);
  }
}

}  // namespace

void TPngImage::CopyToBitmap(TBitmap& bitmap, int32_t X, int32_t Y) {
  if (FHeight > static_cast<uint32_t>(kMaxExtent)) throw Exception("Image too high");
  if (FWidth > static_cast<uint32_t>(kMaxExtent)) throw Exception("Image too wide");
  // Writing at a negative position would land outside the bitmap's rows.
  if (X < 0 || Y < 0) throw Exception("Negative image position");
  const int64_t neededHeight = static_cast<int64_t>(Y) + FHeight;
  const int64_t neededWidth = static_cast<int64_t>(X) + FWidth;
  if (neededHeight > kMaxExtent) throw Exception("Image too high");
  if (neededWidth > kMaxExtent) throw Exception("Image too wide");

  const SampleLayout layout = LayoutFor(FBitDepth);
  const bool hasPixels = FPixelData != nullptr && FRowPointers != nullptr && FWidth > 0 &&
                         FHeight > 0 && FChannels >= 1 && FChannels <= 4;
  if (hasPixels) {
    const int64_t sourceRowBytes = static_cast<int64_t>(FWidth) * FChannels * layout.bytesPerSample;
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

  const int step = layout.bytesPerSample;
  const int hi = layout.highByteOffset;
  const TColor background = FBackgroundColor;
  for (uint32_t r = 0; r < FHeight; ++r) {
    const uint8_t* source = FPixelData + static_cast<int64_t>(r) * FRowBytes;
    uint8_t* row = bitmap.ScanLine(static_cast<int>(Y + static_cast<int64_t>(r)));
    switch (FChannels) {
      case 1: {
        uint8_t* target = row + X;
        for (uint32_t c = 0; c < FWidth; ++c, source += step) target[c] = source[hi];
        break;
      }
      case 2: {
        uint8_t* target = row + static_cast<int64_t>(X) * 3;
        for (uint32_t c = 0; c < FWidth; ++c, source += 2 * step, target += 3) {
          const uint8_t grey = source[hi];
          CompositeBgr(target, grey, grey, grey, source[step + hi], background);
        }
        break;
      }
      case 3: {
        uint8_t* target = row + static_cast<int64_t>(X) * 3;
        for (uint32_t c = 0; c < FWidth; ++c, source += 3 * step, target += 3) {
          target[0] = source[2 * step + hi];
          target[1] = source[step + hi];
          target[2] = source[hi];
        }
        break;
      }
      case 4: {
        uint8_t* target = row + static_cast<int64_t>(X) * 3;
        for (uint32_t c = 0; c < FWidth; ++c, source += 4 * step, target += 3)
          CompositeBgr(target, source[hi], source[step + hi], source[2 * step + hi],
                       source[3 * step + hi], background);
        break;
      }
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
