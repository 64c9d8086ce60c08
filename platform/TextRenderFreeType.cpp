/*
 * Finds a font's file through fontconfig, loads it with FreeType at one pixel size and keeps the
 * one-bit glyphs it has drawn. The public functions take the one Engine, lock its mutex and call
 * Face, which goes through Match to the file and caches the SizedFace; GlyphOf then fills that
 * face's glyph cache on demand. Engine's own methods take no lock, so a caller must hold Mutex
 * while it calls them and while it uses a reference they return. RenderText gathers its pixels
 * under the lock and hands them over after releasing it.
 */
#include <fontconfig/fontconfig.h>
#include <ft2build.h>

#include "platform/TextRender.h"
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/Exceptions.h"

namespace nivellum::textrender {

namespace {

// Beyond this an em would ask for glyph bitmaps of absurd size.
constexpr int kLargestEm = 4096;

// Left may be negative, where ink starts before the pen. A glyph that failed to draw keeps all
// zeros and an empty Ink, so it adds neither width nor pixels.
struct Glyph {
  int Advance = 0;
  int Left = 0;  // from the pen position to the first column
  int Top = 0;   // from the baseline up to the first row
  int Width = 0;
  int Rows = 0;
  std::vector<uint8_t> Ink;  // Width * Rows, 1 for ink
};

struct FaceFile {
  std::string File;
  int Index = 0;
  bool Embolden = false;
};

// One FreeType face set to one size. Each has an FT_Face of its own because FreeType keeps the
// size and the current glyph inside the face. Face is released through Engine's FFaces, not here.
struct SizedFace {
  FT_Face Face = nullptr;
  bool Embolden = false;
  TTextMetrics Metrics;
  int UnderlineTop = 0;  // rows below the baseline
  int UnderlineThickness = 1;
  int StrikeOutTop = 0;  // rows above the baseline
  int StrikeOutThickness = 1;
  std::map<char32_t, Glyph> Glyphs;
};

std::string FamilyFor(const std::string& name) {
  // The platform's default face names the dialog font, as the system's font
  // substitution does.
  if (strcasecmp(name.c_str(), "MS Sans Serif") == 0) return "MS Shell Dlg 2";
  return name;
}

// FreeType counts in 1/64 pixel: 65 units make 2 pixels here and 64 make 1. Rounding up keeps the
// ascent and descent from cutting off a partial row.
int Ceil26_6(FT_Pos value) {
  return static_cast<int>((value + 63) >> 6);
}
int Round26_6(FT_Pos value) {
  return static_cast<int>((value + 32) >> 6);
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for
// itself (Latin-1), so any 8-bit string draws.
std::u32string Decode(const std::string& text) {
  std::u32string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    int length = 0;
    char32_t code = 0;
    // C0 and C1 are left out as they could only begin overlong forms. C3 A9 gives length 2 and
    // code 3, then (3 << 6) | 29 hex, which is E9 hex.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      code = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      code = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      code = c & 0x07;
    }
    bool valid = length > 0 && i + static_cast<size_t>(length) <= n;
    for (int k = 1; valid && k < length; ++k) {
      const unsigned char next = s[i + static_cast<size_t>(k)];
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Refuses overlong forms, surrogates and codes past 10FFFF. E0 80 80 decodes to 0, below 800
    // hex, so its three bytes come out as three characters.
    if (valid && ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
                  (length == 4 && (code < 0x10000 || code > 0x10FFFF)))) {
      valid = false;
    }
    if (valid) {
      out += code;
      i += static_cast<size_t>(length);
    } else {
      out += static_cast<char32_t>(c);
      ++i;
    }
  }
  return out;
}

class Engine {
 public:
  static Engine& Instance() {
    static Engine engine;
    return engine;
  }

  std::mutex Mutex;

  SizedFace& Face(const TFont& font) {
    const FaceFile& file = Match(font);
    const int height = font.GetHeight();
    // Keyed by the resolved file, not the font's name, so names that lead to the same file can
    // share one face and its glyphs.
    const auto key = std::make_tuple(file.File, file.Index, file.Embolden, height);
    if (auto it = FSized.find(key); it != FSized.end()) return *it->second;

    FT_Face face = nullptr;
    if (FT_New_Face(Library(font), file.File.c_str(), file.Index, &face) != 0) {
      throw Exception("Cannot load font \"" + font.Name + "\" from " + file.File);
    }
    auto sized = std::make_unique<SizedFace>();
    sized->Face = face;
    sized->Embolden = file.Embolden;
    FFaces.push_back(face);
    // On failure the face stays in FFaces and is released with the engine.
    SetEm(*sized, font, EmFor(*sized, font, height));
    SizedFace& result = *sized;
    FSized.emplace(key, std::move(sized));
    return result;
  }

