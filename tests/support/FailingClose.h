#pragma once

// close() failing as a network file system's does when a write it had
// accepted reaches the server and is refused: the descriptor is gone and the
// call says EIO. POSIX only. A test program that links FailingClose.cpp
// defines close() itself, so every close of the library and the test reaches
// it first; it fails only while a FailingCloses object lives, and only for
// descriptors open for writing on a file in that object's folder. Read-only
// descriptors close normally.
// fsync() alike, with FailingFsyncs: EIO for any descriptor of a file in the
// folder (a flush may be asked through a read-only one), as a disk that
// reports a lost write does.
// StallingFsyncs: the first fsync() of a file in the folder writes one byte to
// a descriptor and never returns, so that a test can signal the program while
// its save is under way.

#include <string>

namespace testsupport {

class FailingCloses {
 public:
  explicit FailingCloses(const std::string& folder);
  ~FailingCloses();
  FailingCloses(const FailingCloses&) = delete;
  FailingCloses& operator=(const FailingCloses&) = delete;

  // How many closes were made to fail so far.
  int Failed() const;
};

class FailingFsyncs {
 public:
  explicit FailingFsyncs(const std::string& folder);
  ~FailingFsyncs();
  FailingFsyncs(const FailingFsyncs&) = delete;
  FailingFsyncs& operator=(const FailingFsyncs&) = delete;

  // How many flushes were made to fail so far.
  int Failed() const;
};

class StallingFsyncs {
 public:
  StallingFsyncs(const std::string& folder, int notify);
  StallingFsyncs(const StallingFsyncs&) = delete;
  StallingFsyncs& operator=(const StallingFsyncs&) = delete;
};

}  // namespace testsupport
