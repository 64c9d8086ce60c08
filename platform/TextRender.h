#pragma once

// The platform's text engine, private to the platform: monochrome, so that
// every pixel of a text is either ink or background. On Linux fonts are found
// with fontconfig and drawn with FreeType, hinted (TextRenderFreeType.cpp); on
// Windows GDI draws them without antialiasing (TextRenderGdi.cpp).

#include <functional>
#include <string>

#include "platform/Graphics.h"

namespace nivellum::textrender {

struct TTextMetrics {
  int Ascent = 0;   // pixels from the cell top to the baseline
  int Descent = 0;  // pixels from the baseline to the cell bottom
  int CellHeight() const { return Ascent + Descent; }
};

// The face a font resolves to; raises Exception naming the font when none can
// be loaded. "MS Sans Serif" stands for whatever "MS Shell Dlg 2" resolves to.
std::string ResolvedFontFile(const TFont& font);

TTextMetrics Metrics(const TFont& font);
// The sum of the hinted whole-pixel advances.
int TextWidth(const TFont& font, const std::string& text);
// Calls plot(dx, dy) once for every ink pixel of text; dx counts from the
// text's start, dy from the cell top (the baseline is at dy = Ascent). Ink may
// lie outside the cell; the caller clips.
void RenderText(const TFont& font, const std::string& text,
                const std::function<void(int dx, int dy)>& plot);

}  // namespace nivellum::textrender
