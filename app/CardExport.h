#pragma once

#include <string>

namespace nivellum {

struct TExportedFiles {
  std::string Png;
  std::string Bmp;
};

// Draws the test card and writes it into directory as grey.png and grey.bmp,
// with the window's renderer and its close-time export, so the files match the
// window's byte for byte apart from the PNG's modification time. Needs no
// display: the labels are set at 96 DPI. Returns the full paths written.
// Raises Exception with a one-line message when the directory is missing, is
// not a directory or is not writable, or when a file cannot be written.
TExportedFiles ExportTestCard(const std::string& directory);

}  // namespace nivellum
