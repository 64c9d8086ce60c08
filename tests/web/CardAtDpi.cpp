// Draws the test card with the program's renderer, its labels set at the DPI
// given, and writes it as a binary PGM (grey levels, rows from the top): what
// the browser tests compare the page's pixels with. Prints the face file the
// labels were drawn with, for the tests to check it is the page's.
//   nivellum-card-at-dpi DPI FILE

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/MainForm.h"
#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "platform/TextRender.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: nivellum-card-at-dpi DPI FILE\n");
    return 2;
  }
  char* end = nullptr;
  const long dpi = std::strtol(argv[1], &end, 10);
  if (*end != '\0' || dpi < 1 || dpi > 2000) {
    std::fprintf(stderr, "nivellum-card-at-dpi: not a DPI: %s\n", argv[1]);
    return 2;
  }
  try {
    nivellum::TExtBitmap card;
    nivellum::SetUpTestCardBitmap(card);
    card.Canvas().Font().PixelsPerInch = static_cast<int>(dpi);
    nivellum::DrawTestCard(card);
    const nivellum::TExtBitmap& pixels = card;
    const int width = pixels.GetWidth();
    const int height = pixels.GetHeight();
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
      std::perror(argv[2]);
      return 1;
    }
    std::fprintf(out, "P5\n%d %d\n255\n", width, height);
    // The identity grey palette: each index is its grey level.
    for (int y = 0; y < height; ++y) {
      std::fwrite(pixels.ScanLine(y), 1, static_cast<size_t>(width), out);
    }
    if (std::fclose(out) != 0) {
      std::perror(argv[2]);
      return 1;
    }
    std::printf("%s\n", nivellum::textrender::ResolvedFontFile(card.Canvas().Font()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nivellum-card-at-dpi: %s\n", e.what());
    return 1;
  }
  return 0;
}
