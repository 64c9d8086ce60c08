#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"
#include "platform/Win32Text.h"

namespace nivellum {

namespace {

// The path up to its name, separator or drive included, so that a name put
// after it lands in the same folder ("C:name" is in drive C's current one).
std::string DirectoryPrefixOf(const std::string& path) {
  return path.substr(0, path.size() - BaseName(path).size());
}

// The temporary files not yet committed, for the console's control events.
// Creating, committing and removing a file hold the lock, so the cleanup sees
// each file either registered or gone.
// Never destroyed: an interrupt may come while the process ends.
std::mutex& RegistryLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::vector<std::wstring>& Pending() {
  static auto* pending = new std::vector<std::wstring>;
  return *pending;
}

void Unregister(const std::wstring& path) {
  auto& pending = Pending();
  const auto found = std::find(pending.begin(), pending.end(), path);
  if (found != pending.end()) pending.erase(found);
}

// Runs on a thread the system starts for the event.
BOOL WINAPI RemoveAllAndExit(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  RegistryLock().lock();  // held until the end: no move after this
  for (const std::wstring& path : Pending()) DeleteFileW(path.c_str());
  ExitProcess(interrupt ? 130 : 143);
}

// The file a symbolic link leads to, so that the move replaces that file and
// the link stays; any other name as it is.
bool FollowLinks(const std::string& target, std::string& final, DWORD& error) {
  final = target;
  const std::wstring wide = win32::Widen(target);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return true;
  const HANDLE handle =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    // A link to nothing: the name itself is replaced.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  std::vector<wchar_t> path(32768);
  const DWORD length = GetFinalPathNameByHandleW(
      handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  error = GetLastError();
  CloseHandle(handle);
  if (length == 0 || length >= path.size()) return false;
  std::wstring resolved(path.data(), length);
  // The answer comes as "\\?\C:\..." or "\\?\UNC\server\...".
  if (resolved.rfind(L"\\\\?\\UNC\\", 0) == 0)
    resolved = L"\\\\" + resolved.substr(8);
  else if (resolved.rfind(L"\\\\?\\", 0) == 0)
    resolved = resolved.substr(4);
  final = win32::Narrow(resolved);
  return true;
}

// A new empty file of its own under prefix + a random suffix; 0 or the
// system's error. CREATE_NEW refuses a name that exists, so a clash just tries
// the next one.
DWORD CreateUnique(const std::string& prefix, std::string& path, const void* salt) {
  uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                  reinterpret_cast<uintptr_t>(salt);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kDigits[(seed >> (20 + 5 * i)) % 36];
    const std::string name = prefix + suffix;
    const HANDLE handle = CreateFileW(win32::Widen(name).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      path = name;
      return 0;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error;
  }
  return ERROR_FILE_EXISTS;
}

}  // namespace

TTemporaryFile::TTemporaryFile(const std::string& target) : FTarget(target) {
  DWORD error = 0;
  if (!FollowLinks(target, FFinal, error)) ThrowCreateError(static_cast<int>(error));

  // The old file must be one this process could have written in place: a
  // read-only file, a folder or a file another program holds open is refused
  // as creating it would have been, before anything is written.
  TReplaceFacts facts;
  const HANDLE old = CreateFileW(win32::Widen(FFinal).c_str(), GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (old != INVALID_HANDLE_VALUE) {
    facts.Exists = true;
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileInformationByHandle(old, &information))
      facts.Links = static_cast<unsigned>(information.nNumberOfLinks);
    CloseHandle(old);
  } else if (const DWORD openError = GetLastError();
             openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND) {
    ThrowCreateError(static_cast<int>(openError));
  }

  const std::string folder = DirectoryPrefixOf(FFinal);
  std::string prefix = folder + "." + BaseName(FFinal) + ".";
  // A name has at most 255 UTF-16 units; past that a short name in the same
  // folder serves as well.
  constexpr size_t kMaxName = 255;
  if (win32::Widen(BaseName(FFinal)).size() + 8 > kMaxName) prefix = folder + ".nivellum-";

  const std::lock_guard lock(RegistryLock());
  error = CreateUnique(prefix, FPath, this);
  if (error == ERROR_ACCESS_DENIED && facts.Exists) {
    // A folder the user may not write to, holding a file the user may: the
    // new data waits in the temporary folder, and the file is written in place.
    facts.FolderRefuses = true;
    std::vector<wchar_t> scratch(MAX_PATH + 2);
    const DWORD length = GetTempPathW(static_cast<DWORD>(scratch.size()), scratch.data());
    if (length == 0 || length >= scratch.size() ||
        CreateUnique(win32::Narrow(std::wstring(scratch.data(), length)) + "nivellum-", FPath,
                     this) != 0) {
      ThrowCreateError(static_cast<int>(error));
    }
  } else if (error != 0) {
    ThrowCreateError(static_cast<int>(error));
  }
  Pending().push_back(win32::Widen(FPath));
  FMethod = ChooseReplaceMethod(facts);
}

void TTemporaryFile::PrepareForThreads() {}

void TTemporaryFile::RemoveAllOnInterrupt() {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(RemoveAllAndExit, TRUE); });
}

