#pragma once

// Every wait in a test has a limit, scaled by NIVELLUM_TIMEOUT_FACTOR: a state
// that never comes fails the test in seconds and names what it waited for,
// instead of hanging until CTest's own limit kills the whole program.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#ifndef NIVELLUM_TIMEOUT_FACTOR
#define NIVELLUM_TIMEOUT_FACTOR 1
#endif

namespace testsupport {

// Long enough for a loaded machine; a wait in a test is for something that
// takes milliseconds.
inline constexpr std::chrono::seconds kWaitLimit{10};

inline std::chrono::seconds Scaled(std::chrono::seconds limit) {
  return limit * NIVELLUM_TIMEOUT_FACTOR;
}

// Waits on changed under lock until done() holds; false, with a failure that
// names what, once the limit has passed.
template <class Predicate>
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Predicate done,
               const char* what, std::chrono::seconds limit = kWaitLimit) {
  if (changed.wait_for(lock, Scaled(limit), done)) return true;
  ADD_FAILURE() << "gave up after " << Scaled(limit).count() << " s waiting for " << what;
  return false;
}

// The same for a state another thread sets without a condition variable.
template <class Predicate>
bool SpinUntil(Predicate done, const char* what, std::chrono::seconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "gave up after " << Scaled(limit).count() << " s waiting for " << what;
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testsupport
