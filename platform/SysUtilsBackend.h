#pragma once

// Private to the platform: what each system's SysUtils part provides beside
// the functions declared in SysUtils.h.

#include <cstddef>
#include <cstdint>
#include <string>

namespace nivellum {

// Whether a character separates folders in a path on this system.
bool IsPathDelimiter(char c);

// The length of the drive a path starts with ("C:" on Windows, where "C:name"
// is relative to drive C's current folder); 0 when it has none.
size_t DriveLength(const std::string& path);

// Milliseconds from the system's monotonic clock, wrapping at 2^32.
uint32_t SystemTickCount();

}  // namespace nivellum
