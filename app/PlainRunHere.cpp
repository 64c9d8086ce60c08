/*
 * Runs the given callback in the calling process and passes its exit code back unchanged.
 */
#include "app/PlainRun.h"

namespace nivellum {

int RunPlainWindow(const std::function<int()>& inThisProcess) {
  return inThisProcess();
}

}  // namespace nivellum
