#pragma once

// The steps of a save around its temporary file failing: flock() on the
// hidden temporary file (a name starting with '.') saying EWOULDBLOCK as the
// stream opens it, and after every byte was written fsync() saying EIO (the
// disk refused what the cache held) or rename() saying EXDEV. POSIX only. A
// test program that links FailingCommit.cpp defines flock() and rename()
// itself, and FailingClose.cpp (which it needs beside it) fsync(), so the
// library's calls reach them first; they fail only
// while a FailingCommits object lives, and only for a file in (flock, fsync)
// or a name going into (rename) that object's folder.

#include <string>

namespace testsupport {

class FailingCommits {
 public:
  enum class Step { LockTemporary, Fsync, Rename };
  FailingCommits(const std::string& folder, Step step);
  ~FailingCommits();
  FailingCommits(const FailingCommits&) = delete;
  FailingCommits& operator=(const FailingCommits&) = delete;

  // How many calls were made to fail so far.
  int Failed() const;
};

}  // namespace testsupport
