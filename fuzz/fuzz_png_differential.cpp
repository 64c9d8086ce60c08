// libFuzzer target: the library's own libpng (its own unfilters, inflate on
// ISA-L through the zlib shim) against Debian's libpng over zlib, both driven
// directly the same way, plainly and through libpng's simplified API. The
// same bytes in must give the same pixels and texts, or both a refusal: any
// difference there stops the run with the input kept as a finding. Where both
// refuse with different messages, the pair is printed once ("message
// differs") and the run goes on; fuzz/run.sh lists them (README, Fuzzing).
// The last input byte is the switch byte of fuzz_png's corpus; it is dropped,
// so that both targets share their inputs. Most mutations go into the zlib
// stream inside IDAT, with the CRCs made right again, so that the damage
// reaches the inflate rather than stopping at libpng's CRC check.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/DifferentialDecode.h"
#include "fuzz/FuzzOutcome.h"
#include "fuzz/PngFuzzLimits.h"

using fuzzdiff::Decoded;

// libFuzzer's own mutator.
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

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

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  PutBe32(out, static_cast<uint32_t>(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  PutBe32(out, static_cast<uint32_t>(
                   crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// The file with its IDAT chunks' data joined, mutated by libFuzzer's own
// mutator and written back as one to three IDAT chunks at random places, the
// other chunks around them as they were; 0 when the file's chunks cannot be
// walked.
size_t MutateImageData(uint8_t* data, size_t size, size_t maxSize, std::minstd_rand& random) {
  if (size < 9) return 0;
  const size_t fileSize = size - 1;
  std::vector<uint8_t> before, stream, after;
  bool seen = false;
  size_t at = 8;
  while (at + 12 <= fileSize) {
    const uint32_t length = fuzzlimits::Be32(data + at);
    if (length > fileSize - at - 12) break;
    const uint8_t* chunk = data + at;
    if (std::memcmp(chunk + 4, "IDAT", 4) == 0) {
      stream.insert(stream.end(), chunk + 8, chunk + 8 + length);
      seen = true;
    } else {
      (seen ? after : before).insert((seen ? after : before).end(), chunk, chunk + 12 + length);
    }
    at += 12 + length;
  }
  if (!seen) return 0;
  after.insert(after.end(), data + at, data + fileSize);
  const size_t used = stream.size();
  stream.resize(used + 64 + used / 4);
  stream.resize(LLVMFuzzerMutate(stream.data(), used, stream.size()));
  std::vector<uint8_t> out(data, data + 8);
  out.insert(out.end(), before.begin(), before.end());
  const unsigned pieces = 1 + random() % 3;
  size_t done = 0;
  for (unsigned piece = 1; piece <= pieces; ++piece) {
    const size_t rest = stream.size() - done;
    const size_t take = piece == pieces || rest == 0 ? rest : random() % (rest + 1);
    PutChunk(out, "IDAT", stream.data() + done, take);
    done += take;
  }
  out.insert(out.end(), after.begin(), after.end());
  out.push_back(data[fileSize]);
  if (out.size() > maxSize) return 0;
  std::memcpy(data, out.data(), out.size());
  return out.size();
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize,
                                          unsigned int seed) {
  std::minstd_rand random(seed);
  if (random() % 4 != 0) {
    const size_t mutated = MutateImageData(data, size, maxSize, random);
    if (mutated != 0) return mutated;
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}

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
