// FailingClose.cpp as a library to preload into a program that a test runs,
// which is then the program users run. Armed from the environment:
//   NIVELLUM_FAILING_CLOSE=DIR           every close of a file written in DIR
//                                        fails with EIO
//   NIVELLUM_STALLING_FSYNC=DIR          the first flush of a file in DIR
//   NIVELLUM_STALLING_FSYNC_NOTIFY=FD    writes a byte to FD and never returns

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/FailingClose.h"

namespace {

const char* Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// Armed for the whole run; kept in static storage, as the leak checker of a
// sanitizer build does not look into this library's own memory.
std::optional<testsupport::FailingCloses> closes;
std::optional<testsupport::StallingFsyncs> stalls;

[[gnu::constructor]] void ArmFromTheEnvironment() {
  if (const char* folder = Variable("NIVELLUM_FAILING_CLOSE")) closes.emplace(folder);
  const char* stalling = Variable("NIVELLUM_STALLING_FSYNC");
  const char* notify = Variable("NIVELLUM_STALLING_FSYNC_NOTIFY");
  if (stalling != nullptr && notify != nullptr) stalls.emplace(stalling, std::atoi(notify));
}

}  // namespace
