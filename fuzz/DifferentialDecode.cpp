// Compiled twice: with NIVELLUM_DIFF_SIDE=Private against the library's own
// libpng headers (its functions carry the nivellum_ prefix, and the tests'
// libpng helpers are renamed with -Dpngtest=pngtest_private), and with
// NIVELLUM_DIFF_SIDE=Debian against Debian's.

#include "fuzz/DifferentialDecode.h"

#include "tests/png/PngTestSupport.h"

#define DIFF_GLUE2(a, b) a##b
#define DIFF_GLUE(a, b) DIFF_GLUE2(a, b)
#define DIFF_NAME(name) DIFF_GLUE(NIVELLUM_DIFF_SIDE, name)

namespace fuzzdiff {
namespace {
Decoded From(const pngtest::Decoded& d) {
  Decoded r;
  r.ok = d.ok;
  r.error = d.error;
  r.width = d.width;
  r.height = d.height;
  r.bitDepth = d.bitDepth;
  r.colorType = d.colorType;
  r.pixels = d.pixels;
  r.texts = d.texts;
  return r;
}
}  // namespace

Decoded DIFF_NAME(Plain)(const std::vector<uint8_t>& file) {
  return From(pngtest::PlainDecode(file));
}
Decoded DIFF_NAME(Viewer)(const std::vector<uint8_t>& file) {
  return From(pngtest::ViewerDecode(file));
}
}  // namespace fuzzdiff
