// Bitmaps that share pixels, each in its own thread: every thread may read,
// change or drop its own bitmap while the others do the same. Checked by
// value here and for data races by the ThreadSanitizer build.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "platform/Graphics.h"
#include "tests/support/Deadline.h"

using namespace nivellum;

namespace {

constexpr int kSize = 64;

void FillBitmap(TBitmap& bitmap, uint8_t value) {
  for (int y = 0; y < kSize; ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < kSize * 3; ++x) row[x] = value;
  }
}

bool AllEqual(const TBitmap& bitmap, uint8_t value) {
  for (int y = 0; y < kSize; ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < kSize * 3; ++x)
      if (row[x] != value) return false;
  }
  return true;
}

TEST(BitmapThreads, CopiesInManyThreadsEachWriteTheirOwnPixels) {
  TBitmap original;
  original.SetPixelFormat(TPixelFormat::pf24bit);
  original.SetSize(kSize, kSize);
  FillBitmap(original, 7);

  constexpr int kThreads = 4;
  std::vector<TBitmap> copies(kThreads);
  for (TBitmap& copy : copies) copy.Assign(&original);
  std::latch start(kThreads);
  std::vector<int> results(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 50; ++round) {
        const bool sawOriginal = AllEqual(copies[t], round == 0 ? 7 : static_cast<uint8_t>(t + 1));
        FillBitmap(copies[t], static_cast<uint8_t>(t + 1));
        if (sawOriginal && AllEqual(copies[t], static_cast<uint8_t>(t + 1))) ++results[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], 50) << t;
  EXPECT_TRUE(AllEqual(original, 7));
}

TEST(BitmapThreads, TheLastHolderWritesAfterAnotherThreadDroppedItsCopy) {
  TBitmap mine;
  mine.SetPixelFormat(TPixelFormat::pf24bit);
  mine.SetSize(kSize, kSize);
  FillBitmap(mine, 3);

  // The other thread reads its copy and drops it; nothing but the pixels'
  // own count orders that before this thread's writes.
  auto* theirs = new TBitmap;
  theirs->Assign(&mine);
  std::atomic<bool> dropped{false};
  bool theySaw = false;
  std::thread other([&] {
    theySaw = AllEqual(*theirs, 3);
    delete theirs;
    dropped.store(true, std::memory_order_relaxed);
  });
  testsupport::SpinUntil([&dropped] { return dropped.load(std::memory_order_relaxed); },
                         "the other thread to drop its copy");
  FillBitmap(mine, 9);
  other.join();
  EXPECT_TRUE(theySaw);
  EXPECT_TRUE(AllEqual(mine, 9));
}

}  // namespace
