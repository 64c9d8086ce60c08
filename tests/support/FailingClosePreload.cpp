// FailingClose.cpp as a library to preload into a program that a test runs:
// every close of a file written in the folder that NIVELLUM_FAILING_CLOSE
// names fails with EIO. The program itself is the one users run.

#include <cstdlib>

#include "tests/support/FailingClose.h"

namespace {

[[gnu::constructor]] void ArmFromTheEnvironment() {
  if (const char* folder = std::getenv("NIVELLUM_FAILING_CLOSE"); folder != nullptr && *folder)
    new testsupport::FailingCloses(folder);  // armed for the whole run
}

}  // namespace
