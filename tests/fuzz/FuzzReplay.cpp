// Runs a fuzz target's entry point once on every file of the given folders, as
// libFuzzer does when it replays a corpus, but built with the project's own
// compiler and flags: every input the fuzzing kept, earlier findings among
// them, stays handled. A crash, or a finding of the sanitizer build, fails.
// So does an input that stops before the loader without the target saying
// why: a replay that counts inputs it never ran would prove nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/FuzzOutcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i)
    for (const auto& entry : fs::directory_iterator(argv[i]))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
  if (inputs.empty()) {
    std::fprintf(stderr, "fuzz replay: no inputs\n");
    return 1;
  }
  std::sort(inputs.begin(), inputs.end());
  size_t reached = 0;
  size_t skipped = 0;
  bool unexplained = false;
  for (const fs::path& input : inputs) {
    std::ifstream in(input, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>()};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "fuzz replay: cannot read %s\n", input.c_str());
      return 1;
    }
    // libFuzzer never hands a target a null pointer, even for an empty input.
    const uint8_t none = 0;
    gFuzzOutcome = FuzzOutcome{.replay = true};
    LLVMFuzzerTestOneInput(bytes.empty() ? &none : bytes.data(), bytes.size());
    if (gFuzzOutcome.reached) {
      ++reached;
    } else if (gFuzzOutcome.skipped != nullptr) {
      ++skipped;
      std::printf("fuzz replay: %s skipped: %s\n", input.filename().c_str(), gFuzzOutcome.skipped);
    } else {
      unexplained = true;
      std::fprintf(stderr, "fuzz replay: %s stopped before the loader, with no reason given\n",
                   input.filename().c_str());
    }
  }
  std::printf("fuzz replay: %zu inputs, %zu reached the loader, %zu skipped\n", inputs.size(),
              reached, skipped);
  return unexplained ? 1 : 0;
}
