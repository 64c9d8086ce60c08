#pragma once

#include <string>

namespace nivellum {

// How an existing file is replaced by a save.
enum class TReplaceMethod {
  // A new file beside it, moved over it in one step: a reader sees the old
  // file or the new one, never part of either.
  Rename,
  // The file itself rewritten, from a copy of the new data that is complete
  // before the first byte of the old file is touched: for a file whose
  // replacement by rename would lose something.
  InPlace,
};

// What the choice rests on, as the system tells it for the target.
struct TReplaceFacts {
  bool Exists = false;
  unsigned Links = 1;          // names the existing file has (hard links)
  bool FolderRefuses = false;  // the folder takes no new file, the file is writable
  bool OwnerKept = true;       // a new file there takes the old one's owner, group and mode
};

// In place where a rename would lose something: the folder refuses new files
// (the rename could not happen at all), the file has other names (they would
// keep the old content), or its owner, group or mode cannot be given to a new
// file. Otherwise, and for a new target, by rename.
TReplaceMethod ChooseReplaceMethod(const TReplaceFacts& facts);

// Output through a temporary file, moved into its place only when the whole
// file is written, replacing an earlier file; otherwise removed when the
// object goes. So a failed write leaves no file and an old target intact, and
// after a power cut the target holds the old file or the new one, never part
// of either. Where ChooseReplaceMethod says InPlace, the temporary file holds
// the complete new data and Commit copies it into the old file, which keeps
// its links, owner and access: a failure of that copy (an I/O error, a power
// cut) can leave the old file damaged, so it is made as unlikely as it can be
// (the room on the disk is reserved before the first byte is written).
//
// A symlinked target is written through: the link stays, and the file it
// points to is replaced. An existing target keeps its permission bits. A
// target that could not be written in place (read-only, a directory, locked by
// another process) is refused before anything is written. Failures raise
// EFCreateError "Cannot create file "%s". %s" naming the target, and a failed
// copy in place EWriteError with the target and the system's reason.
class TTemporaryFile {
 public:
  // Creates the empty temporary file, with the target's mode (and owner,
  // where allowed) when it exists and the mode any new file would get
  // otherwise (0666 less the umask, or as a folder's default ACL says).
  explicit TTemporaryFile(const std::string& target);
  ~TTemporaryFile();
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;

  // Does nothing: the system gives a new file its mode as it creates it
  // (never through reading the umask, which would mean setting it while
  // other threads create files), so threads need no preparation. Kept for
  // programs that call it.
  static void PrepareForThreads();

  // From now on SIGINT, SIGTERM and SIGHUP (on Windows: the console's control
  // events) remove every temporary file of the process that is not yet
  // committed, then end the process with 128 + the signal's number (130, 143,
  // 129). Called once, by
  // a program, before it starts any thread: on POSIX the signals are then
  // taken by a thread of their own, so no cleanup runs inside a signal handler.
  static void RemoveAllOnInterrupt();

  // The file to write to: in the folder of the file that Commit replaces,
  // or, for a replacement in place where that folder takes no new file, in
  // the system's folder for temporary files.
  const std::string& Path() const { return FPath; }
  const std::string& Target() const { return FTarget; }
  TReplaceMethod Method() const { return FMethod; }

  // Flushes the file to the disk and moves it onto the target in one step
  // (rename and a flush of the folder on POSIX, MoveFileExW with
  // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows), or for
  // InPlace copies it into the target and flushes that. Whoever wrote to
  // Path() has closed it and checked the close.
  void Commit();

 private:
  void CommitInPlace();
  [[noreturn]] void ThrowCreateError(int error) const;
  [[noreturn]] void ThrowWriteError(int error) const;

  std::string FTarget;
  std::string FFinal;  // the target, or the file a symlinked target leads to
  std::string FPath;
  bool FCommitted = false;
  TReplaceMethod FMethod = TReplaceMethod::Rename;
};

}  // namespace nivellum
