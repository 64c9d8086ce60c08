// TFileStream on Windows: real share modes, names through the wide-character
// API. The handle is kept in an int, which every kernel handle fits
// (HandleToLong / LongToHandle).

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/Win32Text.h"

namespace nivellum {

namespace {

// Sign-extends the stored int, the exact reverse of the HandleToLong in the constructor.
HANDLE ToHandle(int handle) {
  return LongToHandle(handle);
}

[[noreturn]] void ThrowFileError(bool creating, const std::string& fileName, DWORD error) {
  const std::string message =
      Format(creating ? SFCreateError : SFOpenError, ExpandFileName(fileName),
             SysErrorMessage(static_cast<int>(error)));
  if (creating) throw EFCreateError(message, ExpandFileName(fileName), static_cast<int>(error));
  throw EFOpenError(message, ExpandFileName(fileName), static_cast<int>(error));
}

}  // namespace

TFileStream::TFileStream(const std::string& fileName, uint16_t mode, const std::string& shownName)
    : FFileName(fileName), FShownName(shownName.empty() ? fileName : shownName) {
  const bool creating = (mode & fmCreate) == fmCreate;
  DWORD access = GENERIC_READ;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD disposition = OPEN_EXISTING;
  if (creating) {
    // Held against readers and writers; CREATE_ALWAYS empties the file only
    // once the share check has passed, so a file another process holds is
    // refused intact. Removing it stays allowed, as on POSIX: the console's
    // Ctrl-C handler deletes a temporary output while it is being written.
    access = GENERIC_READ | GENERIC_WRITE;
    share = FILE_SHARE_DELETE;
    disposition = CREATE_ALWAYS;
  } else {
    switch (mode & 0x3) {
      case fmOpenWrite:
        access = GENERIC_WRITE;
        break;
      case fmOpenReadWrite:
        access = GENERIC_READ | GENERIC_WRITE;
        break;
      default:
        break;
    }
    switch (mode & 0xF0) {
      case fmShareExclusive:
        share = 0;
        break;
      case fmShareDenyWrite:
        share = FILE_SHARE_READ;
        break;
      default:
        break;
    }
  }
  HANDLE handle = CreateFileW(win32::Widen(fileName).c_str(), access, share, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowFileError(creating, FShownName, GetLastError());
  FHandle = HandleToLong(handle);
}

TFileStream::~TFileStream() {
  // Compares with -1 rather than testing the sign, since -1 is the one value that marks a stream
  // without a handle.
  if (FHandle != -1) CloseHandle(ToHandle(FHandle));
}

void TFileStream::Close() {
  if (FHandle == -1) return;
  const HANDLE handle = ToHandle(FHandle);
  FHandle = -1;
  if (!CloseHandle(handle)) {
    FWriteError = static_cast<int>(GetLastError());
    RaiseWriteError();
  }
}

void TFileStream::RaiseWriteError() {
  // A write that takes nothing without an error is a full disk.
  throw EWriteError(SWriteError, ExpandFileName(FShownName),
                    FWriteError != 0 ? FWriteError : static_cast<int>(ERROR_DISK_FULL));
}

int64_t TFileStream::Read(void* buffer, int64_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const auto want = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
    DWORD n = 0;
    if (!ReadFile(ToHandle(FHandle), out + done, want, &n, nullptr)) {
      FReadError = static_cast<int>(GetLastError());
      break;
    }
    if (n == 0) break;
    done += n;
  }
  return done;
}

int64_t TFileStream::Write(const void* buffer, int64_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const auto want = static_cast<DWORD>(std::min<int64_t>(count - done, 1 << 30));
    DWORD n = 0;
    const BOOL written = WriteFile(ToHandle(FHandle), in + done, want, &n, nullptr);
    if (!written || n == 0) {
      FWriteError = written ? 0 : static_cast<int>(GetLastError());
      break;
    }
    done += n;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  DWORD method = FILE_BEGIN;
  if (origin == TSeekOrigin::soCurrent) method = FILE_CURRENT;
  if (origin == TSeekOrigin::soEnd) method = FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER position;
  // -1 signals failure, as lseek does in the POSIX version, so shared callers can treat both
  // alike.
  if (!SetFilePointerEx(ToHandle(FHandle), distance, &position, method)) return -1;
  return position.QuadPart;
}

void TFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) {
    throw EStreamError(SysErrorMessage(ERROR_INVALID_PARAMETER), ExpandFileName(FShownName),
                       ERROR_INVALID_PARAMETER);
  }
  const int64_t position = GetPosition();
  if (Seek(newSize, TSeekOrigin::soBeginning) != newSize || !SetEndOfFile(ToHandle(FHandle))) {
    const int error = static_cast<int>(GetLastError());
    throw EStreamError(SysErrorMessage(error), ExpandFileName(FShownName), error);
  }
  Seek(std::min(position, newSize), TSeekOrigin::soBeginning);
}

}  // namespace nivellum
