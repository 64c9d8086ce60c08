// FailingClose.cpp as a library to preload into a program that a test runs,
// which is then the program users run. Armed from the environment:
//   NIVELLUM_FAILING_CLOSE=DIR           every close of a file written in DIR
//                                        fails with EIO
//   NIVELLUM_STALLING_FSYNC=DIR          the first flush of a file in DIR
//   NIVELLUM_STALLING_FSYNC_NOTIFY=FD    writes a byte to FD and never returns

#include <cstdlib>
#include <string>

#include "tests/support/FailingClose.h"

namespace {

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Armed for the whole run, so never freed.
[[gnu::constructor]] void ArmFromTheEnvironment() {
  if (const char* folder = Variable("NIVELLUM_FAILING_CLOSE"))
    new testsupport::FailingCloses(folder);
  const char* stalling = Variable("NIVELLUM_STALLING_FSYNC");
  const char* notify = Variable("NIVELLUM_STALLING_FSYNC_NOTIFY");
  if (stalling != nullptr && notify != nullptr)
    new testsupport::StallingFsyncs(stalling, std::atoi(notify));
}

}  // namespace
