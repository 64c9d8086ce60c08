#include "tests/support/FailingCommit.h"

#include "tests/support/FailingClose.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Set before the flag and left alone while it is up, so the calls may read it
// from any thread.
char armedFolder[PATH_MAX];
size_t armedLength = 0;
std::atomic<int> armedStep{-1};
std::atomic<int> failed{0};
// The flush fails through FailingClose.cpp's fsync(), the one definition a
// test program can have.
std::unique_ptr<testsupport::FailingFsyncs> fsyncs;

bool Armed(testsupport::FailingCommits::Step step) {
  return armedStep.load(std::memory_order_acquire) == static_cast<int>(step);
}

// Whether a full path without links lies directly in the armed folder.
bool InArmedFolder(const char* path, size_t length) {
  return length > armedLength && std::memcmp(path, armedFolder, armedLength) == 0 &&
         path[armedLength] == '/' && std::strchr(path + armedLength + 1, '/') == nullptr;
}

bool FileInArmedFolder(int fd, bool hiddenOnly = false) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, path, sizeof path - 1);
  if (length <= 0) return false;
  path[length] = '\0';
  return InArmedFolder(path, static_cast<size_t>(length)) &&
         (!hiddenOnly || path[armedLength + 1] == '.');
}

// The new name's folder resolved, then the name itself.
bool NameInArmedFolder(const char* name) {
  std::string folder(name);
  const size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
  char resolved[PATH_MAX];
  if (realpath(folder.c_str(), resolved) == nullptr) return false;
  return std::strcmp(resolved, armedFolder) == 0;
}

}  // namespace

extern "C" int flock(int fd, int operation) noexcept {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  if (!Armed(testsupport::FailingCommits::Step::LockTemporary) || !FileInArmedFolder(fd, true))
    return real(fd, operation);
  failed.fetch_add(1);
  errno = EWOULDBLOCK;
  return -1;
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using Rename = int (*)(const char*, const char*);
  static const Rename real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  if (!Armed(testsupport::FailingCommits::Step::Rename) || !NameInArmedFolder(to))
    return real(from, to);
  failed.fetch_add(1);
  errno = EXDEV;
  return -1;
}

namespace testsupport {

FailingCommits::FailingCommits(const std::string& folder, Step step) {
  // As /proc names it: the folder's full path without links.
  char resolved[PATH_MAX];
  const char* name = realpath(folder.c_str(), resolved) != nullptr ? resolved : folder.c_str();
  std::snprintf(armedFolder, sizeof armedFolder, "%s", name);
  armedLength = std::strlen(armedFolder);
  failed.store(0);
  if (step == Step::Fsync) fsyncs = std::make_unique<FailingFsyncs>(armedFolder);
  armedStep.store(static_cast<int>(step), std::memory_order_release);
}

FailingCommits::~FailingCommits() {
  armedStep.store(-1, std::memory_order_release);
  fsyncs.reset();
}

int FailingCommits::Failed() const {
  return fsyncs ? fsyncs->Failed() : failed.load();
}

}  // namespace testsupport
