#include "app/CardExport.h"

#include "app/ExportDirectory.h"
#include "app/MainForm.h"
#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"

namespace nivellum {

namespace {

// The resolution the card's labels are set at when there is no screen to ask:
// the platform's default, so the files match a window on a 96 DPI display.
constexpr int kExportPixelsPerInch = 96;

}  // namespace

TExportedFiles ExportTestCard(const std::string& directory) {
  // Checked before anything is drawn, so the message names the directory
  // rather than a file inside it.
  const std::string folder = ExportDirectory(directory);
  const TExportedFiles files{folder + "grey.png", folder + "grey.bmp"};

  TExtBitmap card;
  SetUpTestCardBitmap(card);
  card.Canvas().Font().PixelsPerInch = kExportPixelsPerInch;
  DrawTestCard(card);
  SaveTestCardFiles(card, files.Png, files.Bmp);
  return files;
}

}  // namespace nivellum
