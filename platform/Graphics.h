#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Export.h"

#include "platform/Classes.h"

namespace nivellum {

// 0x00BBGGRR; grey level g is g * 0x010101.
using TColor = uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clWhite = 0xFFFFFF;
constexpr uint8_t GetRValue(TColor c) { return static_cast<uint8_t>(c & 0xFF); }
constexpr uint8_t GetGValue(TColor c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
constexpr uint8_t GetBValue(TColor c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }
constexpr TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

struct TRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

// ---------------------------------------------------------------------------
// Logical palettes, handled through handles as the system's graphics layer
// does. A handle is owned by whoever created it until it is handed to a bitmap
// (TBitmap::SetPalette), which then owns and deletes it.

struct PALETTEENTRY {
  uint8_t peRed = 0, peGreen = 0, peBlue = 0, peFlags = 0;
  bool operator==(const PALETTEENTRY&) const = default;
};

struct TLogPalette {
  uint16_t palVersion = 0x300;
  std::vector<PALETTEENTRY> palPalEntry;  // 1 to 256 entries
};

struct TPaletteObject;
using HPALETTE = TPaletteObject*;

// nullptr when the version is not 0x300 or the entry count is not 1 to 256.
NIVELLUM_API HPALETTE CreatePalette(const TLogPalette& logPalette);
// Copies entries [start, start + count) that exist into entries and returns
// how many it copied; with entries == nullptr returns the palette's size.
// 0 for an empty handle.
NIVELLUM_API uint32_t GetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count,
                           PALETTEENTRY* entries);
NIVELLUM_API bool DeleteObject(HPALETTE palette);
NIVELLUM_API HPALETTE CopyPalette(HPALETTE palette);
// The index of the entry nearest to color (squared RGB distance; the lowest
// index wins a tie). 0 when count is 0.
NIVELLUM_API uint32_t NearestPaletteIndex(const PALETTEENTRY* entries, uint32_t count, TColor color);
// A new handle holding the platform's fixed 256-colour halftone palette.
NIVELLUM_API HPALETTE CreateHalftonePalette();
// Whether palette holds exactly the halftone palette's entries.
NIVELLUM_API bool IsHalftonePalette(HPALETTE palette);

// The screen's logical vertical DPI; 96 until the window layer sets it.
NIVELLUM_API int ScreenPixelsPerInch();
NIVELLUM_API void SetScreenPixelsPerInch(int dpi);

// ---------------------------------------------------------------------------
// Progress notifications of graphics and codecs.

enum TProgressStage : uint8_t { psStarting = 0, psRunning = 1, psEnding = 2 };

using TProgressEvent = std::function<void(TObject* Sender, TProgressStage Stage,
                                          uint8_t PercentDone, bool RedrawNow, const TRect& R,
                                          const std::string& Msg)>;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// ---------------------------------------------------------------------------
// Fonts and brushes of a canvas.

enum TFontStyle : uint8_t { fsBold = 1, fsItalic = 2, fsUnderline = 4, fsStrikeOut = 8 };
using TFontStyles = uint8_t;

class NIVELLUM_API TFont {
 public:
  // The platform default: "MS Sans Serif", 8 points, black, plain.
  TFont();

  std::string Name;
  TFontStyles Style = 0;
  TColor Color = clBlack;
  // The resolution the point size is taken at; the screen's when created.
  int PixelsPerInch;

  // Points; setting stores Height = -(points * PixelsPerInch / 72), rounded to
  // the nearest pixel with halves going up.
  int GetSize() const;
  void SetSize(int points);
  // Pixels; negative: the character height without internal leading (the em
  // height), positive: the cell height.
  int GetHeight() const { return FHeight; }
  void SetHeight(int pixels) { FHeight = pixels; }

