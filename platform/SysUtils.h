#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace nivellum {

// printf-like formatting with the platform's rules: %d, %u, %x, %s and %% with
// flags '-', width and precision. For %d a precision is the least number of
// digits; unlike C's printf, a precision of 0 still prints the digit of 0.
std::string Format(const char* pattern, ...);

std::string IntToStr(int64_t value);

// Removes every character with a code of 32 or less from both ends.
std::string Trim(const std::string& s);

// Absolute form of a file name, relative names taken from the current
// directory. The file need not exist.
std::string ExpandFileName(const std::string& fileName);

// The system's text for an error number, with trailing blanks, line breaks
// and full stops removed.
std::string SysErrorMessage(int errorNumber);

// Date and time: days since 30 December 1899, time of day as the fraction.
using TDateTime = double;

// EConvertError "Invalid argument to date encode" / "... time encode".
TDateTime EncodeDate(uint16_t year, uint16_t month, uint16_t day);
TDateTime EncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond);
bool TryEncodeDate(uint16_t year, uint16_t month, uint16_t day, TDateTime& result);
bool TryEncodeTime(uint16_t hour, uint16_t minute, uint16_t second, uint16_t millisecond,
                   TDateTime& result);
void DecodeDate(TDateTime value, uint16_t& year, uint16_t& month, uint16_t& day);
void DecodeTime(TDateTime value, uint16_t& hour, uint16_t& minute, uint16_t& second,
                uint16_t& millisecond);
// The local clock.
TDateTime Now();

// Milliseconds from a monotonic clock, 32 bits, wrapping to 0 after 2^32.
uint32_t GetTickCount();
// Test seam: replaces the clock behind GetTickCount; an empty function
// restores the real one.
void SetTickCountSource(std::function<uint32_t()> source);

}  // namespace nivellum
