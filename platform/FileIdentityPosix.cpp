#include <sys/stat.h>

#include "platform/FileIdentity.h"
#include "platform/SysUtils.h"

namespace nivellum {

TFileIdentity FileIdentityOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0)
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), {}};
  const auto slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!name.empty() && stat(folder.c_str(), &info) == 0)
    return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), name};
  // No folder to know it by: the full name, which no folder's identity equals.
  return {0, 0, ExpandFileName(path)};
}

}  // namespace nivellum