 private:
  int FHeight;
};

enum class TBrushStyle { bsSolid, bsClear };

struct TBrush {
  TColor Color = clWhite;
  TBrushStyle Style = TBrushStyle::bsSolid;
};

class TBitmap;
class TGraphic;

// Drawing on a bitmap. Colours land on 8-bit (and 1- and 4-bit) bitmaps as the
// nearest palette entry; no dithering. Every drawing call detaches the
// bitmap's pixels from other bitmaps that share them.
class NIVELLUM_API TCanvas {
 public:
  explicit TCanvas(TBitmap& target) : FTarget(target) {}
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TFont& Font() { return FFont; }
  TBrush& Brush() { return FBrush; }
  // The bitmap this canvas draws on.
  TBitmap& Target() const { return FTarget; }

  // Left and top edges inclusive, right and bottom exclusive; clipped.
  void FillRect(const TRect& rect);
  // Text with its top-left corner at (x, y). With a solid brush the cell from
  // (x, y), TextWidth wide and the font's ascent + descent high, is filled with
  // the brush colour first; glyphs are monochrome, in the font colour.
  void TextOut(int x, int y, const std::string& text);
  int TextWidth(const std::string& text);
  // The font's cell height: ascent + descent.
  int TextHeight(const std::string& text);
  // Draws graphic at (x, y) at its own size.
  void Draw(int x, int y, TGraphic& graphic);

  TColor GetPixel(int x, int y) const;
  void SetPixel(int x, int y, TColor color);

 private:
  TBitmap& FTarget;
  TFont FFont;
  TBrush FBrush;
};

// ---------------------------------------------------------------------------
// Graphics and their classes. A TGraphicClass names a concrete graphic class,
// its parent class and how to make one; it is what the picture-format
// registry stores.

struct NIVELLUM_API TGraphicClass {
  const char* ClassName;
  const TGraphicClass* Parent;           // nullptr for TGraphic itself
  std::unique_ptr<TGraphic> (*Create)();  // nullptr for abstract classes
  bool InheritsFrom(const TGraphicClass& other) const;
};

class NIVELLUM_API TGraphic : public TObject {
 public:
  TGraphic() = default;
  TGraphic(const TGraphic&) = delete;
  TGraphic& operator=(const TGraphic&) = delete;

  static const TGraphicClass& StaticClass();
  virtual const TGraphicClass& ClassType() const = 0;
  const char* ClassName() const { return ClassType().ClassName; }

  // Asks source to assign itself to this graphic; otherwise raises
  // EConvertError "Cannot assign a %s to a %s" (source class or "nil",
  // this class).
  virtual void Assign(const TGraphic* source);
  // Returns false when this graphic cannot be assigned to dest.
  virtual bool AssignTo(TGraphic* dest) const;

  virtual void Draw(TCanvas& canvas, const TRect& rect) = 0;
  virtual bool GetEmpty() const = 0;
  virtual int GetWidth() const = 0;
  virtual int GetHeight() const = 0;
  virtual void SetWidth(int value) = 0;
  virtual void SetHeight(int value) = 0;
  // Width first, then height.
  virtual void SetSize(int width, int height);
  virtual HPALETTE GetPalette() const { return nullptr; }
  virtual void SetPalette(HPALETTE) {}
  virtual bool GetTransparent() const { return FTransparent; }
  // Raises the change notification when the flag changes.
  virtual void SetTransparent(bool value);
  bool GetModified() const { return FModified; }
  // Setting true raises the change notification.
  void SetModified(bool value);

  // Open read, deny write / write through a new file beside the target (see
  // SaveStreamToFile), then the stream operations.
  virtual void LoadFromFile(const std::string& fileName);
  virtual void SaveToFile(const std::string& fileName);
  virtual void LoadFromStream(TStream& stream) = 0;
  virtual void SaveToStream(TStream& stream) = 0;
  // The platform has no clipboard; these raise EInvalidGraphicOperation.
  virtual void LoadFromClipboardFormat(uint16_t format, uintptr_t data, HPALETTE palette);
  virtual void SaveToClipboardFormat(uint16_t& format, uintptr_t& data, HPALETTE& palette);

