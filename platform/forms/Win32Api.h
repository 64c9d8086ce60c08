#pragma once

// The Windows API for the window layer's Win32 files. The platform's own
// colour helpers share names with macros of <windows.h>; the macros go, so
// that both headers can be included in either order.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#undef RGB
#undef GetRValue
#undef GetGValue
#undef GetBValue
