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

}  // namespace

TTemporaryFile::TTemporaryFile(const std::string& target) : FTarget(target) {
  DWORD error = 0;
  if (!FollowLinks(target, FFinal, error)) ThrowCreateError(static_cast<int>(error));

  // The old file must be one this process could have written in place: a
  // read-only file, a folder or a file another program holds open is refused
  // as creating it would have been, before anything is written.
  const HANDLE old = CreateFileW(win32::Widen(FFinal).c_str(), GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (old != INVALID_HANDLE_VALUE) {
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
  // CREATE_NEW refuses a name that exists, so a clash just tries the next one.
  uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                  reinterpret_cast<uintptr_t>(this);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kDigits[(seed >> (20 + 5 * i)) % 36];
    const std::string name = prefix + suffix;
    const std::wstring wide = win32::Widen(name);
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      FPath = name;
      Pending().push_back(wide);
      return;
    }
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      ThrowCreateError(static_cast<int>(error));
    }
  }
  ThrowCreateError(ERROR_FILE_EXISTS);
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

void TTemporaryFile::ThrowCreateError(int error) const {
  throw EFCreateError(Format(SFCreateError, ExpandFileName(FTarget), SysErrorMessage(error)),
                      ExpandFileName(FTarget), error);
}

}  // namespace nivellum
