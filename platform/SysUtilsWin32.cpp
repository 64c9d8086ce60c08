// The parts of SysUtils that ask the system, on Windows. Error numbers here
// are Windows error codes (GetLastError), as the file streams raise them.

#include <windows.h>

#include <string>

#include "platform/SysUtils.h"
#include "platform/SysUtilsBackend.h"
#include "platform/Win32Text.h"

namespace nivellum {

std::string ExpandFileName(const std::string& fileName) {
  if (fileName.empty()) return fileName;
  const std::wstring wide = win32::Widen(fileName);
  const DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (size == 0) return fileName;
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) return fileName;
  full.resize(length);
  return win32::Narrow(full);
}

std::string SysErrorMessage(int errorNumber) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(errorNumber), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text = win32::Narrow(std::wstring(buffer, length));
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "System error " + std::to_string(errorNumber);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

TDateTime Now() {
  SYSTEMTIME local;
  GetLocalTime(&local);
  // A leap second shows as second 59.
  return EncodeDate(local.wYear, local.wMonth, local.wDay) +
         EncodeTime(local.wHour, local.wMinute, local.wSecond < 60 ? local.wSecond : 59,
                    local.wMilliseconds);
}

bool IsPathDelimiter(char c) {
  return c == '/' || c == '\\';
}

size_t DriveLength(const std::string& path) {
  const bool letter = path.size() >= 2 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' ? 2 : 0;
}

uint32_t SystemTickCount() {
  // The 64-bit counter cut to 32 bits wraps exactly as GetTickCount does.
  return static_cast<uint32_t>(::GetTickCount64());
}

}  // namespace nivellum
