#include <windows.h>

#include "platform/FileIdentity.h"
#include "platform/SysUtils.h"
#include "platform/Win32Text.h"

namespace nivellum {

namespace {

// Volume and file index of an existing file or folder, following links.
bool IdentityOfExisting(const std::string& path, uint64_t& volume, uint64_t& index) {
  const HANDLE handle = CreateFileW(win32::Widen(path).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(handle, &info) != 0;
  CloseHandle(handle);
  volume = info.dwVolumeSerialNumber;
  index = (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return known;
}

// NTFS and FAT compare names by their upper case, character by character,
// without regard to language: the invariant upper case mapping.
std::string FoldedName(const std::string& name) {
  std::wstring wide = win32::Widen(name);
  if (wide.empty()) return name;
  std::wstring upper(wide.size(), L'\0');
  const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.c_str(),
                                   static_cast<int>(wide.size()), upper.data(),
                                   static_cast<int>(upper.size()), nullptr, nullptr, 0);
  if (length <= 0) return name;
  upper.resize(static_cast<size_t>(length));
  return win32::Narrow(upper);
}

}  // namespace

TFileIdentity FileIdentityOf(const std::string& path) {
  TFileIdentity identity;
  if (IdentityOfExisting(path, identity.Device, identity.File)) return identity;
  const auto slash = path.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == std::string::npos && path.size() >= 2 && path[1] == ':') {
    folder = path.substr(0, 2);  // "C:name": drive C's current folder
    name = path.substr(2);
  }
  if (!name.empty() && IdentityOfExisting(folder, identity.Device, identity.File)) {
    identity.Name = FoldedName(name);
    return identity;
  }
  return {0, 0, FoldedName(ExpandFileName(path))};
}

}  // namespace nivellum
