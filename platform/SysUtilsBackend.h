#pragma once

// Private to the platform: what each system's SysUtils part provides beside
// the functions declared in SysUtils.h.

#include <cstdint>

namespace nivellum {

// Whether a character separates folders in a path on this system.
bool IsPathDelimiter(char c);

// Milliseconds from the system's monotonic clock, wrapping at 2^32.
uint32_t SystemTickCount();

}  // namespace nivellum
