// libFuzzer target: the library's own libpng (its SSE2 filters, inflate on
// ISA-L through the zlib shim) against Debian's libpng over zlib, both driven
// directly the same way, plainly and through libpng's simplified API. The
// same bytes in must give the same pixels and texts, or both a refusal: any
// difference there stops the run with the input kept as a finding. Where both
// refuse with different messages, the pair is printed once ("message
// differs") and the run goes on; fuzz/run.sh lists them (README, Fuzzing).
// The last input byte is the switch byte of fuzz_png's corpus; it is dropped,
// so that both targets share their inputs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/DifferentialDecode.h"
#include "fuzz/FuzzOutcome.h"
#include "fuzz/PngFuzzLimits.h"

using fuzzdiff::Decoded;

namespace {

void Differ(const char* how, const Decoded& ours, const Decoded& debian) {
  std::fprintf(stderr,
               "differential: %s decode differs: ours %s '%s' %ux%u, %zu bytes, %zu texts; "
               "Debian's %s '%s' %ux%u, %zu bytes, %zu texts\n",
               how, ours.ok ? "reads" : "refuses", ours.error.c_str(), ours.width, ours.height,
               ours.pixels.size(), ours.texts.size(), debian.ok ? "reads" : "refuses",
               debian.error.c_str(), debian.width, debian.height, debian.pixels.size(),
               debian.texts.size());
  std::abort();
}

void Compare(const char* how, const Decoded& ours, const Decoded& debian) {
  if (ours.ok || debian.ok) {
    if (!(ours == debian)) Differ(how, ours, debian);
    return;
  }
  // Both refuse: what either had decoded by then does not count.
  if (ours.error == debian.error) return;
  static std::set<std::pair<std::string, std::string>> seen;
  if (seen.emplace(ours.error, debian.error).second)
    std::fprintf(stderr, "differential: message differs: ours '%s', Debian's '%s'\n",
                 ours.error.c_str(), debian.error.c_str());
}

}  // namespace

FuzzOutcome gFuzzOutcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    gFuzzOutcome.skipped = "empty: no switch byte";
    return 0;
  }
  --size;
  // fuzz_png's limits, for the same reasons; skipped inputs are not added to
  // the corpus.
  if (!gFuzzOutcome.replay) {
    gFuzzOutcome.skipped = fuzzlimits::SkipReason(data, size);
    if (gFuzzOutcome.skipped != nullptr) return -1;
  }
  const std::vector<uint8_t> file(data, data + size);
  gFuzzOutcome.reached = true;
  const Decoded ours = fuzzdiff::PrivatePlain(file);
  const Decoded debian = fuzzdiff::DebianPlain(file);
  Compare("plain", ours, debian);
  const Decoded oursRgba = fuzzdiff::PrivateViewer(file);
  const Decoded debianRgba = fuzzdiff::DebianViewer(file);
  Compare("RGBA", oursRgba, debianRgba);
  return 0;
}
