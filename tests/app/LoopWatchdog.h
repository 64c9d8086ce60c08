#pragma once

// Ends the test process when an event loop in a test runs longer than it
// should: an event that never comes then fails the test in seconds, not when
// CTest's timeout kills it. A thread of its own, so that a loop blocked
// outside Qt's event processing is caught as well.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#ifndef NIVELLUM_TIMEOUT_FACTOR
#define NIVELLUM_TIMEOUT_FACTOR 1
#endif

namespace nivellum::testsupport {

class LoopWatchdog {
 public:
  // what: the event the loop waits for, named in the failure.
  explicit LoopWatchdog(std::string what, std::chrono::seconds limit = std::chrono::seconds(20))
      : FThread([this, what = std::move(what), limit] {
          std::unique_lock lock(FMutex);
          if (FDone.wait_for(lock, limit * NIVELLUM_TIMEOUT_FACTOR, [this] { return FStopped; }))
            return;
          std::fprintf(stderr, "watchdog: the event loop still runs after %lld s: %s\n",
                       static_cast<long long>(limit.count() * NIVELLUM_TIMEOUT_FACTOR),
                       what.c_str());
          std::fflush(stderr);
          std::_Exit(124);
        }) {}

  ~LoopWatchdog() {
    {
      std::lock_guard lock(FMutex);
      FStopped = true;
    }
    FDone.notify_one();
    FThread.join();
  }

  LoopWatchdog(const LoopWatchdog&) = delete;
  LoopWatchdog& operator=(const LoopWatchdog&) = delete;

 private:
  std::mutex FMutex;
  std::condition_variable FDone;
  bool FStopped = false;
  std::thread FThread;
};

}  // namespace nivellum::testsupport
