// The page's way into the library: the program's own card renderer and its
// close-time export, compiled to WebAssembly. The page asks for the card for
// its screen's DPI and receives RGBA rows for a canvas: drawn at that DPI, or,
// where the program's magnification rule asks for it, at DPI / k with each
// card pixel replicated k x k. Save writes the two files of the card as drawn
// into the module's memory file system, from where the page hands them to the
// browser as downloads.

#include <emscripten/emscripten.h>
#include <sys/stat.h>

#include <algorithm>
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
nivellum::TCardMagnification drawn;  // how the card was last drawn and shown
int wantedFactor = 1;                // the rule's factor, shown or not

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

// Draws the card for a screen of screenDpi and returns its pixels as RGBA,
// rows from the top: with magnify, as the magnification rule asks (drawn at
// DPI / k, each pixel k x k), else drawn at the screen's DPI, 1:1. The image
// is 400k x 450k (see nivellum_card_factor); null on failure (see
// nivellum_last_error).
EMSCRIPTEN_KEEPALIVE uint8_t* nivellum_draw_card(double screenDpi, int magnify) {
  try {
    const nivellum::TCardMagnification rule = nivellum::CardMagnificationFor(screenDpi);
    wantedFactor = rule.Factor;
    drawn =
        magnify != 0 ? rule : nivellum::TCardMagnification{1, static_cast<int>(screenDpi + 0.5)};
    if (!card) {
      auto bitmap = std::make_unique<nivellum::TExtBitmap>();
      nivellum::SetUpTestCardBitmap(*bitmap);
      card = std::move(bitmap);
    }
    card->Canvas().Font().PixelsPerInch = drawn.DrawingDpi;
    nivellum::DrawTestCard(*card);
    const size_t k = static_cast<size_t>(drawn.Factor);
    const size_t width = static_cast<size_t>(card->GetWidth());
    const size_t height = static_cast<size_t>(card->GetHeight());
    const size_t stride = width * k * 4;
    rgba.assign(stride * height * k, 255);
    const nivellum::TExtBitmap& pixels = *card;
    for (size_t y = 0; y < height; ++y) {
      // The identity grey palette: an index is its own grey level. Each
      // pixel becomes k of its level, and each row k rows: replication, so
      // every screen pixel holds exactly a level of the card.
      const uint8_t* row = pixels.ScanLine(static_cast<int>(y));
      uint8_t* out = rgba.data() + y * k * stride;
      for (size_t x = 0; x < width; ++x) {
        for (size_t i = 0; i < k; ++i) {
          uint8_t* at = out + (x * k + i) * 4;
          at[0] = at[1] = at[2] = row[x];
        }
      }
      for (size_t i = 1; i < k; ++i) std::copy(out, out + stride, out + i * stride);
    }
    return rgba.data();
  } catch (...) {
    // A card drawn in part is not saved.
    card.reset();
    Fail(std::current_exception());
    return nullptr;
  }
}

// How the card was last drawn: each card pixel is factor x factor screen
// pixels, its labels at dpi; and the factor the rule asks for on that screen,
// which the strict view does not take.
EMSCRIPTEN_KEEPALIVE int nivellum_card_factor() {
  return drawn.Factor;
}
EMSCRIPTEN_KEEPALIVE int nivellum_card_dpi() {
  return drawn.DrawingDpi;
}
EMSCRIPTEN_KEEPALIVE int nivellum_card_wanted_factor() {
  return wantedFactor;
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
