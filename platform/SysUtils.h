#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/Export.h"

namespace nivellum {

// printf-like formatting with the platform's rules: %d, %u, %x, %s and %% with
// flags '-', width and precision. For %d a precision is the least number of
// digits; unlike C's printf, a precision of 0 still prints the digit of 0.
NIVELLUM_API std::string Format(const char* pattern, ...);

// One argument of Format, carrying its type so that a mismatch between the
// pattern and the arguments raises EConvertError instead of misreading memory.
struct TVarRec {
  enum class TKind { Signed32, Signed64, Unsigned32, Unsigned64, Double, String, Pointer };
  TKind Kind;
  int64_t Int = 0;
  uint64_t UInt = 0;
  double Real = 0;
  std::string_view Text;
  const void* Ptr = nullptr;

  template <typename T>
  requires std::is_integral_v<T> TVarRec(T value) {
    if constexpr (std::is_signed_v<T>) {
      Kind = sizeof(T) <= 4 ? TKind::Signed32 : TKind::Signed64;
      Int = value;
    } else {
      Kind = sizeof(T) <= 4 ? TKind::Unsigned32 : TKind::Unsigned64;
      UInt = value;
    }
  }
  template <typename T>
  requires std::is_enum_v<T> TVarRec(T value)
      : TVarRec(static_cast<std::underlying_type_t<T>>(value)) {}
  TVarRec(double value) : Kind(TKind::Double), Real(value) {}
  TVarRec(const char* value) : Kind(TKind::String), Text(value ? value : "") {}
  TVarRec(const std::string& value) : Kind(TKind::String), Text(value) {}
  TVarRec(std::string_view value) : Kind(TKind::String), Text(value) {}
  TVarRec(const void* value) : Kind(TKind::Pointer), Ptr(value) {}
};

// Format over typed arguments. Raises EConvertError "Format '%s' invalid or
// incompatible with argument" for a bad pattern or a mismatched argument.
NIVELLUM_API std::string FormatArgs(const char* pattern, const TVarRec* args, size_t count);

// Typed form, chosen over the C variadic one whenever arguments are given;
// also takes std::string and 64-bit integers.
template <typename... Args>
requires(sizeof...(Args) > 0) std::string Format(const char* pattern, const Args&... args) {
  const TVarRec records[] = {TVarRec(args)...};
  return FormatArgs(pattern, records, sizeof...(Args));
}

NIVELLUM_API std::string IntToStr(int64_t value);

// Removes every character with a code of 32 or less from both ends.
NIVELLUM_API std::string Trim(const std::string& s);

// The name after a path's last folder separator ('/', and '\\' too on
// Windows) and after a drive ("C:" on Windows), or the whole path when it has
// neither.
NIVELLUM_API std::string BaseName(const std::string& path);

// The folder a path names its file in, without the separator: "." for a bare
// name, "/" (on Windows also "C:\") for a name in a root, "C:" for a name
// relative to a drive's current folder.
NIVELLUM_API std::string DirectoryOf(const std::string& path);

// Absolute form of a file name, relative names taken from the current
// directory. The file need not exist.
NIVELLUM_API std::string ExpandFileName(const std::string& fileName);

// The system's text for an error number, with trailing blanks, line breaks
// and full stops removed.
NIVELLUM_API std::string SysErrorMessage(int errorNumber);

// Date and time: days since 30 December 1899, time of day as the fraction.
using TDateTime = double;

// EConvertError "Invalid argument to date encode" / "... time encode".
NIVELLUM_API TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
NIVELLUM_API TDateTime EncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond);
NIVELLUM_API bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& result);
NIVELLUM_API bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond,
                   TDateTime& result);
NIVELLUM_API void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
NIVELLUM_API void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second,
                uint16_t& millisecond);
// The local clock.
NIVELLUM_API TDateTime Now();

// Milliseconds from a monotonic clock, 32 bits, wrapping to 0 after 2^32.
NIVELLUM_API uint32_t GetTickCount();
// Test seam: replaces the clock behind GetTickCount; an empty function
// restores the real one.
NIVELLUM_API void SetTickCountSource(std::function<uint32_t()> source);

}  // namespace nivellum
