#pragma once

// A whole file's bytes as a string, and a file made of them, for tests that
// compare what is on disk before and after.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace testsupport {

// Empty when the file cannot be read.
inline std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteAll(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace testsupport
