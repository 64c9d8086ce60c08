#include "platform/Classes.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"

namespace nivellum {

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError();
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError();
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  constexpr int64_t kChunk = 64 * 1024;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(count, 1), kChunk)));
  const int64_t total = count;
  while (count > 0) {
    const int64_t n = std::min(count, kChunk);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return total;
}

// ---------------------------------------------------------------------------
// TFileStream

namespace {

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
  if (creating) throw EFCreateError(message);
  throw EFOpenError(message);
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode) : FFileName(fileName) {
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
  if (fd == -1) ThrowFileError(creating, fileName, errno);

  auto fail = [&](int error) {
    ::close(fd);
    ThrowFileError(creating, fileName, error);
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

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t n = ::read(FHandle, out + done, want);
    if (n == -1 && errno == EINTR) continue;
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
    if (n <= 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == TSeekOrigin::soCurrent) whence = SEEK_CUR;
  if (origin == TSeekOrigin::soEnd) whence = SEEK_END;
  return ::lseek(FHandle, static_cast<off_t>(offset), whence);
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EStreamError(SysErrorMessage(EINVAL));
  int result;
  do {
    result = ::ftruncate(FHandle, static_cast<off_t>(newSize));
  } while (result == -1 && errno == EINTR);
  if (result == -1) throw EStreamError(SysErrorMessage(errno));
  if (GetPosition() > newSize) Seek(newSize, TSeekOrigin::soBeginning);
}

// ---------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = GetSize();
  if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  if (count > std::numeric_limits<int64_t>::max() - FPosition) throw EOutOfMemory();
  const int64_t end = FPosition + count;
  if (end > GetSize()) SetSize(end);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      FPosition = offset;
      break;
    case TSeekOrigin::soCurrent:
      FPosition += offset;
      break;
    case TSeekOrigin::soEnd:
      FPosition = GetSize() + offset;
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  if (static_cast<uint64_t>(newSize) > FData.max_size()) throw EOutOfMemory();
  try {
    FData.resize(static_cast<size_t>(newSize));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    throw EOutOfMemory();
  }
  if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t count = stream.GetSize();
  if (count < 0 || static_cast<uint64_t>(count) > FData.max_size()) throw EOutOfMemory();
  // Read into a fresh block so that a failed read leaves the old content.
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  stream.ReadBuffer(data.data(), count);
  FData = std::move(data);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& stream) {
  stream.WriteBuffer(FData.data(), GetSize());
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream);
}

// ---------------------------------------------------------------------------
// TStringList

int TStringList::Add(const std::string& s) {
  FStrings.push_back(s);
  return Count() - 1;
}

std::string TStringList::Text() const {
  std::string text;
  for (const std::string& line : FStrings) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace nivellum