  TNotifyEvent OnChange;

 protected:
  // Marks the graphic modified and raises OnChange.
  virtual void Changed();

 private:
  bool FModified = false;
  bool FTransparent = false;
};

// ---------------------------------------------------------------------------
// The platform bitmap: a device-independent bitmap.

enum class TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit };

NIVELLUM_API int BitsPerPixel(TPixelFormat format);

struct TBitmapImage;

// Pixel layout: row 0 is the top row; rows are padded to 4 bytes and lie in
// memory bottom row first, as in a BMP file, so take each row from ScanLine
// rather than stepping from another row's address. 1/4/8 bits index the
// palette (most significant bits leftmost); 15 bits are 0RRRRRGGGGGBBBBB and 16
// bits RRRRRGGGGGGBBBBB, little-endian; 24 bits blue, green, red; 32 bits blue,
// green, red, unused.
//
// Sharing: Assign shares the pixels, palette and size with the source. The
// first change through either bitmap gives it a private copy first. Bitmaps
// that share pixels may live in different threads: each may read, change or
// free its own bitmap while the others do the same with theirs.
//   Detach (copy if shared): ScanLine() non-const, Canvas drawing, SetWidth,
//   SetHeight, SetPixelFormat, SetPalette, LoadFromStream.
//   Never detach: every const member, ScanLine() const, GetPalette,
//   SaveToStream.
class NIVELLUM_API TBitmap : public TGraphic {
 public:
  TBitmap();
  ~TBitmap() override;

  static const TGraphicClass& StaticClass();
  const TGraphicClass& ClassType() const override;

  // A TBitmap source (or descendant) is shared; others go to TGraphic.
  void Assign(const TGraphic* source) override;

  void Draw(TCanvas& canvas, const TRect& rect) override;
  bool GetEmpty() const override;
  int GetWidth() const override;
  int GetHeight() const override;
  // Growing keeps the old pixels and fills the new area white (for palette
  // formats the entry nearest to white); shrinking crops. Negative values are
  // taken as 0.
  void SetWidth(int value) override;
  void SetHeight(int value) override;
  void SetSize(int width, int height) override;

  // Never pfDevice: that is stored as pf24bit.
  TPixelFormat GetPixelFormat() const;
  // Converts the pixels. A switch to 8 bits gives the bitmap a new halftone
  // palette (4 bits: 16 colours, 1 bit: black and white) unless it already has
  // a palette of that format; colours map to the nearest entry.
  void SetPixelFormat(TPixelFormat format);

  // The bitmap keeps owning the handle it returns; nullptr when none.
  HPALETTE GetPalette() const override;
  // Takes ownership of palette (nullptr: no palette), releases the old one,
  // sets PaletteModified and raises the change notification. Palette-indexed
  // pixels keep their indices.
  void SetPalette(HPALETTE palette) override;
  bool PaletteModified = false;

  // Row access, row 0 on top. The non-const form detaches.
  uint8_t* ScanLine(int row);
  const uint8_t* ScanLine(int row) const;
  int BytesPerScanline() const;

  // The colour of a pixel whatever the format (palette formats look it up);
  // 0xFFFFFFFF outside the bitmap.
  TColor GetPixelColor(int x, int y) const;
  // The colour of the bottom-left pixel: the colour left out when drawn
  // transparently.
  TColor TransparentColor() const;

  TCanvas& Canvas();

  // Identity of the pixel store, so callers can see whether two bitmaps share.
  const void* ImageId() const;

  // The platform BMP loader: reads from the stream's position (see the rules
  // in Bitmap.cpp). On failure the bitmap keeps its picture.
  void LoadFromStream(TStream& stream) override;
  // The BMP writer. A bitmap without pixels writes nothing.
  void SaveToStream(TStream& stream) override;

 private:
  friend class TCanvas;
  void Detach();
  std::shared_ptr<TBitmapImage> FImage;
  std::unique_ptr<TCanvas> FCanvas;
};

}  // namespace nivellum
