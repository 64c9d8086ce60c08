#pragma once

#include <string>

namespace nivellum {

// Output through a temporary file beside the target, moved into its place
// only when the whole file is written, replacing an earlier file; otherwise
// removed when the object goes. So a failed write leaves no file and an old
// target intact. Failures raise EFCreateError "Cannot create file "%s". %s"
// naming the target.
class TTemporaryFile {
 public:
  // Creates the empty temporary file, with the mode any new file would get.
  explicit TTemporaryFile(const std::string& target);
  ~TTemporaryFile();
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  const std::string& Path() const { return FPath; }
  const std::string& Target() const { return FTarget; }

  // Moves the file onto the target in one step (rename on POSIX,
  // MoveFileExW with MOVEFILE_REPLACE_EXISTING on Windows).
  void Commit();

 private:
  [[noreturn]] void ThrowCreateError(int error) const;

  std::string FTarget;
  std::string FPath;
  bool FCommitted = false;
};

}  // namespace nivellum
