/*
 * Turns the user's directory into an absolute path after a series of checks, each of which ends in
 * an exception carrying the system's own error text.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "app/ExportDirectory.h"
#include "platform/Exceptions.h"

namespace nivellum {

namespace {

// The error arrives by value, so building the message cannot disturb it through errno.
[[noreturn]] void RefuseDirectory(const std::string& directory, int error) {
  throw Exception("cannot export to \"" + directory + "\": " + std::strerror(error));
}

}  // namespace

std::string ExportDirectory(const std::string& directory) {
  struct stat info {};
  if (directory.empty()) RefuseDirectory(directory, ENOENT);
  if (stat(directory.c_str(), &info) != 0) RefuseDirectory(directory, errno);
  if (!S_ISDIR(info.st_mode)) RefuseDirectory(directory, ENOTDIR);
  // Creating a file needs search permission on the directory as well as write permission.
  if (access(directory.c_str(), W_OK | X_OK) != 0) RefuseDirectory(directory, errno);

  const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(directory.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) RefuseDirectory(directory, errno);
  std::string path = resolved.get();
  // The root directory already ends in a slash.
  if (path.back() != '/') path += '/';
  return path;
}

}  // namespace nivellum
