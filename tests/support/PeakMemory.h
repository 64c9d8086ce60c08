#pragma once

// Measures how much a piece of code raises the process's peak resident
// memory, for tests that hostile input costs little.

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

namespace testsupport {

inline constexpr int64_t kMiB = int64_t{1} << 20;

inline int64_t StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

// How far the process's peak resident memory rose while body ran, in bytes;
// -1 where the system cannot reset the peak.
inline int64_t PeakGrowthOf(const std::function<void()>& body) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    if (!reset.flush()) return -1;
  }
  const int64_t before = StatusKiB("VmRSS");
  body();
  const int64_t peak = StatusKiB("VmHWM");
  if (before < 0 || peak < 0) return -1;
  return (peak - before) * 1024;
}

}  // namespace testsupport
