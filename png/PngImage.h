#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/Export.h"

#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "platform/SysUtils.h"

// libpng's structures, named but not exposed: callers never include png.h.
struct png_struct_def;
struct png_info_def;

namespace nivellum {

class TPngImage;
namespace pngbinding {
class OperationScope;
class ChangeScope;
class RenderScope;
}  // namespace pngbinding

// libpng's row-status callback shape: structure, row number, pass.
using TPngRowCallback = void (*)(png_struct_def* png, uint32_t row, int pass);

// One PNG image in memory: header values, all pixel rows in one buffer with a
// row table, palette, texts, writer settings, reader results and a progress
// event. Reference counted: AddRef / Release.
//
// One PNG read or write at a time per thread: an operation started from a
// progress handler or row callback is refused. Distinct objects may be read
// and written in distinct threads at once. One object has one operation at a
// time: a read, write, AssignFromBitmap, AllocateRows, TakePixelData,
// CopyToBitmap or DrawOnCanvas claims it in one atomic step before it looks
// at anything, and a second one, from any thread, is refused (below) rather
// than raced. Drawing only reads the image, so a read's or write's own
// progress handler (or row callback, or stream) may draw it: CopyToBitmap,
// DrawOnCanvas and TPngGraphic::Draw then show the rows as they stand, rows
// a read has not decoded yet as zeros. Destroying the image while an
// operation runs aborts the process with a message; holders give their share
// back with Release, which keeps the image alive until the operation ends.
class NIVELLUM_API TPngImage : public TObject {
 public:
  TPngImage();
  ~TPngImage() override;
  TPngImage(const TPngImage&) = delete;
  TPngImage& operator=(const TPngImage&) = delete;

  // Takes size, pixels, palette and colour type from an 8-bit or 24-bit
  // bitmap; EInvalidGraphicOperation "Unsupported bitmap format" otherwise.
  void AssignFromBitmap(const TBitmap& bitmap);
  // (Re)allocates the pixel buffer and row table for FHeight x FRowBytes,
  // every pixel byte zero.
  // A buffer beyond 2^31 - 1 bytes is refused (EInvalidGraphic "Image too
  // large") before anything is allocated; the old buffers are gone by then.
  //
  // Memory refused: EOutOfMemory. A refused row table leaves the new pixel
  // buffer (all zeros) in FPixelData, owned by the image, and FRowPointers
  // empty.
  //
  // Both, called while another operation of the image runs (from its
  // progress handler or row callback, or in another thread), raise
  // EInvalidGraphicOperation "Cannot change a PNG image while it is read or
  // written" and change nothing: the operation is using the rows.
  void AllocateRows();

  // Who frees FPixelData, at every size: it is always a new[] block, freed
  // with delete[]. The image frees its own (AllocateRows, AssignFromBitmap,
  // a read) and one a caller stored in its place; a caller may delete[] the
  // image's buffer and store one of its own from new[], as before. A block
  // of 2 MiB and more is advised to the kernel for huge pages on its
  // 2 MiB-aligned interior. FRowPointers is always a new[] table, freed with
  // delete[].
  //
  // Empties FPixelData and FRowPointers and returns the pixels, which stay
  // valid while the returned pointer (or a copy) lives.
  std::shared_ptr<uint8_t[]> TakePixelData();

  // The count is atomic: holders in different threads may add and release.
  TPngImage* AddRef();
  void Release();

  void SetAuthor(const std::string& value) { FAuthor = value; }
  void SetDescription(const std::string& value) { FDescription = value; }
  void SetSoftware(const std::string& value) { FSoftware = value; }
  void SetTitle(const std::string& value) { FTitle = value; }

  // Every notification of the codec goes through here; raises FOnProgress.
  virtual void Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                        const TRect& R, const std::string& Msg);

