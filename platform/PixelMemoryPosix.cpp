#include <sys/mman.h>
#include <unistd.h>

#include "platform/PixelMemory.h"

namespace nivellum {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t PageRounded(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

// Fresh anonymous memory is zero; starting it on a huge-page boundary lets the
// kernel back it with 2 MiB pages.
uint8_t* MapZeroedPages(size_t size) {
  const size_t length = PageRounded(size);
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t start = (base + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t end = base + length + kHugePage;
  if (start > base) munmap(mapped, start - base);
  if (end > start + length) munmap(reinterpret_cast<void*>(start + length), end - (start + length));
#ifdef MADV_HUGEPAGE
  // Only a hint: without huge pages the block still works.
  madvise(reinterpret_cast<void*>(start), length, MADV_HUGEPAGE);
#endif
  return reinterpret_cast<uint8_t*>(start);
}

void UnmapZeroedPages(uint8_t* data, size_t size) {
  munmap(data, PageRounded(size));
}

void AdviseHugePages(uint8_t* data, size_t size) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const uintptr_t last = (begin + size) & ~uintptr_t{kHugePage - 1};
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace nivellum
