// The page's way into the library: the program's own card renderer and its
// close-time export, compiled to WebAssembly. The page asks for the card at
// its screen's DPI and receives RGBA rows for a canvas; Save writes the two
// files into the module's memory file system, from where the page hands them
// to the browser as downloads.

#include <emscripten/emscripten.h>
#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/MainForm.h"
#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"

namespace {

// The card as last drawn; Save writes this one, so the files hold what the
// page shows. Set up once and drawn again at each new DPI, as the program's
// window does on a change of monitor: setting up converts every pixel of the
// blank bitmap to 8 bits, which would be most of each draw's cost.
std::unique_ptr<nivellum::TExtBitmap> card;
std::vector<uint8_t> rgba;
std::string lastError;

void Fail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const nivellum::Exception& e) {
    lastError = e.Message();
  } catch (const std::exception& e) {
    lastError = e.what();
  } catch (...) {
    lastError = "Unknown error";
  }
}

}  // namespace

extern "C" {

// Draws the card with its labels at dpi and returns its 400 x 450 pixels as
// RGBA, rows from the top; null on failure (see nivellum_last_error).
EMSCRIPTEN_KEEPALIVE uint8_t* nivellum_draw_card(int dpi) {
  try {
    if (!card) {
      auto bitmap = std::make_unique<nivellum::TExtBitmap>();
      nivellum::SetUpTestCardBitmap(*bitmap);
      card = std::move(bitmap);
    }
    card->Canvas().Font().PixelsPerInch = dpi;
    nivellum::DrawTestCard(*card);
    const int width = card->GetWidth();
    const int height = card->GetHeight();
    rgba.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 255);
    const nivellum::TExtBitmap& pixels = *card;
    for (int y = 0; y < height; ++y) {
      // The identity grey palette: an index is its own grey level.
      const uint8_t* row = pixels.ScanLine(y);
      uint8_t* out = rgba.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
      for (int x = 0; x < width; ++x) out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = row[x];
    }
    return rgba.data();
  } catch (...) {
    // A card drawn in part is not saved.
    card.reset();
    Fail(std::current_exception());
    return nullptr;
  }
}

// Writes the card last drawn as /grey.png and /grey.bmp with the program's
// export; returns 0, or -1 on failure (see nivellum_last_error).
EMSCRIPTEN_KEEPALIVE int nivellum_save_files() {
  try {
    if (!card) throw nivellum::Exception("No card has been drawn");
    // emscripten's C library starts with a umask of 0777, which would leave
    // the save's temporary file without write permission: take the usual one.
    umask(022);
    nivellum::SaveTestCardFiles(*card, "/grey.png", "/grey.bmp");
    return 0;
  } catch (...) {
    Fail(std::current_exception());
    return -1;
  }
}

EMSCRIPTEN_KEEPALIVE const char* nivellum_last_error() {
  return lastError.c_str();
}

}  // extern "C"
