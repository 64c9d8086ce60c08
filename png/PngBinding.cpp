// The libpng binding: the per-thread state, the data and row callbacks,
// libpng's error and memory functions and the operation scope. The rules for
// crossing libpng are written in PngBinding.h.

#include "png/PngBinding.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace nivellum {

// Per thread: libpng calls the callbacks in the thread that runs the
// operation, so each thread's operation finds its own stream and image.
thread_local TStream* CurrentStream = nullptr;
thread_local TPngImage* CurrentImage = nullptr;
thread_local uint32_t LastProgressTick = 0;

namespace pngbinding {

namespace {

int IoAnchor = 0;

// CurrentStream and CurrentImage serve one operation at a time in their
// thread; a second one started from a progress handler or row callback would
// take them over. The image of the operation running in this thread, if any.
thread_local const TPngImage* OperationImage = nullptr;

// libpng only warns about an ancillary chunk longer than its chunk limit and
// then allocates and clears a buffer of the declared length, so a chunk header
// of a few bytes could cost gigabytes and seconds. Nothing libpng needs for a
// file within its own limits (1,000,000 pixels a row, 8,000,000-byte chunks)
// comes near this size; larger requests are refused, and libpng then drops the
// chunk or fails the read.
constexpr png_alloc_size_t kMaxLibpngAllocation = png_alloc_size_t{32} << 20;

}  // namespace

void* const IoPointer = &IoAnchor;

void PngErrorFn(png_structp png, png_const_charp message) {
  if (PngOperation* op = OperationOf(png)) {
    std::strncpy(op->message, message != nullptr ? message : "", sizeof op->message - 1);
    op->message[sizeof op->message - 1] = '\0';
  }
  png_longjmp(png, 1);
}

// Warnings are not errors, and the system has no log to put them in.
void PngWarningFn(png_structp, png_const_charp) {}

void RaiseFailure(PngOperation* op) {
  if (op == nullptr) throw Exception("libpng error");
  if (op->failure) {
    std::exception_ptr failure = op->failure;
    op->failure = nullptr;
    std::rethrow_exception(failure);
  }
  const char* message = op->message[0] != '\0' ? op->message : "libpng error";
  if (op->reading) throw ECorruptImage(message);
  throw Exception(message);
}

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

ChangeScope::ChangeScope(TPngImage& image) : FImage(image) {
  if (image.FBusy.exchange(true, std::memory_order_acq_rel))
    throw EInvalidGraphicOperation("Cannot change a PNG image while it is read or written");
}

ChangeScope::~ChangeScope() {
  FImage.FBusy.store(false, std::memory_order_release);
}

RenderScope::RenderScope(TPngImage& image) {
  // This thread's own operation holds the image: its handler draws it.
  if (OperationImage == &image) return;
  if (image.FBusy.exchange(true, std::memory_order_acq_rel))
    throw EInvalidGraphicOperation("Cannot draw a PNG image while it is read, written or changed");
  FClaimed = &image;
}

RenderScope::~RenderScope() {
  if (FClaimed != nullptr) FClaimed->FBusy.store(false, std::memory_order_release);
}

OperationScope::OperationScope(TPngImage& image) : FImage(image) {
  if (OperationImage != nullptr)
    throw EInvalidGraphicOperation("A PNG operation is already in progress");
  // The same image in two threads at once: the second is refused.
  if (image.FBusy.exchange(true, std::memory_order_acq_rel))
    throw EInvalidGraphicOperation("A PNG operation is already in progress");
  OperationImage = &image;
  image.AddRef();
}

OperationScope::~OperationScope() {
  OperationImage = nullptr;
  FImage.FBusy.store(false, std::memory_order_release);
  // Last: a handler may have released its hold, and this may free the image,
  // which the binding must then no longer name.
  if (FImage.FRefCount.load(std::memory_order_acquire) <= 1 && CurrentImage == &FImage)
    CurrentImage = nullptr;
  FImage.Release();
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

bool SameTextAscii(const char* a, const char* b) {
  for (;; ++a, ++b) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(*a) != lower(*b)) return false;
    if (*a == '\0') return true;
  }
}

}  // namespace pngbinding

void PngReadData(png_struct_def* png, uint8_t* data, size_t length) {
  pngbinding::ShieldLibpng(png, [&] {
    if (length > PngMaxTransfer)
      throw Exception("Buffer override: needed " + std::to_string(length) + "bytes for buffer !");
    if (length > 0) CurrentStream->ReadBuffer(data, static_cast<int64_t>(length));
  });
}

void PngWriteData(png_struct_def* png, uint8_t* data, size_t length) {
  pngbinding::ShieldLibpng(png, [&] {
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
  pngbinding::ShieldLibpng(png, [&] {
    // Unsigned difference: keeps working when the 32-bit counter wraps.
    if (GetTickCount() - LastProgressTick <= 100) return;
    const uint32_t percent = row * 100u / CurrentImage->FHeight;
    CurrentImage->Progress(CurrentImage, psRunning, static_cast<uint8_t>(percent), false,
                           pngbinding::NoRect, "Running");
    // Read after the handler, so its own time does not count.
    LastProgressTick = GetTickCount();
  });
}

}  // namespace nivellum
