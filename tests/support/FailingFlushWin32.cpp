/*
 * Makes the program's calls to FlushFileBuffers flush for real and then report an error, by
 * swapping one pointer in its import table. The constructor saves the pointer it finds, zeroes the
 * count and only then installs FailingFlush, which calls through the saved one; the destructor
 * writes it back. FlushSlot walks the loaded image's headers to find the entry, and SetSlot makes
 * it writable for the swap. Objects must not overlap, as a second would save FailingFlush itself
 * as the real function.
 */
#include "tests/support/FailingFlushWin32.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

static_assert(testsupport::FailingFlushes::kError == ERROR_IO_DEVICE);

namespace {

using Flush = BOOL(WINAPI*)(HANDLE);

Flush gReal = nullptr;
std::atomic<int> gFailed{0};

BOOL WINAPI FailingFlush(HANDLE file) {
  gReal(file);
  gFailed.fetch_add(1);
  // Set after the real flush, which may change the thread's last error itself.
  SetLastError(testsupport::FailingFlushes::kError);
  return FALSE;
}

// The program's import table entry of kernel32's FlushFileBuffers.
void** FlushSlot() {
  auto* base = reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* module = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       module->Name != 0; ++module) {
    if (_stricmp(reinterpret_cast<const char*>(base + module->Name), "kernel32.dll") != 0) continue;
    // The two arrays run in parallel: the loader has put addresses in the second, so the names are
    // looked up in the first.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + module->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), "FlushFileBuffers") == 0)
        return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  throw std::runtime_error("the program does not import FlushFileBuffers");
}

void SetSlot(void* function) {
  void** slot = FlushSlot();
  DWORD previous = 0;
  VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous);
  *slot = function;
  VirtualProtect(slot, sizeof *slot, previous, &previous);
}

}  // namespace

namespace testsupport {

FailingFlushes::FailingFlushes() {
  gReal = reinterpret_cast<Flush>(*FlushSlot());
  gFailed.store(0);
  SetSlot(reinterpret_cast<void*>(&FailingFlush));
}

FailingFlushes::~FailingFlushes() {
  SetSlot(reinterpret_cast<void*>(gReal));
}

int FailingFlushes::Failed() const {
  return gFailed.load();
}

}  // namespace testsupport
