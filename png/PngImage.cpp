// TPngImage: the image object, its pixel buffer and reference count. The
// libpng binding, the reader and the writer have files of their own.

#include "png/PngImage.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/Exceptions.h"
#include "platform/PixelMemory.h"
#include "png/PngBinding.h"

namespace nivellum {

using pngbinding::ChangeScope;

TPngImage::TPngImage() : FTextList(std::make_unique<TStringList>()) {}

TPngImage::~TPngImage() {
  // An operation of this image is still running, in a handler's caller or in
  // another thread, and would go on with freed members. Holders give their
  // share back with Release, which keeps the image until the operation ends.
  if (FBusy.load(std::memory_order_acquire)) {
    std::fputs("nivellum: TPngImage destroyed while it is read, written or changed; use Release\n",
               stderr);
    std::abort();
  }
  FTextList.reset();
  FreeRows();
}

void TPngImage::FreeRows() {
  // The image's own buffer and one a caller stored in its place are both
  // new[] blocks.
  delete[] FPixelData;
  FPixelData = nullptr;
  delete[] FRowPointers;
  FRowPointers = nullptr;
  FReadSnapshot.reset();
}

std::shared_ptr<uint8_t[]> TPngImage::TakePixelData() {
  const ChangeScope claim(*this);
  std::shared_ptr<uint8_t[]> pixels(FPixelData);
  FPixelData = nullptr;
  FreeRows();
  return pixels;
}

void TPngImage::AssignFromBitmap(const TBitmap& bitmap) {
  const ChangeScope claim(*this);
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
  ReserveRows(RowStart::Overwritten);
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

void TPngImage::CopyToBitmap(TBitmap& bitmap, int32_t X, int32_t Y) {
  // Held for the whole copy (PngRender.cpp): the rows must not change or go
  // meanwhile.
  const pngbinding::RenderScope claim(*this);
  CopyRows(bitmap, X, Y);
}

void TPngImage::AllocateRows() {
  const ChangeScope claim(*this);
  ReserveRows(RowStart::Zeroed);
}

void TPngImage::ReserveRows(RowStart start) {
  FreeRows();

  // The buffer size is a signed 32-bit product; refuse before it wraps.
  const int64_t size = static_cast<int64_t>(FHeight) * FRowBytes;
  if (FHeight > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
      size > std::numeric_limits<int32_t>::max() || size < std::numeric_limits<int32_t>::min())
    throw EInvalidGraphic("Image too large");

  if (size > 0) {
    // new[], as callers of the members have always been able to delete[] it;
    // a large block gets huge pages on its aligned interior all the same.
    FPixelData = new (std::nothrow) uint8_t[static_cast<size_t>(size)];
    if (FPixelData == nullptr) throw EOutOfMemory();
    AdviseHugePages(FPixelData, static_cast<size_t>(size));
    // After the advice, so that the clearing touches the pages as huge ones.
    if (start == RowStart::Zeroed) std::memset(FPixelData, 0, static_cast<size_t>(size));
  }
  if (FHeight > 0) {
    FRowPointers = new (std::nothrow) uint8_t*[FHeight];
    if (FRowPointers == nullptr) {
      // The new buffer stays the image's, without a row table: nothing reads
      // or writes rows without one. A read's or an assignment's buffer is
      // cleared, so that what stays is never stale memory.
      if (FPixelData != nullptr && start == RowStart::Overwritten)
        std::memset(FPixelData, 0, static_cast<size_t>(size));
      throw EOutOfMemory();
    }
  }
  if (FPixelData != nullptr && FRowPointers != nullptr) {
    for (uint32_t i = 0; i < FHeight; ++i)
      FRowPointers[i] = FPixelData + static_cast<size_t>(i) * static_cast<size_t>(FRowBytes);
  }
}

TPngImage* TPngImage::AddRef() {
  FRefCount.fetch_add(1, std::memory_order_relaxed);
  return this;
}

void TPngImage::Release() {
  // The last holder sees every other holder's use of the image before it
  // deletes it.
  if (FRefCount.fetch_sub(1, std::memory_order_acq_rel) <= 1) delete this;
}

void TPngImage::Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                         const TRect& R, const std::string& Msg) {
  if (FOnProgress) FOnProgress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
}

}  // namespace nivellum
