#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "platform/SysUtils.h"

// libpng's structures, named but not exposed: callers never include png.h.
struct png_struct_def;
struct png_info_def;

namespace nivellum {

// libpng's row-status callback shape: structure, row number, pass.
using TPngRowCallback = void (*)(png_struct_def* png, uint32_t row, int pass);

// One PNG image in memory: header values, all pixel rows in one buffer with a
// row table, palette, texts, writer settings, reader results and a progress
// event. Reference counted: AddRef / Release.
//
// One PNG read or write at a time per thread: an operation started from a
// progress handler or row callback is refused. Distinct objects may be read
// and written in distinct threads at once; one object is not for two threads
// at a time.
class TPngImage : public TObject {
 public:
  TPngImage();
  ~TPngImage() override;
  TPngImage(const TPngImage&) = delete;
  TPngImage& operator=(const TPngImage&) = delete;

  // Takes size, pixels, palette and colour type from an 8-bit or 24-bit
  // bitmap; EInvalidGraphicOperation "Unsupported bitmap format" otherwise.
  void AssignFromBitmap(const TBitmap& bitmap);
  // (Re)allocates the pixel buffer and row table for FHeight x FRowBytes.
  // A buffer beyond 2^31 - 1 bytes is refused (EInvalidGraphic "Image too
  // large") before anything is allocated; the old buffers are gone by then.
  void AllocateRows();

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
  // entries, a depth the colour type does not allow, values libpng refuses)
  // is refused with EInvalidGraphicOperation before a byte is written
  // (SaveToFile: before the file is opened). libpng's errors become an
  // Exception with libpng's message; failures of the stream or the progress
  // handler come out unchanged.
  //
  // An image whose rows come from a read is written as the picture that was
  // read: the header follows the rows as the reader decoded them (8-bit
  // samples where the file allowed, expanded channels, alpha inverted), alpha
  // goes back the normal way round, and the read's texts and modification time
  // are kept. Rows set by AssignFromBitmap or AllocateRows are written as the
  // header members describe them.
  void SaveToStream(TStream& stream);
  void SaveToFile(const std::string& fileName);

  // Reader. Failures as for the writer; FPngPtr / FInfoPtr are set only while
  // a read runs. When the stream's size is known, an image whose rows cannot
  // come from the bytes left is refused (EInvalidGraphic) before its buffer
  // is allocated. FFileGamma is the gAMA chunk's value (0.0 without one);
  // sRGB and iCCP chunks are not read.
  //
  // A read or write started while another one runs (from a progress handler
  // or row callback) is refused with EInvalidGraphicOperation before it
  // touches its stream or file.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);

  // Rendering.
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
  int32_t FRefCount = 1;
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
  struct WritePlan;
  WritePlan PlanWrite() const;
  void AddTextChunk(png_struct_def* png, png_info_def* info, const char* key,
                    const std::string& value);
  void AddReadTexts(png_struct_def* png, png_info_def* info);
  void FreeRows();

  // The rows are laid out as the reader decoded them, not as FBitDepth and
  // FColorType describe; AllocateRows clears it.
  bool FRowsAsDecoded = false;
  // FModifiedTime comes from the tIME chunk of the read that made the rows.
  bool FTimeFromRead = false;
};

// PNG as a picture format: a graphic that shares one TPngImage with other
// TPngGraphic objects through its reference count. Registered as "PNG" when
// the library loads, withdrawn when it unloads.
class TPngGraphic : public TGraphic {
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
extern thread_local TStream* CurrentStream;
extern thread_local TPngImage* CurrentImage;
extern thread_local uint32_t LastProgressTick;

// The largest single transfer the data callbacks accept, in bytes.
inline constexpr size_t PngMaxTransfer = 8193;

// The binding's callbacks, in libpng's shapes. libpng calls them during a read
// or write; none of them lets a C++ exception escape into libpng.
void PngReadData(png_struct_def* png, uint8_t* data, size_t length);
void PngWriteData(png_struct_def* png, uint8_t* data, size_t length);
void PngFlushData(png_struct_def* png);
// Raises a throttled psRunning notification of CurrentImage (at least 101 ms
// apart on GetTickCount's clock).
void PngRowStatus(png_struct_def* png, uint32_t row, int pass);

}  // namespace nivellum
