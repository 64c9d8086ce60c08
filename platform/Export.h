#pragma once

// Marks what the shared library exports. The library is compiled with hidden
// symbols, so only declarations marked here are part of its interface; a
// static build (Windows, the web module) exports nothing and the mark is empty.
#if defined(_WIN32) || defined(__EMSCRIPTEN__)
#define NIVELLUM_API
#else
#define NIVELLUM_API __attribute__((visibility("default")))
#endif
