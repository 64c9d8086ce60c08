#pragma once

// The test card's label font (bold, 10 points) as Debian draws it: fontconfig
// gives DejaVu Sans Bold (fonts-dejavu-core) for the dialog font. Its cell
// height and advances, worked out by hand from the font's own tables, so that
// tests check the text engine and the card against the font rather than
// against the engine's own measurements.
//
// Tables of /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf (Debian 12):
//   head unitsPerEm 2048
//   hhea ascender 1901, descender -483 (OS/2 usWinAscent/usWinDescent the same)
//   hmtx advance of space (glyph 3) 713, of each digit 0-9 (glyphs 19-28) 1425
// Em in pixels: 10 points at d DPI = 10 * d / 72, halves up.
// Cell: ascent and descent each taken up to a whole pixel,
//   ceil(1901 * em / 2048) + ceil(483 * em / 2048)
// Advances: rounded to the nearest pixel, 713 * em / 2048 and 1425 * em / 2048.
//
//   DPI  em  ascent         descent       cell  space         digit
//    96  13  12.07 -> 13    3.07 -> 4     17    4.53 -> 5     9.05 -> 9
//   120  17  15.78 -> 16    4.01 -> 5     21    5.92 -> 6    11.83 -> 12
//   144  20  18.56 -> 19    4.72 -> 5     24    6.96 -> 7    13.92 -> 14
//   192  27  25.06 -> 26    6.37 -> 7     33    9.40 -> 9    18.79 -> 19
//   480  67  62.19 -> 63   15.80 -> 16    79   23.33 -> 23   46.62 -> 47
//
// Every label is seven characters: one digit and six spaces ("    7  "), two
// digits and five spaces ("   31  ") or three digits and four ("  224  ").
//   DPI  one digit      two digits     three digits
//    96  6*5+9   = 39   5*5+18  = 43   4*5+27  = 47
//   120  6*6+12  = 48   5*6+24  = 54   4*6+36  = 60
//   144  6*7+14  = 56   5*7+28  = 63   4*7+42  = 70
//   192  6*9+19  = 73   5*9+38  = 83   4*9+57  = 93
//   480  6*23+47 = 185  5*23+94 = 209  4*23+141 = 233

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Graphics.h"
#include "platform/TextRender.h"

namespace nivellum::testfont {

struct LabelMetrics {
  int Dpi;
  int Em;
  int CellHeight;
  int Space;
  int Digit;
  int LabelWidth[4];  // by number of digits, 1 to 3
};

inline constexpr LabelMetrics kDejaVuBold[] = {{96, 13, 17, 5, 9, {0, 39, 43, 47}},
                                               {120, 17, 21, 6, 12, {0, 48, 54, 60}},
                                               {144, 20, 24, 7, 14, {0, 56, 63, 70}},
                                               {192, 27, 33, 9, 19, {0, 73, 83, 93}},
                                               {480, 67, 79, 23, 47, {0, 185, 209, 233}}};

// nullptr for a resolution not in the table.
inline const LabelMetrics* At(int dpi) {
  for (const LabelMetrics& m : kDejaVuBold)
    if (m.Dpi == dpi) return &m;
  return nullptr;
}

// Width of the label of a level (0 to 255), from the table.
inline int LabelWidth(const LabelMetrics& m, int level) {
  return m.LabelWidth[level >= 100 ? 3 : level >= 10 ? 2 : 1];
}

// The face file the label font resolves to on this machine.
inline std::string LabelFace() {
  TFont font;
  font.Style = font.Style | fsBold;
  return textrender::ResolvedFontFile(font);
}

inline bool LabelFaceIsDejaVuBold(const std::string& face) {
  const std::string name = "/DejaVuSans-Bold.ttf";
  return face.size() >= name.size() &&
         face.compare(face.size() - name.size(), name.size(), name) == 0;
}

}  // namespace nivellum::testfont

// In a GoogleTest body: the numbers above hold for DejaVu Sans Bold only.
// CTest pins that face for every unit test (FONTCONFIG_FILE, set in
// tests/CMakeLists.txt), so there another face is a fault. Run by hand on a
// machine whose fontconfig prefers another face, the case is skipped.
#define SKIP_UNLESS_DEJAVU_LABELS()                                                     \
  do {                                                                                  \
    const std::string labelFace = ::nivellum::testfont::LabelFace();                    \
    if (!::nivellum::testfont::LabelFaceIsDejaVuBold(labelFace)) {                      \
      if (std::getenv("FONTCONFIG_FILE") != nullptr)                                    \
        FAIL() << "the pinned label face is " << labelFace << ", not DejaVu Sans Bold"; \
      GTEST_SKIP() << "the label face is " << labelFace << ", not DejaVu Sans Bold";    \
    }                                                                                   \
  } while (false)