  // Writer. An image whose header and rows cannot make a PNG file (no pixels,
  // rows shorter than the header needs, a palette type without palette
  // entries, a depth the colour type does not allow, a row filter set or a
  // compression level libpng refuses, other values libpng refuses) is
  // refused with EInvalidGraphicOperation before a byte is written. The
  // starting notification and the check of what its handler left come
  // before the stream is touched too. libpng's errors become an Exception
  // with libpng's message; failures of the stream or the progress handler
  // come out unchanged.
  //
  // SaveToFile writes a temporary file beside the target (TTemporaryFile)
  // and moves it onto the target only when the whole PNG is written and the
  // file closed without an error, so a refused or failed save (a failed close
  // included) leaves an earlier file byte for byte; errors name the target
  // (EStreamError::FileName(), also for "Stream write error"). "Ended PNG write"
  // comes once the output is complete: after the whole stream, or once the
  // file is closed, flushed and in the target's place; a failed save raises
  // no ending notification.
  //
  // An image whose rows come from a read is written as the picture that was
  // read: the header follows the rows as the reader decoded them (8-bit
  // samples where the file allowed, expanded channels, alpha inverted), alpha
  // goes back the normal way round, and the read's texts (keys as they were,
  // '=' included; keys libpng cannot write, only blanks or control
  // characters, left out) and modification time are kept. A member text that
  // was changed since the read replaces the read's texts of its keyword, and
  // an emptied one removes them. This holds while FWidth, FHeight, FColorType,
  // FBitDepth, FChannels, FRowBytes, FPixelData and the row pointers are as the
  // read left them; once one of them changes, and for rows set by
  // AssignFromBitmap or AllocateRows, the rows are written as the header
  // members describe them, with the four member texts.
  //
  // Both ways: with FTransparent set, a bKGD chunk carries FBackgroundColor
  // (for a palette, the first entry of that colour, when there is one); a
  // palette shorter than the largest index in the rows is written padded with
  // black up to that index, which is how readers show such pixels. The plan is
  // checked again after the starting notification, whose handler may have
  // changed the image.
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& fileName);

  // Reader. Failures as for the writer, but a file that breaks the format
  // ("Is not a valid PNG !", libpng's errors) raises ECorruptImage, naming
  // the file for LoadFromFile, and data that ends early EEndOfStream.
  // FPngPtr / FInfoPtr are set only while a read runs. When the stream's size
  // is known, an image whose rows cannot come from the bytes left is refused
  // (ECorruptImage) before its buffer is allocated. FFileGamma is the gAMA chunk's value (0.0 without one);
  // sRGB and iCCP chunks are not read.
  //
  // A read or write started while another one runs in the same thread (from
  // a progress handler or row callback), or on an image that another
  // operation has claimed in any thread, is refused with
  // EInvalidGraphicOperation "A PNG operation is already in progress" before
  // it touches its stream or file.
  // An image released by its own handler stays alive until the operation
  // ends. A read that fails once its rows were reserved frees them.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);

  // Rendering. While another thread reads, writes, changes or draws the
  // image: EInvalidGraphicOperation "Cannot draw a PNG image while it is
  // read, written or changed", and the bitmap is left alone.
  void CopyToBitmap(TBitmap& bitmap, int32_t X, int32_t Y);
  void DrawOnCanvas(TCanvas& canvas);

  int32_t FBitDepth = 0;
  int32_t FChannels = 0;
  int32_t FColorType = 2;
  uint32_t FHeight = 0;
  uint32_t FWidth = 0;
  int32_t FInterlaceMethod = 0;
  int32_t FCompressionMethod = 0;
  int32_t FFilterMethod = 0;
  int32_t FRowFilters = 56;
  TColor FBackgroundColor = 0;
  bool FTransparent = false;
  int32_t FRowBytes = 0;
  double FFileGamma = 0.0;
  double FScreenGamma = 0.0;
  int32_t FPasses = 0;
  int32_t FCompressionLevel = 3;
  png_struct_def* FPngPtr = nullptr;
  png_info_def* FInfoPtr = nullptr;
  uint8_t* FPixelData = nullptr;
  uint8_t** FRowPointers = nullptr;
  std::atomic<int32_t> FRefCount{1};
  std::string FAuthor;
  std::string FDescription;
  std::string FSoftware;
  std::string FTitle;
  std::unique_ptr<TStringList> FTextList;
  TDateTime FModifiedTime = 0.0;
  TPngRowCallback FReadRowCallback = nullptr;
  TPngRowCallback FWriteRowCallback = nullptr;
  TProgressEvent FOnProgress;
  bool FExpandToRgb = true;
  uint8_t FPalette[256][3] = {};
  int32_t FPaletteCount = 0;

 private:
  friend class pngbinding::OperationScope;
  friend class pngbinding::ChangeScope;
  friend class pngbinding::RenderScope;
  struct WritePlan;
  struct ReadSnapshot;
  WritePlan PlanWrite() const;
  // The write under a claimed image; openStream is called once every refusal
  // has passed, and gives the stream to write. The caller raises the ending
  // notification, once the output is complete.
  void WritePng(const std::function<TStream&()>& openStream);
  bool RowsAsRead() const;
  // A caller's rows start as zeros, as they always have; a read or an
  // assignment writes every byte itself and is spared the clearing.
  enum class RowStart { Zeroed, Overwritten };
  void ReserveRows(RowStart start);
  void FreeRows();
  void ReadPng(TStream& stream);
  void CopyRows(TBitmap& bitmap, int32_t X, int32_t Y);

  // The read's layout, texts and time, taken when the read ends; empty for
  // rows that did not come from a read.
  std::unique_ptr<ReadSnapshot> FReadSnapshot;
  // A read, write or change of this image is running; claimed in one step
  // (exchange) before the operation looks at anything.
  std::atomic<bool> FBusy{false};
};

