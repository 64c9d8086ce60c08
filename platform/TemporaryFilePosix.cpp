#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"

namespace nivellum {

namespace {

// Six characters of 62 letters and digits, as mkstemp makes; each thread draws
// from its own generator, so no lock is needed and forked children that share
// a state only meet at O_EXCL and draw again.
std::string RandomSuffix() {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    std::seed_seq seed{device(), device(), static_cast<unsigned>(getpid())};
    return std::mt19937_64(seed);
  }());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string suffix(6, '\0');
  for (char& letter : suffix) letter = kLetters[pick(generator)];
  return suffix;
}

// A new file of its own under prefix + a random suffix. The kernel applies the
// umask (or a folder's default ACL) to mode, as for any file a program
// creates: reading the umask would mean setting it, which races with every
// other thread that creates a file meanwhile.
int CreateUnique(const std::string& prefix, mode_t mode, std::string& path) {
  constexpr int kAttempts = 1000;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    path = prefix + RandomSuffix();
    int fd;
    do {
      fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOCTTY | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// The temporary files not yet committed, for the interrupt's cleanup. Creating,
// committing and removing a file hold the lock, so the cleanup sees each file
// either registered or gone, and never removes a file that a rename has just
// made the target.
// Never destroyed: an interrupt may come while the process ends.
std::mutex& RegistryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<std::string>& Pending() {
  static auto* pending = new std::vector<std::string>;
  return *pending;
}

void Unregister(const std::string& path) {
  auto& pending = Pending();
  const auto found = std::find(pending.begin(), pending.end(), path);
  if (found != pending.end()) pending.erase(found);
}

// The file a chain of symbolic links ends at, whether it exists or not, so
// that the rename replaces that file and leaves the links as they are.
bool FollowLinks(const std::string& target, std::string& final, int& error) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit
  std::string path = target;
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      final = path;
      return true;
    }
    std::vector<char> link(static_cast<size_t>(std::max<off_t>(info.st_size, 255)) + 1);
    const ssize_t length = readlink(path.c_str(), link.data(), link.size());
    if (length < 0 || static_cast<size_t>(length) >= link.size()) {
      error = length < 0 ? errno : ENAMETOOLONG;
      return false;
    }
    const std::string to(link.data(), static_cast<size_t>(length));
    path = to[0] == '/' ? to : DirectoryOf(path) + "/" + to;
  }
  error = ELOOP;
  return false;
}

int CloseChecked(int fd) {
  return close(fd) == 0 || errno == EINTR ? 0 : errno;
}

}  // namespace

TTemporaryFile::TTemporaryFile(const std::string& target) : FTarget(target) {
  int error = 0;
  if (!FollowLinks(target, FFinal, error)) ThrowCreateError(error);

  // The old file must be one this process could have written in place: a
  // read-only file, a directory or a file locked by another process is
  // refused as creating it would have been, before anything is written.
  struct stat existing {};
  bool exists = false;
  const int old = open(FFinal.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (old >= 0) {
    error = 0;
    if (fstat(old, &existing) != 0)
      error = errno;
    else if (!S_ISREG(existing.st_mode))
      error = EINVAL;  // a device or a pipe is not replaced by a file
    else if (flock(old, LOCK_EX | LOCK_NB) != 0)
      error = errno;
    close(old);
    if (error != 0) ThrowCreateError(error);
    exists = true;
  } else if (errno != ENOENT) {
    ThrowCreateError(errno);
  }
  // A new target gets what any new file gets; the copy of an existing one is
  // never created wider than the old file's bits, so no one may open it in
  // the moment before it takes them.
  const mode_t createMode = exists ? (existing.st_mode & 0666) : 0666;

  const std::string folder = DirectoryOf(FFinal);
  const std::lock_guard lock(RegistryLock());
  int fd = CreateUnique(folder + "/." + BaseName(FFinal) + ".", createMode, FPath);
  if (fd < 0 && errno == ENAMETOOLONG) {
    // The target's name leaves no room for the suffix: a short name in the
    // same folder serves as well.
    fd = CreateUnique(folder + "/.nivellum-", createMode, FPath);
  }
  TReplaceFacts facts;
  facts.Exists = exists;
  facts.Links = exists ? static_cast<unsigned>(existing.st_nlink) : 1;
  if (fd < 0) {
    // A folder the user may not write to, holding a file the user may: the
    // new data waits in the temporary folder, and the file is written in place.
    const int folderError = errno;
    if (!exists || (folderError != EACCES && folderError != EPERM)) ThrowCreateError(folderError);
    facts.FolderRefuses = true;
    const char* tmpdir = getenv("TMPDIR");
    const std::string scratch = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
    fd = CreateUnique(scratch + "/nivellum-", 0600, FPath);
    if (fd < 0) ThrowCreateError(folderError);
  }
  Pending().push_back(FPath);
  if (exists && !facts.FolderRefuses) {
    // The old file's owner (where allowed) and then its mode, as a change of
    // owner clears the set-id bits.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) {
      // Only root may give a file away; what was kept is looked at below.
    }
    (void)fchmod(fd, existing.st_mode & 07777);
    struct stat made {};
    facts.OwnerKept = fstat(fd, &made) == 0 && made.st_uid == existing.st_uid &&
                      made.st_gid == existing.st_gid &&
                      (made.st_mode & 07777) == (existing.st_mode & 07777);
  }
  FMethod = ChooseReplaceMethod(facts);
  // Data on its way into someone else's file is no one else's business.
  if (FMethod == TReplaceMethod::InPlace) (void)fchmod(fd, 0600);
  close(fd);
}

