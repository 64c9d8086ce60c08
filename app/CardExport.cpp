#include "app/CardExport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/MainForm.h"
#include "app/TestCard.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"

namespace nivellum {

namespace {

// The resolution the card's labels are set at when there is no screen to ask:
// the platform's default, so the files match a window on a 96 DPI display.
constexpr int kExportPixelsPerInch = 96;

[[noreturn]] void RefuseDirectory(const std::string& directory, int error) {
  throw Exception("cannot export to \"" + directory + "\": " + std::strerror(error));
}

std::string AbsoluteDirectory(const std::string& directory) {
  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(directory.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) RefuseDirectory(directory, errno);
  std::string path = resolved.get();
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace

TExportedFiles ExportTestCard(const std::string& directory) {
  // Checked before anything is drawn, so the message names the directory
  // rather than a file inside it.
  struct stat info {};
  if (directory.empty()) RefuseDirectory(directory, ENOENT);
  if (stat(directory.c_str(), &info) != 0) RefuseDirectory(directory, errno);
  if (!S_ISDIR(info.st_mode)) RefuseDirectory(directory, ENOTDIR);
  if (access(directory.c_str(), W_OK | X_OK) != 0) RefuseDirectory(directory, errno);

  const std::string folder = AbsoluteDirectory(directory);
  const TExportedFiles files{folder + "grey.png", folder + "grey.bmp"};

  TExtBitmap card;
  SetUpTestCardBitmap(card);
  card.Canvas().Font().PixelsPerInch = kExportPixelsPerInch;
  DrawTestCard(card);
  SaveTestCardFiles(card, files.Png, files.Bmp);
  return files;
}

}  // namespace nivellum
