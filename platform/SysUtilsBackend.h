#pragma once

// Private to the platform: what each system's SysUtils part provides beside
// the functions declared in SysUtils.h.

#include <cstdint>

namespace nivellum {

// Milliseconds from the system's monotonic clock, wrapping at 2^32.
uint32_t SystemTickCount();

}  // namespace nivellum