// PNG as a picture format: a graphic that shares one TPngImage with other
// TPngGraphic objects through its reference count. Registered as "PNG" when
// the library loads, withdrawn when it unloads.
class NIVELLUM_API TPngGraphic : public TGraphic {
 public:
  TPngGraphic();
  ~TPngGraphic() override;

  static const TGraphicClass& StaticClass();
  const TGraphicClass& ClassType() const override;

  void Assign(const TGraphic* source) override;
  void Draw(TCanvas& canvas, const TRect& rect) override;
  bool GetEmpty() const override;
  int GetHeight() const override;
  int GetWidth() const override;
  void SetHeight(int value) override;
  void SetWidth(int value) override;
  void LoadFromFile(const std::string& fileName) override;
  void SaveToFile(const std::string& fileName) override;
  void LoadFromStream(TStream& stream) override;
  void SaveToStream(TStream& stream) override;
  void LoadFromClipboardFormat(uint16_t format, uintptr_t data, HPALETTE palette) override;
  void SaveToClipboardFormat(uint16_t& format, uintptr_t& data, HPALETTE& palette) override;

  TPngImage* FImage = nullptr;
};

// The libpng binding's state, one set per thread: the stream and the image of
// the operation running in this thread and the time of its last progress
// notification. Operations on distinct objects in distinct threads run at once.
extern NIVELLUM_API thread_local TStream* CurrentStream;
extern NIVELLUM_API thread_local TPngImage* CurrentImage;
extern NIVELLUM_API thread_local uint32_t LastProgressTick;

// The largest single transfer the data callbacks accept, in bytes.
inline constexpr size_t PngMaxTransfer = 8193;

// The binding's callbacks, in libpng's shapes. libpng calls them during a read
// or write; none of them lets a C++ exception escape into libpng.
NIVELLUM_API void PngReadData(png_struct_def* png, uint8_t* data, size_t length);
NIVELLUM_API void PngWriteData(png_struct_def* png, uint8_t* data, size_t length);
NIVELLUM_API void PngFlushData(png_struct_def* png);
// Raises a throttled psRunning notification of CurrentImage (at least 101 ms
// apart on GetTickCount's clock).
NIVELLUM_API void PngRowStatus(png_struct_def* png, uint32_t row, int pass);

}  // namespace nivellum