  // A failed load or rendering is cached too, as an empty glyph, and not tried again. The map does
  // not move its elements, so the reference outlasts later additions.
  const Glyph& GlyphOf(SizedFace& face, char32_t code) {
    if (auto it = face.Glyphs.find(code); it != face.Glyphs.end()) return it->second;
    Glyph glyph;
    FT_GlyphSlot slot = face.Face->glyph;
    const FT_UInt index = FT_Get_Char_Index(face.Face, code);
    if (FT_Load_Glyph(face.Face, index, FT_LOAD_TARGET_MONO) == 0) {
      // Thickens the outline before it is turned into pixels; FreeType widens the slot's advance
      // with it, so the advance is read afterwards.
      if (face.Embolden && slot->format == FT_GLYPH_FORMAT_OUTLINE) FT_GlyphSlot_Embolden(slot);
      if (FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) == 0) {
        const FT_Bitmap& bitmap = slot->bitmap;
        glyph.Advance = Round26_6(slot->advance.x);
        glyph.Left = slot->bitmap_left;
        glyph.Top = slot->bitmap_top;
        glyph.Width = static_cast<int>(bitmap.width);
        glyph.Rows = static_cast<int>(bitmap.rows);
        glyph.Ink.assign(static_cast<size_t>(glyph.Width) * static_cast<size_t>(glyph.Rows), 0);
        for (int row = 0; row < glyph.Rows; ++row) {
          const unsigned char* line = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
          for (int col = 0; col < glyph.Width; ++col) {
            // Eight pixels share a byte, leftmost in the highest bit: column 10 is in byte 1,
            // shifted right by 7 - 2 = 5.
            if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
              glyph.Ink[static_cast<size_t>(row * glyph.Width + col)] =
                  (line[col >> 3] >> (7 - (col & 7))) & 1;
            } else if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
              glyph.Ink[static_cast<size_t>(row * glyph.Width + col)] = line[col] >= 128;
            }
          }
        }
      }
    }
    return face.Glyphs.emplace(code, std::move(glyph)).first->second;
  }

  const FaceFile& Match(const TFont& font) {
    const bool bold = (font.Style & fsBold) != 0;
    const bool italic = (font.Style & fsItalic) != 0;
    // Underline and strikeout are absent from the key: they do not affect the choice of file, and
    // RenderText draws them itself.
    const auto key = std::make_tuple(font.Name, bold, italic);
    if (auto it = FMatches.find(key); it != FMatches.end()) return it->second;

    const std::string family = FamilyFor(font.Name);
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) throw Exception("Cannot find font \"" + font.Name + "\"");
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    // fontconfig needs both substitutions before a match. It returns the nearest font it has, so
    // an unknown family usually gets another font rather than an exception.
    FcConfigSubstitute(Config(), pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(Config(), pattern, &result);
    FcPatternDestroy(pattern);

    FaceFile file;
    FcChar8* path = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch &&
        path != nullptr) {
      file.File = reinterpret_cast<const char*>(path);
      FcPatternGetInteger(match, FC_INDEX, 0, &file.Index);
      FcBool embolden = FcFalse;
      if (FcPatternGetBool(match, FC_EMBOLDEN, 0, &embolden) == FcResultMatch) {
        file.Embolden = embolden == FcTrue;
      }
    }
    if (match != nullptr) FcPatternDestroy(match);
    if (file.File.empty()) throw Exception("Cannot find font \"" + font.Name + "\"");
    return FMatches.emplace(key, std::move(file)).first->second;
  }

 private:
  Engine() = default;
  // Faces go before the library that owns them; FT_Done_FreeType would otherwise release them
  // first and leave FT_Done_Face with dead pointers.
  ~Engine() {
    FSized.clear();
    for (FT_Face face : FFaces) FT_Done_Face(face);
    if (FLibrary != nullptr) FT_Done_FreeType(FLibrary);
    if (FConfig != nullptr) FcConfigDestroy(FConfig);
  }

  // A configuration of our own rather than the process default, so that the
  // engine releases all it took and leaves the default to other users.
  FcConfig* Config() {
    if (FConfig == nullptr) FConfig = FcInitLoadConfigAndFonts();
    return FConfig;
  }

  FT_Library Library(const TFont& font) {
    if (FLibrary == nullptr && FT_Init_FreeType(&FLibrary) != 0) {
      FLibrary = nullptr;
      throw Exception("Cannot load font \"" + font.Name + "\": FreeType is not available");
    }
    return FLibrary;
  }

  // A negative height is the em itself; a positive one is the cell height the
  // largest fitting em must not exceed; 0 is the default 8 points.
  int EmFor(SizedFace& face, const TFont& font, int height) {
    if (height < 0) {
      if (height < -kLargestEm) throw Exception("Font \"" + font.Name + "\" is too large");
      return -height;
    }
    if (height == 0) {
      // 8 points at 96 pixels per inch are 10.67 pixels: (768 + 36) / 72 gives 11, half of 72
      // being added to round.
      const int ppi = font.PixelsPerInch > 0 ? font.PixelsPerInch : 96;
      return std::max(1, (8 * ppi + 36) / 72);
    }
    if (height > kLargestEm) throw Exception("Font \"" + font.Name + "\" is too large");
    // Steps down from the cell height until ascent plus descent fit. Each step resizes the face,
    // so Face calls SetEm once more with the result. An em of 1 is returned without a test, so the
    // search ends.
    for (int em = height; em > 1; --em) {
      SetEm(face, font, em);
      if (face.Metrics.CellHeight() <= height) return em;
    }
    return 1;
  }

  // Sets the size and recomputes the metrics and line positions from it. Cached glyphs are not
  // cleared, so it must run before the first GlyphOf on this face.
  void SetEm(SizedFace& sized, const TFont& font, int em) {
    FT_Face face = sized.Face;
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(em)) != 0) {
      throw Exception("Cannot size font \"" + font.Name + "\"");
    }
    const FT_Size_Metrics& m = face->size->metrics;
    sized.Metrics.Ascent = Ceil26_6(m.ascender);
    sized.Metrics.Descent = Ceil26_6(-m.descender);
    if (FT_IS_SCALABLE(face)) {
      const FT_Pos position = FT_MulFix(face->underline_position, m.y_scale);
      const FT_Pos thickness = FT_MulFix(face->underline_thickness, m.y_scale);
      sized.UnderlineThickness = std::max(1, Round26_6(thickness));
      // The font gives the middle of the line, negative below the baseline. At -96 units and a
      // thickness of 2, that is 2 - 1 = 1 row down, the least allowed, so the line stays clear of
      // the baseline.
      sized.UnderlineTop = std::max(1, Round26_6(-position) - sized.UnderlineThickness / 2);
      const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
      if (os2 != nullptr && os2->yStrikeoutSize > 0) {
        sized.StrikeOutThickness =
            std::max(1, Round26_6(FT_MulFix(os2->yStrikeoutSize, m.y_scale)));
        sized.StrikeOutTop =
            Round26_6(FT_MulFix(os2->yStrikeoutPosition, m.y_scale)) + sized.StrikeOutThickness / 2;
      } else {
        sized.StrikeOutThickness = sized.UnderlineThickness;
        sized.StrikeOutTop = std::max(1, sized.Metrics.Ascent / 3);
      }
    } else {
      sized.UnderlineTop = 1;
      sized.StrikeOutTop = std::max(1, sized.Metrics.Ascent / 3);
    }
  }

  FT_Library FLibrary = nullptr;
  FcConfig* FConfig = nullptr;
  std::vector<FT_Face> FFaces;
  std::map<std::tuple<std::string, bool, bool>, FaceFile> FMatches;
  std::map<std::tuple<std::string, int, bool, int>, std::unique_ptr<SizedFace>> FSized;
};

}  // namespace

