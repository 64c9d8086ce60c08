// Names are UTF-8 inside the program and wide for the system.

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/ExportDirectory.h"
#include "platform/Exceptions.h"
#include "platform/Win32Text.h"

namespace nivellum {

namespace {

[[noreturn]] void RefuseDirectory(const std::string& directory, int error) {
  throw Exception("cannot export to \"" + directory + "\": " + std::strerror(error));
}

}  // namespace

std::string ExportDirectory(const std::string& directory) {
  if (directory.empty()) RefuseDirectory(directory, ENOENT);
  const std::wstring name = win32::Widen(directory);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    RefuseDirectory(directory, error == ERROR_ACCESS_DENIED ? EACCES : ENOENT);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) RefuseDirectory(directory, ENOTDIR);
  // Whether files can be created there shows when they are: Windows has no
  // cheap question for it.
  const DWORD length = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(name.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) RefuseDirectory(directory, ENOENT);
  full.resize(written);
  if (full.back() != L'\\' && full.back() != L'/') full += L'\\';
  return win32::Narrow(full);
}

}  // namespace nivellum
