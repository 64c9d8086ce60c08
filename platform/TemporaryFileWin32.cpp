/*
 * Builds a hidden name in the target's folder, with six pseudo-random characters at its end, and
 * creates an empty file under it. The handle is closed at once, so the writer opens the file again
 * by its path. Commit moves it over the target; without a successful Commit the destructor deletes
 * it.
 */
#include <windows.h>

#include <cstdint>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"
#include "platform/Win32Text.h"

namespace nivellum {

namespace {

// Either separator ends a folder name on Windows.
std::string DirectoryPrefixOf(const std::string& path) {
  const auto slash = path.find_last_of("/\\");
  if (slash != std::string::npos) return path.substr(0, slash + 1);
  // "C:name" is relative to drive C's current folder.
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return {};
}

// What DirectoryPrefixOf leaves, so the two together make up the path again: "C:a.txt" splits into
// "C:" and "a.txt", and the temporary name starts "C:.a.txt.".
std::string BaseName(const std::string& path) {
  return path.substr(DirectoryPrefixOf(path).size());
}

}  // namespace

TTemporaryFile::TTemporaryFile(const std::string& target) : FTarget(target) {
  const std::string prefix = DirectoryPrefixOf(target) + "." + BaseName(target) + ".";
  // CREATE_NEW refuses a name that exists, so a clash just tries the next one.
  uint64_t seed = GetTickCount64() ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                  reinterpret_cast<uintptr_t>(this);
  for (int attempt = 0; attempt < 100; ++attempt) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    // Takes its digits from bit 20 upwards, since the low bits of such a multiply-and-add
    // generator repeat after short periods.
    for (int i = 0; i < 6; ++i) suffix += kDigits[(seed >> (20 + 5 * i)) % 36];
    const std::string name = prefix + suffix;
    HANDLE handle = CreateFileW(win32::Widen(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      CloseHandle(handle);
      FPath = name;
      return;
    }
    const DWORD error = GetLastError();
    // Only a clash of names is worth another try; a missing folder, for one, would fail the same
    // way each time.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      ThrowCreateError(static_cast<int>(error));
    }
  }
  ThrowCreateError(ERROR_FILE_EXISTS);
}

TTemporaryFile::~TTemporaryFile() {
  if (!FCommitted) DeleteFileW(win32::Widen(FPath).c_str());
}

void TTemporaryFile::Commit() {
  if (!MoveFileExW(win32::Widen(FPath).c_str(), win32::Widen(FTarget).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ThrowCreateError(static_cast<int>(GetLastError()));
  }
  FCommitted = true;
}

void TTemporaryFile::ThrowCreateError(int error) const {
  throw EFCreateError(Format(SFCreateError, ExpandFileName(FTarget), SysErrorMessage(error)));
}

}  // namespace nivellum