std::string ResolvedFontFile(const TFont& font) {
  Engine& engine = Engine::Instance();
  std::lock_guard lock(engine.Mutex);
  engine.Face(font);  // the file must load as well
  return engine.Match(font).File;
}

TTextMetrics Metrics(const TFont& font) {
  Engine& engine = Engine::Instance();
  std::lock_guard lock(engine.Mutex);
  return engine.Face(font).Metrics;
}

int TextWidth(const TFont& font, const std::string& text) {
  Engine& engine = Engine::Instance();
  std::lock_guard lock(engine.Mutex);
  SizedFace& face = engine.Face(font);
  int width = 0;
  for (char32_t code : Decode(text)) width += engine.GlyphOf(face, code).Advance;
  return width;
}

void RenderText(const TFont& font, const std::string& text,
                const std::function<void(int dx, int dy)>& plot) {
  Engine& engine = Engine::Instance();
  std::unique_lock lock(engine.Mutex);
  SizedFace& face = engine.Face(font);
  // Collect first, then plot without the lock held.
  std::vector<std::pair<int, int>> ink;
  int pen = 0;
  for (char32_t code : Decode(text)) {
    const Glyph& glyph = engine.GlyphOf(face, code);
    for (int row = 0; row < glyph.Rows; ++row) {
      for (int col = 0; col < glyph.Width; ++col) {
        if (glyph.Ink[static_cast<size_t>(row * glyph.Width + col)] != 0) {
          // With an ascent of 12, a glyph whose Top is 9 starts in row 3. Negative offsets stay,
          // as ink may begin left of or above the cell.
          ink.emplace_back(pen + glyph.Left + col, face.Metrics.Ascent - glyph.Top + row);
        }
      }
    }
    pen += glyph.Advance;
  }
  const int baseline = face.Metrics.Ascent;
  auto line = [&](int top, int thickness) {
    for (int row = top; row < top + thickness; ++row) {
      for (int x = 0; x < pen; ++x) ink.emplace_back(x, row);
    }
  };
  if ((font.Style & fsUnderline) != 0) {
    line(baseline + face.UnderlineTop, face.UnderlineThickness);
  }
  if ((font.Style & fsStrikeOut) != 0) {
    line(baseline - face.StrikeOutTop, face.StrikeOutThickness);
  }
  // plot may itself ask for text metrics; the mutex is not recursive, so a lock still held would
  // block it.
  lock.unlock();
  for (const auto& [dx, dy] : ink) plot(dx, dy);
}

}  // namespace nivellum::textrender
