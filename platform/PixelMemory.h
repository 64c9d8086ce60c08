#pragma once

// Private to the platform: large pixel buffers straight from the system, which
// hands out fresh pages already zeroed, so the bitmap need not clear them.

#include <cstddef>
#include <cstdint>

namespace nivellum {

// size bytes, all zero, page-aligned; nullptr when the system refuses.
uint8_t* MapZeroedPages(size_t size);
// Returns a block from MapZeroedPages; size as it was asked for.
void UnmapZeroedPages(uint8_t* data, size_t size);

// Asks the system to back the 2 MiB-aligned interior of a block from any
// allocator with huge pages, which a decode touches far more cheaply than
// fresh 4 KiB pages. Only a hint; nothing where the system has no such hint.
void AdviseHugePages(uint8_t* data, size_t size);

}  // namespace nivellum
