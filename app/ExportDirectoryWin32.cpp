// Names are UTF-8 inside the program and wide for the system.

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/ExportDirectory.h"
#include "platform/Exceptions.h"

namespace nivellum {

namespace {

[[noreturn]] void RefuseDirectory(const std::string& directory, int error) {
  throw Exception("cannot export to \"" + directory + "\": " + std::strerror(error));
}

std::wstring Widen(const std::string& text) {
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                      length);
  return result;
}

std::string Narrow(const std::wstring& text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length,
                      nullptr, nullptr);
  return result;
}

}  // namespace

std::string ExportDirectory(const std::string& directory) {
  if (directory.empty()) RefuseDirectory(directory, ENOENT);
  const std::wstring name = Widen(directory);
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
  return Narrow(full);
}

}  // namespace nivellum
