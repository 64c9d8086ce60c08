#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace nivellum {

// Which file a name stands for, compared as the file system compares: two
// names of one file, through symbolic links, other folders' names or (where
// the file system ignores case, as on Windows) case variants, have equal
// identities. An existing file is known by its device and file number; a name
// not yet taken by its folder's identity and the name as the file system
// compares it. Names are not followed any further: a name that exists could
// stand for another one only after it has been created.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t File = 0;
  std::string Name;  // empty for an existing file

  auto operator<=>(const TFileIdentity&) const = default;
};

TFileIdentity FileIdentityOf(const std::string& path);

}  // namespace nivellum
