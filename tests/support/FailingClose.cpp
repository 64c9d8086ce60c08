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

// Set before the flag and left alone while it is up, so close() may read it
// from any thread.
char armedFolder[PATH_MAX];
size_t armedLength = 0;
std::atomic<bool> armed{false};
std::atomic<int> failed{0};

bool InArmedFolder(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return false;
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) <= armedLength) return false;
  return std::memcmp(path, armedFolder, armedLength) == 0 && path[armedLength] == '/';
}

}  // namespace

extern "C" int close(int fd) {
  using Close = int (*)(int);
  static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "close"));
  const bool fail = armed.load(std::memory_order_acquire) && InArmedFolder(fd);
  const int result = real(fd);
  if (!fail || result != 0) return result;
  failed.fetch_add(1);
  errno = EIO;
  return -1;
}

namespace testsupport {

FailingCloses::FailingCloses(const std::string& folder) {
  // As /proc names it: the folder's full path without links.
  char resolved[PATH_MAX];
  const char* name = realpath(folder.c_str(), resolved) != nullptr ? resolved : folder.c_str();
  std::snprintf(armedFolder, sizeof armedFolder, "%s", name);
  armedLength = std::strlen(armedFolder);
  failed.store(0);
  armed.store(true, std::memory_order_release);
}

FailingCloses::~FailingCloses() {
  armed.store(false, std::memory_order_release);
}

int FailingCloses::Failed() const {
  return failed.load();
}

}  // namespace testsupport
