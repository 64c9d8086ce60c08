#pragma once

#include <string>

namespace nivellum {

// Output through a temporary file beside the target, moved into its place
// only when the whole file is written, replacing an earlier file; otherwise
// removed when the object goes. So a failed write leaves no file and an old
// target intact, and after a power cut the target holds the old file or the
// new one, never part of either.
//
// A symlinked target is written through: the link stays, and the file it
// points to is replaced. An existing target keeps its permission bits. A
// target that could not be written in place (read-only, a directory, locked by
// another process) is refused before anything is written. Failures raise
// EFCreateError "Cannot create file "%s". %s" naming the target.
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

  // From now on SIGINT and SIGTERM (on Windows: the console's control events)
  // remove every temporary file of the process that is not yet committed, then
  // end the process with 128 + the signal's number (130, 143). Called once, by
  // a program, before it starts any thread: on POSIX the signals are then
  // taken by a thread of their own, so no cleanup runs inside a signal handler.
  static void RemoveAllOnInterrupt();

  // The file to write to, in the folder of the file that Commit replaces.
  const std::string& Path() const { return FPath; }
  const std::string& Target() const { return FTarget; }

  // Flushes the file to the disk and moves it onto the target in one step
  // (rename and a flush of the folder on POSIX, MoveFileExW with
  // MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH on Windows). Whoever
  // wrote to Path() has closed it and checked the close.
  void Commit();

  // Called in a handler of EWriteError: raises it again naming the target
  // when it names the temporary file, which callers never see, and
  // rethrows it unchanged otherwise.
  [[noreturn]] void RethrowNamingTarget(const class EWriteError& error) const;

 private:
  [[noreturn]] void ThrowCreateError(int error) const;

  std::string FTarget;
  std::string FFinal;  // the target, or the file a symlinked target leads to
  std::string FPath;
  bool FCommitted = false;
};

}  // namespace nivellum
