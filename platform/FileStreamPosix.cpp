// TFileStream on POSIX: share modes are advisory locks (flock).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace nivellum {

// ---------------------------------------------------------------------------
// TFileStream

namespace {

// Repeats a call that a signal cut short. It takes a plain function pointer with two int
// arguments, which fits flock directly and ftruncate through a small adapter.
int RetryOnInterrupt(int (*call)(int, int), int fd, int arg) {
  int result;
  do {
    result = call(fd, arg);
  } while (result == -1 && errno == EINTR);
  return result;
}

[[noreturn]] void ThrowFileError(bool creating, const std::string& fileName, int error) {
  const std::string message = Format(creating ? SFCreateError : SFOpenError,
                                     ExpandFileName(fileName), SysErrorMessage(error));
  if (creating) throw EFCreateError(message, ExpandFileName(fileName), error);
  throw EFOpenError(message, ExpandFileName(fileName), error);
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, const std::string& shownName)
    : FFileName(fileName), FShownName(shownName.empty() ? fileName : shownName) {
  const bool creating = (mode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  int lock = 0;
  if (creating) {
    // No O_TRUNC: the old content must survive until the lock is ours, so that
    // a file held by another process is refused rather than emptied.
    flags |= O_RDWR | O_CREAT;
    lock = LOCK_EX;
  } else {
    switch (mode & 0x3) {
      case fmOpenWrite:
        flags |= O_WRONLY;
        break;
      case fmOpenReadWrite:
        flags |= O_RDWR;
        break;
      default:
        flags |= O_RDONLY;
        break;
    }
    switch (mode & 0xF0) {
      case fmShareExclusive:
        lock = LOCK_EX;
        break;
      case fmShareDenyWrite:
        lock = LOCK_SH;
        break;
      default:
        break;
    }
  }

  int fd;
  do {
    fd = ::open(fileName.c_str(), flags, 0666);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) ThrowFileError(creating, FShownName, errno);

  auto fail = [&](int error) {
    ::close(fd);
    ThrowFileError(creating, FShownName, error);
  };
  // A directory opens read-only without complaint; refuse it as a file.
  struct stat info {};
  if (::fstat(fd, &info) == -1) fail(errno);
  if (S_ISDIR(info.st_mode)) fail(EISDIR);
  if (lock != 0 && RetryOnInterrupt(::flock, fd, lock | LOCK_NB) == -1) fail(errno);
  if (creating &&
      RetryOnInterrupt([](int handle, int) { return ::ftruncate(handle, 0); }, fd, 0) == -1) {
    fail(errno);
  }
  FHandle = fd;
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) ::close(FHandle);  // closing drops the lock as well
}

void TFileStream::Close() {
  if (FHandle < 0) return;
  const int fd = FHandle;
  FHandle = -1;
  // The descriptor is gone after EINTR as well (Linux), and retrying could
  // close a file another thread has opened since.
  if (::close(fd) != 0 && errno != EINTR) {
    FWriteError = errno;
    RaiseWriteError();
  }
}

void TFileStream::RaiseWriteError() {
  // A write that takes nothing without an error is a full disk.
  throw EWriteError(SWriteError, ExpandFileName(FShownName),
                    FWriteError != 0 ? FWriteError : ENOSPC);
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t n = ::read(FHandle, out + done, want);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1) FReadError = errno;
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t n = ::write(FHandle, in + done, want);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) {
      FWriteError = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  return done;
}

// Returns the new position counted from the start of the file, or -1 when lseek refuses.
int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == TSeekOrigin::soCurrent) whence = SEEK_CUR;
  if (origin == TSeekOrigin::soEnd) whence = SEEK_END;
  return ::lseek(FHandle, static_cast<off_t>(offset), whence);
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(SysErrorMessage(EINVAL), ExpandFileName(FShownName), EINVAL);
  int result;
  do {
    result = ::ftruncate(FHandle, static_cast<off_t>(newSize));
  } while (result == -1 && errno == EINTR);
  if (result == -1) {
    const int error = errno;
    throw EStreamError(SysErrorMessage(error), ExpandFileName(FShownName), error);
  }
  if (GetPosition() > newSize) Seek(newSize, TSeekOrigin::soBeginning);
}

}  // namespace nivellum
