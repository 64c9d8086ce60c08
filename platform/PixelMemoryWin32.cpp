#include <windows.h>

#include "platform/PixelMemory.h"

namespace nivellum {

// Committed virtual memory comes zeroed; large pages would need a privilege
// that ordinary accounts lack, so the block takes normal pages.
uint8_t* MapZeroedPages(size_t size) {
  return static_cast<uint8_t*>(
      VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
}

void UnmapZeroedPages(uint8_t* data, size_t) {
  VirtualFree(data, 0, MEM_RELEASE);
}

// Large pages need a privilege that ordinary accounts lack; nothing to ask.
void AdviseHugePages(uint8_t*, size_t) {}

}  // namespace nivellum
