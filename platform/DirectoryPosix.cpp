/*
 * Turns what stat reports into an error text; stat follows symbolic links, so a link to a
 * directory passes.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/Directory.h"
#include "platform/SysUtils.h"

namespace nivellum {

std::string DirectoryProblem(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return SysErrorMessage(errno);
  if (!S_ISDIR(info.st_mode)) return SysErrorMessage(ENOTDIR);
  return {};
}

}  // namespace nivellum
