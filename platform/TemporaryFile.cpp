/*
 * Turns the facts a constructor gathered into Commit's method, without system calls.
 */
#include "platform/TemporaryFile.h"

namespace nivellum {

TReplaceMethod ChooseReplaceMethod(const TReplaceFacts& facts) {
  if (!facts.Exists) return TReplaceMethod::Rename;
  // One reason suffices: Links of 2 gives InPlace even with OwnerKept true.
  if (facts.FolderRefuses || facts.Links > 1 || !facts.OwnerKept) return TReplaceMethod::InPlace;
  return TReplaceMethod::Rename;
}

}  // namespace nivellum
