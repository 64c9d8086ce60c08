// Through the wide API: the ANSI one sees only names of the ANSI code page.

#include <windows.h>

#include "platform/Directory.h"
#include "platform/SysUtils.h"
#include "platform/Win32Text.h"

namespace nivellum {

std::string DirectoryProblem(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(win32::Widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return SysErrorMessage(static_cast<int>(GetLastError()));
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return SysErrorMessage(ERROR_DIRECTORY);
  return {};
}

}  // namespace nivellum
