// An installed copy is known by the uninstaller beside it: the uninstaller
// removes that folder, and in "C:\Program Files" an ordinary user cannot
// write anyway. The unzipped folder has none and keeps the card beside the
// program, as its README says.

#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#include "app/CardFolder.h"
#include "app/ThisProgramWin32.h"
#include "platform/FileIdentity.h"
#include "platform/SysUtils.h"
#include "platform/Win32Text.h"

namespace nivellum {

namespace {

std::wstring ProgramFolder() {
  const std::wstring path = ThisProgramPath();
  const size_t cut = path.find_last_of(L"\\/");
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring CurrentFolder() {
  const DWORD length = GetCurrentDirectoryW(0, nullptr);
  std::wstring path(length, L'\0');
  const DWORD written = GetCurrentDirectoryW(length, path.data());
  path.resize(written < length ? written : 0);
  return path;
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

std::string EnterCardFolder() {
  const std::wstring program = ProgramFolder();
  const std::wstring current = CurrentFolder();
  if (program.empty() || current.empty()) return {};
  // One folder by two names (case, 8.3 names, a junction) is still its own.
  if (FileIdentityOf(win32::Narrow(current)) != FileIdentityOf(win32::Narrow(program))) return {};
  if (!Exists(program + L"\\uninstall.exe")) return {};

  // Not verified here, so that a folder that is missing can be named.
  PWSTR documents = nullptr;
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_Documents, KF_FLAG_DONT_VERIFY, nullptr,
                                             &documents);
  if (FAILED(found) || documents == nullptr) {
    CoTaskMemFree(documents);
    return "Windows does not name your Documents folder: " +
           SysErrorMessage(static_cast<int>(HRESULT_CODE(found)));
  }
  const std::wstring folder = documents;
  CoTaskMemFree(documents);
  if (!SetCurrentDirectoryW(folder.c_str())) {
    const int error = static_cast<int>(GetLastError());
    return "Cannot open your Documents folder \"" + win32::Narrow(folder) +
           "\": " + SysErrorMessage(error);
  }
  return {};
}

}  // namespace nivellum
