/*
 * Takes the place of close() and fsync() in the program it is linked into, so that calls on files
 * under a chosen folder fail or hang. Each wrapper looks up the next definition with dlsym() and
 * asks a shared Armed record whether the descriptor's path lies in the folder. The classes at the
 * end arm those records, one per kind of fault, so a second object of a kind overwrites the first
 * one's folder.
 */
#include "tests/support/FailingClose.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set before the flag and left alone while it is up, so close() and fsync()
// may read it from any thread.
struct Armed {
  char folder[PATH_MAX];
  size_t length = 0;
  std::atomic<bool> on{false};
  std::atomic<int> failed{0};

  void Arm(const std::string& where) {
    // As /proc names it: the folder's full path without links.
    char resolved[PATH_MAX];
    const char* name = realpath(where.c_str(), resolved) != nullptr ? resolved : where.c_str();
    std::snprintf(folder, sizeof folder, "%s", name);
    length = std::strlen(folder);
    failed.store(0);
    // Pairs with the acquire in Holds(): a thread that sees the flag also sees folder and length.
    on.store(true, std::memory_order_release);
  }

  bool Holds(int fd, bool writersOnly) const {
    if (!on.load(std::memory_order_acquire)) return false;
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (writersOnly && (flags & O_ACCMODE) == O_RDONLY)) return false;
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t got = readlink(link, path, sizeof path);
    // readlink() adds no terminator, so the length check must precede reading path[length]. With
    // folder /tmp/a, /tmp/a/x matches but /tmp/ab does not.
    if (got <= 0 || static_cast<size_t>(got) <= length) return false;
    return std::memcmp(path, folder, length) == 0 && path[length] == '/';
  }
};

Armed closes;
Armed fsyncs;
Armed stalls;
int stallNotify = -1;

template <typename Call>
Call Real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int close(int fd) {
  static const auto real = Real<int (*)(int)>("close");
  // Asked before the real close, after which /proc no longer names the descriptor.
  const bool fail = closes.Holds(fd, true);
  const int result = real(fd);
  if (!fail || result != 0) return result;
  closes.failed.fetch_add(1);
  errno = EIO;
  return -1;
}

extern "C" int fsync(int fd) {
  static const auto real = Real<int (*)(int)>("fsync");
  // Only the first matching call stalls; later ones see a count above 0.
  if (stalls.Holds(fd, false) && stalls.failed.fetch_add(1) == 0) {
    const char byte = '!';
    if (write(stallNotify, &byte, 1) == 1) {
      for (;;) pause();
    }
  }
  if (!fsyncs.Holds(fd, false)) return real(fd);
  fsyncs.failed.fetch_add(1);
  errno = EIO;
  return -1;
}

namespace testsupport {

FailingCloses::FailingCloses(const std::string& folder) {
  closes.Arm(folder);
}

FailingCloses::~FailingCloses() {
  closes.on.store(false, std::memory_order_release);
}

int FailingCloses::Failed() const {
  return closes.failed.load();
}

FailingFsyncs::FailingFsyncs(const std::string& folder) {
  fsyncs.Arm(folder);
}

FailingFsyncs::~FailingFsyncs() {
  fsyncs.on.store(false, std::memory_order_release);
}

int FailingFsyncs::Failed() const {
  return fsyncs.failed.load();
}

StallingFsyncs::StallingFsyncs(const std::string& folder, int notify) {
  // Set before arming, whose release store publishes it to fsync().
  stallNotify = notify;
  stalls.Arm(folder);
}

}  // namespace testsupport
