#pragma once

// FlushFileBuffers failing as a disk's does when the data it had accepted
// cannot be written (ERROR_IO_DEVICE). Windows only. The library is linked
// statically into the test program, so its calls go through the program's
// own import table; a FailingFlushes object points that table's entry at a
// function that flushes and then reports the failure, and puts it back when
// it goes.

namespace testsupport {

class FailingFlushes {
 public:
  FailingFlushes();
  ~FailingFlushes();
  FailingFlushes(const FailingFlushes&) = delete;
  FailingFlushes& operator=(const FailingFlushes&) = delete;

  // The system error the failed flushes give: ERROR_IO_DEVICE.
  static constexpr int kError = 1117;

  // How many flushes were made to fail so far.
  int Failed() const;
};

}  // namespace testsupport
