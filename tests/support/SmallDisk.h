#pragma once

// A tmpfs of a few kilobytes mounted on a fresh directory, for writes that
// run out of room. POSIX and root only: Reason() says why when it could not be
// mounted, and the test skips with that reason.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TempDir.h"

namespace testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("nivellum-test", FDir.Path().c_str(), "tmpfs", 0, options.c_str()) == 0)
      FMounted = true;
    else
      FReason = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (FMounted) ::umount2(FDir.Path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return FMounted; }
  const std::string& Reason() const { return FReason; }
  std::string File(const std::string& name) const { return FDir.File(name); }

 private:
  TempDir FDir;
  bool FMounted = false;
  std::string FReason;
};

}  // namespace testsupport
