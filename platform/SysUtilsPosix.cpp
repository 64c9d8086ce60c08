// The parts of SysUtils that ask the system, on POSIX.

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/SysUtils.h"
#include "platform/SysUtilsBackend.h"

namespace nivellum {

std::string ExpandFileName(const std::string& fileName) {
  if (fileName.empty()) return fileName;
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(fileName, error);
  if (error) path = fileName;
  return path.lexically_normal().string();
}

namespace {

// strerror_r comes in two forms: glibc's returns the text (the buffer or a
// static one), the standard one (musl's, in the web build) returns a status
// and fills the buffer. Overloads take whichever this C library has.
[[maybe_unused]] std::string ErrorText(const char* text, const char*, int) {
  return text;
}

[[maybe_unused]] std::string ErrorText(int status, const char* buffer, int errorNumber) {
  if (status != 0) return "Unknown error " + std::to_string(errorNumber);
  return buffer;
}

}  // namespace

std::string SysErrorMessage(int errorNumber) {
  char buffer[256] = {};
  std::string text =
      ErrorText(::strerror_r(errorNumber, buffer, sizeof buffer), buffer, errorNumber);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

TDateTime Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  const TDateTime date =
      EncodeDate(static_cast<uint16_t>(local.tm_year + 1900),
                 static_cast<uint16_t>(local.tm_mon + 1), static_cast<uint16_t>(local.tm_mday));
  // A leap second shows as second 59.
  const TDateTime time =
      EncodeTime(static_cast<uint16_t>(local.tm_hour), static_cast<uint16_t>(local.tm_min),
                 static_cast<uint16_t>(std::min(local.tm_sec, 59)),
                 static_cast<uint16_t>(now.tv_nsec / 1000000));
  return date + time;
}

bool IsPathDelimiter(char c) {
  return c == '/';
}

size_t DriveLength(const std::string&) {
  return 0;
}

uint32_t SystemTickCount() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps at 2^32 like the system counter
}

}  // namespace nivellum
