/*
 * Creates the temporary file with mkstemp, gives it an ordinary file's mode and closes it, so the
 * writer opens it again through its path. Commit renames it over the target; until that succeeds,
 * the destructor unlinks it.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"

namespace nivellum {

namespace {

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

TTemporaryFile::TTemporaryFile(const std::string& target) : FTarget(target) {
  // The hidden name sits in the target's own folder because rename cannot cross file systems:
  // "/tmp/a.txt" gives "/tmp/.a.txt.XXXXXX", whose X's mkstemp replaces in place.
  std::string pattern = DirectoryOf(target) + "/." + BaseName(target) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) ThrowCreateError(errno);
  FPath = name.data();
  // mkstemp makes the file private; the output should get the mode any newly
  // created file would.
  const mode_t mask = umask(0);
  umask(mask);
  (void)fchmod(fd, 0666 & ~mask);
  close(fd);
}

TTemporaryFile::~TTemporaryFile() {
  if (!FCommitted) unlink(FPath.c_str());
}

void TTemporaryFile::Commit() {
  if (std::rename(FPath.c_str(), FTarget.c_str()) != 0) ThrowCreateError(errno);
  // Set only after the rename, so a failed Commit still leaves the file to the destructor.
  FCommitted = true;
}

void TTemporaryFile::ThrowCreateError(int error) const {
  throw EFCreateError(Format(SFCreateError, ExpandFileName(FTarget), SysErrorMessage(error)));
}

}  // namespace nivellum
