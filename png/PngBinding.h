#pragma once

// The libpng binding, private to png/: what the reader and the writer share
// to call libpng safely. Not installed; callers of the library never see
// png.h.
//
// Crossing libpng: libpng reports errors by longjmp to a recovery point, and a
// C++ exception must never unwind through its C frames. So
//   - every libpng call that may fail runs inside RunUnderRecoveryPoint, whose
//     frame holds nothing with a destructor;
//   - our callbacks catch every exception into the operation's PngOperation
//     and call png_error;
//   - back in C++ the operation rethrows the kept exception unchanged, or an
//     Exception with libpng's message, after its guard has released the
//     structures.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "png/PngImage.h"

namespace nivellum::pngbinding {

// The one I/O pointer registered with libpng; the data callbacks take their
// stream from CurrentStream instead.
extern void* const IoPointer;

inline const TRect NoRect{};

// Spans from the creation of libpng's structures to their release. Reached by
// libpng's error pointer from every callback.
struct PngOperation {
  std::exception_ptr failure;  // an exception caught in one of our callbacks
  char message[256] = {};      // libpng's last error message
  TPngRowCallback callerRowCallback = nullptr;
  bool reading = false;  // libpng's errors then say the file is bad
};

inline PngOperation* OperationOf(png_structp png) {
  return static_cast<PngOperation*>(png_get_error_ptr(png));
}

void PngErrorFn(png_structp png, png_const_charp message);
void PngWarningFn(png_structp png, png_const_charp message);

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

[[noreturn]] void RaiseFailure(PngOperation* op);

// Runs body under the recovery point and raises the operation's failure when
// libpng gave up.
template <typename Body>
void Protected(png_structp png, Body&& body) {
  if (!RunUnderRecoveryPoint(png, body)) RaiseFailure(OperationOf(png));
}

// The way back from a callback into libpng: an exception is kept in the
// operation and turned into png_error once the catch block has ended, so no
// C++ object is alive when libpng longjmps. Not noexcept: in WebAssembly that
// longjmp travels as an exception, and a noexcept frame would stop it with
// std::terminate.
template <typename Body>
void ShieldLibpng(png_structp png, Body&& body) {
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

// libpng's allocator for reads, refusing blocks beyond what any valid file
// needs (see PngBinding.cpp).
png_voidp LimitedMalloc(png_structp png, png_alloc_size_t size);
void LimitedFree(png_structp png, png_voidp block);

// The caller's FReadRowCallback / FWriteRowCallback, behind a shield.
void CallerRowCallback(png_structp png, png_uint_32 row, int pass);

// One read or write, from its first step to its last exit: refuses a nested operation in the same
// thread and a second operation on the same image, marks the image busy and keeps it alive (a
// handler may Release it) until the operation ends. Declared first in the
// operation, so that it is the last thing destroyed.
class OperationScope {
 public:
  explicit OperationScope(TPngImage& image);
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;

 private:
  TPngImage& FImage;
};

// One change of the image (AssignFromBitmap, AllocateRows, TakePixelData):
// claims the image in one step, so that a read, write or change of it running
// in this thread (from a handler) or in another is never raced but refused,
// with EInvalidGraphicOperation "Cannot change a PNG image while it is read
// or written".
class ChangeScope {
 public:
  explicit ChangeScope(TPngImage& image);
  ~ChangeScope();
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;

 private:
  TPngImage& FImage;
};

// One rendering of the image (CopyToBitmap, and through it DrawOnCanvas and
// TPngGraphic::Draw), which only reads it. Inside a read or write of the same
// image in this thread (its progress handler, row callback or stream) it
// claims nothing and sees the rows as they stand: the operation holds the
// image, so no change can free or move the rows meanwhile, and a read empties
// the old rows before it changes the header, so a draw sees rows that match
// the header or none. Anywhere else it claims the image like a change, and a
// read, write, change or rendering of it in another thread is refused with
// EInvalidGraphicOperation "Cannot draw a PNG image while it is read, written
// or changed".
class RenderScope {
 public:
  explicit RenderScope(TPngImage& image);
  ~RenderScope();
  RenderScope(const RenderScope&) = delete;
  RenderScope& operator=(const RenderScope&) = delete;

 private:
  TPngImage* FClaimed = nullptr;
};

// A text chunk as a read found it: key, text, chunk type (libpng's
// compression value) and an iTXt's language tag and translated keyword.
struct ReadText {
  std::string key, text;
  int compression = -1;
  std::string language, translatedKey;
};

// PNG's colour types: samples per pixel, 0 for an unknown type.
int ChannelsOfColorType(int colorType);
// ASCII letters compared without regard to case, to the end of both strings.
bool SameTextAscii(const char* a, const char* b);

}  // namespace nivellum::pngbinding

namespace nivellum {

// What a read leaves behind for a later save of the same picture: the layout
// of the rows it made, and its texts and time. The writer follows the read's
// layout only while the image still matches it.
struct TPngImage::ReadSnapshot {
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t colorType = 0;
  int32_t bitDepth = 0;
  int32_t channels = 0;
  int32_t rowBytes = 0;
  const uint8_t* pixelData = nullptr;
  uint8_t* const* rowPointers = nullptr;
  // The text chunks before the image data as libpng gave them: key, text,
  // chunk type (libpng's compression value) and an iTXt's language tag and
  // translated keyword.
  std::vector<pngbinding::ReadText> texts;
  // FTextList as the read left it; a caller that edits the list is heard.
  std::vector<std::string> textLines;
  // The member texts as the read left them; a changed one replaces the read's
  // texts of its keyword.
  std::string author, description, software, title;
  bool timeFromRead = false;
};

}  // namespace nivellum