TTemporaryFile::~TTemporaryFile() {
  const std::lock_guard lock(RegistryLock());
  if (!FCommitted) {
    const std::wstring wide = win32::Widen(FPath);
    DeleteFileW(wide.c_str());
    Unregister(wide);
  }
}

void TTemporaryFile::Commit() {
  if (FMethod == TReplaceMethod::InPlace) {
    CommitInPlace();
    return;
  }
  const std::wstring wide = win32::Widen(FPath);
  // The data reaches the disk before the name does. Shared for deletion, so
  // that an interrupt during the flush can still remove the file.
  const HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) ThrowCreateError(static_cast<int>(GetLastError()));
  if (!FlushFileBuffers(handle)) {
    const DWORD error = GetLastError();
    CloseHandle(handle);
    ThrowCreateError(static_cast<int>(error));
  }
  if (!CloseHandle(handle)) ThrowCreateError(static_cast<int>(GetLastError()));
  const std::lock_guard lock(RegistryLock());
  if (!MoveFileExW(wide.c_str(), win32::Widen(FFinal).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ThrowCreateError(static_cast<int>(GetLastError()));
  }
  FCommitted = true;
  Unregister(wide);
}

void TTemporaryFile::CommitInPlace() {
  const std::wstring wide = win32::Widen(FPath);
  const HANDLE in = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) ThrowCreateError(static_cast<int>(GetLastError()));
  LARGE_INTEGER size{};
  const HANDLE out = GetFileSizeEx(in, &size)
                         ? CreateFileW(win32::Widen(FFinal).c_str(), GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                         : INVALID_HANDLE_VALUE;
  if (out == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(in);
    ThrowCreateError(static_cast<int>(error));
  }
  auto fail = [&](DWORD why) {
    CloseHandle(out);
    CloseHandle(in);
    ThrowWriteError(static_cast<int>(why));
  };
  // The room first, so that a full disk refuses before the old content is
  // touched. Only ever growing: a smaller allocation would cut the old file.
  LARGE_INTEGER oldSize{};
  if (GetFileSizeEx(out, &oldSize) && size.QuadPart > oldSize.QuadPart) {
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize = size;
    if (!SetFileInformationByHandle(out, FileAllocationInfo, &allocation, sizeof allocation) &&
        GetLastError() == ERROR_DISK_FULL) {
      fail(ERROR_DISK_FULL);
    }
  }
  std::vector<char> buffer(1 << 20);
  // A control event waits for the copy, which is all that stands between the
  // old content and the new; not for the flush, which a stuck disk may hold up.
  std::unique_lock lock(RegistryLock());
  for (int64_t done = 0; done < size.QuadPart;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      fail(GetLastError());
    if (got == 0) fail(ERROR_HANDLE_EOF);
    DWORD put = 0;
    if (!WriteFile(out, buffer.data(), got, &put, nullptr)) fail(GetLastError());
    if (put != got) fail(ERROR_DISK_FULL);
    done += got;
  }
  if (!SetFilePointerEx(out, size, nullptr, FILE_BEGIN) || !SetEndOfFile(out)) fail(GetLastError());
  lock.unlock();
  if (!FlushFileBuffers(out)) fail(GetLastError());
  CloseHandle(in);
  if (!CloseHandle(out)) ThrowWriteError(static_cast<int>(GetLastError()));
  lock.lock();
  DeleteFileW(wide.c_str());
  FCommitted = true;
  Unregister(wide);
}

void TTemporaryFile::ThrowWriteError(int error) const {
  throw EWriteError(SWriteError, ExpandFileName(FTarget), error);
}

void TTemporaryFile::ThrowCreateError(int error) const {
  throw EFCreateError(Format(SFCreateError, ExpandFileName(FTarget), SysErrorMessage(error)),
                      ExpandFileName(FTarget), error);
}

}  // namespace nivellum
