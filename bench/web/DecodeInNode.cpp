// The web build's decode speed: the codec of the WebAssembly module, and the
// same libpng over zlib driven directly, decoding one PNG file in memory,
// run by node with the host's files at hand (-sNODERAWFS). Rounds in random
// order, each side once a round; prints both medians and the median of each
// round's ratio. Built and run by bench/web/decode.sh.
//
//   node nivellum-decode-in-node.js FILE.png [ROUNDS]

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <vector>

#include "bench/LibpngDirect.h"
#include "platform/Classes.h"
#include "png/PngImage.h"

namespace {

int DecodeCodec(nivellum::TMemoryStream& stream) {
  stream.SetPosition(0);
  nivellum::TPngImage image;
  image.LoadFromStream(stream);
  return image.FPixelData[0];
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: nivellum-decode-in-node FILE.png [ROUNDS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
  if (file.empty()) {
    std::fprintf(stderr, "%s: not readable\n", argv[1]);
    return 1;
  }
  const int rounds = argc == 3 ? std::atoi(argv[2]) : 7;
  nivellum::TMemoryStream stream;
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  std::vector<double> codec, direct, ratios;
  std::mt19937 random(30);
  // One of each first, so that neither side meets a cold heap in the rounds.
  if (DecodeCodec(stream) < 0 || libpngdirect::DecodeInMemory(file) < 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    double times[2];
    const bool codecFirst = (random() & 1) != 0;
    for (int side = 0; side < 2; ++side) {
      const bool isCodec = (side == 0) == codecFirst;
      const auto start = std::chrono::steady_clock::now();
      const int first = isCodec ? DecodeCodec(stream) : libpngdirect::DecodeInMemory(file);
      const std::chrono::duration<double, std::milli> took =
          std::chrono::steady_clock::now() - start;
      if (first < 0) return 1;
      times[isCodec ? 0 : 1] = took.count();
    }
    codec.push_back(times[0]);
    direct.push_back(times[1]);
    ratios.push_back(times[0] / times[1]);
  }
  std::printf(
      "codec %.1f ms, libpng directly %.1f ms, codec / libpng %.3f (medians of %d rounds)\n",
      Median(codec), Median(direct), Median(ratios), rounds);
  return 0;
}