void TTemporaryFile::PrepareForThreads() {}

void TTemporaryFile::RemoveAllOnInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked here, the signals stay blocked in every thread started later,
    // and only the waiting thread takes them: the cleanup runs as ordinary
    // code, free to lock and to walk the list.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // The caller goes on once the thread runs: a program that ends at once
    // (it cannot open its display) then never ends in the middle of the
    // thread's start, which a sanitizer build reports as a leak.
    static std::latch running(1);
    std::thread([signals] {
      running.count_down();
      int signal = 0;
      while (sigwait(&signals, &signal) != 0) {
      }
      RegistryLock().lock();  // held until the end: no rename after this
      for (const std::string& path : Pending()) unlink(path.c_str());
      _exit(128 + signal);
    }).detach();
    running.wait();
  });
}

TTemporaryFile::~TTemporaryFile() {
  const std::lock_guard lock(RegistryLock());
  if (!FCommitted) {
    unlink(FPath.c_str());
    Unregister(FPath);
  }
}

void TTemporaryFile::Commit() {
  if (FMethod == TReplaceMethod::InPlace) {
    CommitInPlace();
    return;
  }
  // The data reaches the disk before the name does; otherwise a power cut
  // could leave the new name on an empty file.
  const int fd = open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowCreateError(errno);
  if (fsync(fd) != 0) {
    const int error = errno;
    close(fd);
    ThrowCreateError(error);
  }
  if (const int error = CloseChecked(fd); error != 0) ThrowCreateError(error);
  {
    const std::lock_guard lock(RegistryLock());
    if (std::rename(FPath.c_str(), FFinal.c_str()) != 0) ThrowCreateError(errno);
    FCommitted = true;
    Unregister(FPath);
  }
  // And the folder, so that the rename itself survives a power cut. The file
  // is in place by now; a folder that cannot be flushed (some file systems
  // refuse) does not undo that, so its failure is not reported.
  const int folder = open(DirectoryOf(FFinal).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)fsync(folder);
    close(folder);
  }
}

void TTemporaryFile::CommitInPlace() {
  const int in = open(FPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) ThrowCreateError(errno);
  struct stat staged {};
  if (fstat(in, &staged) != 0) {
    const int error = errno;
    close(in);
    ThrowCreateError(error);
  }
  int out;
  do {
    out = open(FFinal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  } while (out < 0 && errno == EINTR);
  int error = out < 0 ? errno : 0;
  if (error == 0 && flock(out, LOCK_EX | LOCK_NB) != 0) error = errno;
  if (error != 0) {
    if (out >= 0) close(out);
    close(in);
    ThrowCreateError(error);
  }
  auto fail = [&](int why) {
    close(out);
    close(in);
    ThrowWriteError(why);
  };
  const off_t size = staged.st_size;
#ifdef __linux__
  // The room first, so that a full disk refuses before the old content is
  // touched; file systems that cannot reserve it (and the browser's, which
  // has no such call) are written all the same.
  if (size > 0 && fallocate(out, FALLOC_FL_KEEP_SIZE, 0, size) != 0 &&
      (errno == ENOSPC || errno == EDQUOT)) {
    fail(errno);
  }
#endif
  std::vector<char> buffer(static_cast<size_t>(std::min<off_t>(std::max<off_t>(size, 1), 1 << 20)));
  // An interrupt waits for the copy, which is all that stands between the old
  // content and the new; not for the flush, which a stuck disk may hold up.
  std::unique_lock lock(RegistryLock());
  for (off_t done = 0; done < size;) {
    const ssize_t got = read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) fail(got < 0 ? errno : EIO);
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = write(out, buffer.data() + put, static_cast<size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(n < 0 ? errno : ENOSPC);
      put += n;
    }
    done += got;
  }
  int result;
  do {
    result = ftruncate(out, size);
  } while (result != 0 && errno == EINTR);
  if (result != 0) fail(errno);
  lock.unlock();
  if (fsync(out) != 0) fail(errno);
  close(in);
  if (const int closeError = CloseChecked(out); closeError != 0) ThrowWriteError(closeError);
  lock.lock();
  unlink(FPath.c_str());
  FCommitted = true;
  Unregister(FPath);
}

void TTemporaryFile::ThrowCreateError(int error) const {
  throw EFCreateError(Format(SFCreateError, ExpandFileName(FTarget), SysErrorMessage(error)),
                      ExpandFileName(FTarget), error);
}

void TTemporaryFile::ThrowWriteError(int error) const {
  throw EWriteError(SWriteError, ExpandFileName(FTarget), error);
}

}  // namespace nivellum
