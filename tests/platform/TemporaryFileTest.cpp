// The safe save on POSIX: write beside the target, flush, rename over it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/TemporaryFile.h"
#include "tests/support/FileContent.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

namespace fs = std::filesystem;

using testsupport::TempDir;

// What a caller does: the whole file through a stream, closed and checked,
// then the commit.
void WriteThrough(TTemporaryFile& temporary, const std::string& content) {
  TFileStream stream(temporary.Path(), fmCreate);
  stream.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  stream.Close();
}

using testsupport::NamesIn;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

std::string CreateErrorOf(const std::string& target) {
  try {
    TTemporaryFile temporary(target);
    WriteThrough(temporary, "new");
    temporary.Commit();
  } catch (const EFCreateError& e) {
    return e.Message();
  }
  return "(no error)";
}

TEST(TemporaryFile, CommitReplacesTheTargetAndLeavesNothingElse) {
  TempDir dir;
  const std::string target = dir.File("out.bmp");
  WriteAll(target, "earlier, and longer");
  {
    TTemporaryFile temporary(target);
    EXPECT_EQ(fs::path(temporary.Path()).parent_path(), dir.Path());
    EXPECT_NE(fs::path(temporary.Path()).filename(), "out.bmp");
    WriteThrough(temporary, "later");
    EXPECT_EQ(ReadAll(target), "earlier, and longer");
    temporary.Commit();
  }
  EXPECT_EQ(ReadAll(target), "later");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"out.bmp"});
}

TEST(TemporaryFile, WithoutCommitTheOldFileStaysByteForByte) {
  TempDir dir;
  const std::string target = dir.File("out.png");
  WriteAll(target, "earlier");
  {
    TTemporaryFile temporary(target);
    WriteThrough(temporary, "half a fi");
  }
  EXPECT_EQ(ReadAll(target), "earlier");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"out.png"});
}

TEST(TemporaryFile, ASymlinkedTargetStaysALinkAndItsFileIsReplaced) {
  TempDir dir;
  fs::create_directory(dir.Path() / "real");
  fs::create_directory(dir.Path() / "links");
  const std::string file = dir.File("real/picture.bmp");
  WriteAll(file, "earlier");
  // Relative links, one leading to the next, as users make them.
  fs::create_symlink("../real/picture.bmp", dir.Path() / "links" / "first.bmp");
  fs::create_symlink("first.bmp", dir.Path() / "links" / "second.bmp");
  const std::string target = dir.File("links/second.bmp");
  {
    TTemporaryFile temporary(target);
    EXPECT_TRUE(fs::equivalent(fs::path(temporary.Path()).parent_path(), dir.Path() / "real"));
    WriteThrough(temporary, "later");
    temporary.Commit();
  }
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "links" / "second.bmp"));
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "links" / "first.bmp"));
  EXPECT_EQ(fs::read_symlink(dir.Path() / "links" / "second.bmp"), "first.bmp");
  EXPECT_EQ(ReadAll(file), "later");
  EXPECT_EQ(NamesIn(dir.Path() / "real"), std::vector<std::string>{"picture.bmp"});
  EXPECT_EQ(NamesIn(dir.Path() / "links"), (std::vector<std::string>{"first.bmp", "second.bmp"}));
}

TEST(TemporaryFile, ALinkToNothingIsWrittenThroughToo) {
  TempDir dir;
  fs::create_symlink("made.png", dir.Path() / "link.png");
  TTemporaryFile temporary(dir.File("link.png"));
  WriteThrough(temporary, "new");
  temporary.Commit();
  EXPECT_TRUE(fs::is_symlink(dir.Path() / "link.png"));
  EXPECT_EQ(ReadAll(dir.File("made.png")), "new");
}

TEST(TemporaryFile, TheTargetKeepsItsPermissionBits) {
  TempDir dir;
  const struct {
    const char* name;
    mode_t mode;
  } cases[] = {{"owner only", 0600}, {"group reads", 0640}, {"executable", 0751}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.File(std::string(c.name) + ".png");
    WriteAll(target, "earlier");
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    TTemporaryFile temporary(target);
    WriteThrough(temporary, "later");
    temporary.Commit();
    EXPECT_EQ(ModeOf(target), c.mode);
    EXPECT_EQ(ReadAll(target), "later");
  }
}

TEST(TemporaryFile, ANewTargetGetsTheModeOfAnyNewFile) {
  TempDir dir;
  const mode_t mask = umask(0);
  umask(mask);
  const std::string target = dir.File("new.bmp");
  {
    TTemporaryFile temporary(target);
    WriteThrough(temporary, "x");
    temporary.Commit();
  }
  // Not the private mode a temporary file starts with.
  EXPECT_EQ(ModeOf(target), 0666u & ~mask);
}

// The umask of the moment, each time, as for any file a program creates: one
// after the other in one process, so that a mask read once and kept, or a
// fixed mode, cannot pass every row.
TEST(TemporaryFile, ANewTargetFollowsTheUmaskOfTheMoment) {
  TempDir dir;
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0022, 0644}, {0077, 0600}, {0002, 0664}, {0027, 0640}};
  const mode_t previous = umask(0022);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask);
    umask(c.umask);
    const std::string target = dir.File("new-" + std::to_string(c.umask) + ".png");
    TTemporaryFile temporary(target);
    EXPECT_EQ(ModeOf(temporary.Path()), c.mode);
    WriteThrough(temporary, "new");
    temporary.Commit();
    EXPECT_EQ(ModeOf(target), c.mode);
  }
  umask(previous);
}

TEST(TemporaryFile, ANameNearTheLimitFallsBackToAShortTemporaryName) {
  TempDir dir;
  const long limit = pathconf(dir.Path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 8);
  const std::string name = std::string(static_cast<size_t>(limit) - 4, 'n') + ".bmp";
  const std::string target = dir.File(name);
  WriteAll(target, "earlier");
  {
    TTemporaryFile temporary(target);
    EXPECT_EQ(fs::path(temporary.Path()).parent_path(), dir.Path());
    WriteThrough(temporary, "later");
    temporary.Commit();
  }
  EXPECT_EQ(ReadAll(target), "later");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{name});
}

TEST(TemporaryFile, RefusalsNameTheTargetAndKeepTheOldFile) {
  TempDir dir;
  fs::create_directory(dir.Path() / "a directory.png");
  const std::string locked = dir.File("locked.png");
  WriteAll(locked, "earlier");
  const int holder = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);
  const struct {
    const char* name;
    std::string target;
    std::string reason;
  } cases[] = {
      {"a directory in the way", dir.File("a directory.png"), "Is a directory"},
      {"a folder that does not exist", dir.File("none/out.png"), "No such file or directory"},
      {"a file another process holds", locked, "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CreateErrorOf(c.target), "Cannot create file \"" + c.target + "\". " + c.reason);
  }
  close(holder);
  EXPECT_EQ(ReadAll(locked), "earlier");
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"a directory.png", "locked.png"}));
}

TEST(TemporaryFile, ARelativeTargetIsNamedInFull) {
  TempDir dir;
  fs::create_directory(dir.Path() / "taken.bmp");
  const fs::path previous = fs::current_path();
  fs::current_path(dir.Path());
  const std::string message = CreateErrorOf("taken.bmp");
  fs::current_path(previous);
  EXPECT_EQ(message, "Cannot create file \"" + dir.File("taken.bmp") + "\". Is a directory");
}

// A child process makes temporary files, says so through a pipe and waits; the
// signal must remove them and end it with 128 + the signal's number.
TEST(TemporaryFile, InterruptRemovesEveryTemporaryFileThenExits) {
  const struct {
    const char* name;
    int signal;
    int status;
  } cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteAll(dir.File("old.bmp"), "earlier");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      TTemporaryFile::RemoveAllOnInterrupt();
      TTemporaryFile first(dir.File("old.bmp"));
      TTemporaryFile second(dir.File("new.png"));
      WriteAll(first.Path(), "half");
      const char byte = '!';
      if (write(ready[1], &byte, 1) != 1) _exit(3);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    EXPECT_EQ(NamesIn(dir.Path()).size(), 3u);
    ASSERT_EQ(kill(child, c.signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{"old.bmp"});
    EXPECT_EQ(ReadAll(dir.File("old.bmp")), "earlier");
  }
}

TEST(FileStream, CloseReportsSuccessAndLeavesTheFileWritten) {
  TempDir dir;
  const std::string path = dir.File("closed.bin");
  TFileStream stream(path, fmCreate);
  stream.WriteBuffer("abc", 3);
  stream.Close();
  EXPECT_EQ(stream.Handle(), -1);
  EXPECT_EQ(ReadAll(path), "abc");
  // Once is enough; a second call finds nothing to close.
  EXPECT_NO_THROW(stream.Close());
}

// A memory stream saved where the disk fills up fails and leaves the earlier
// file as it was, as the other saves do.
TEST(MemoryStream, SaveOnAFullDiskKeepsTheEarlierFile) {
  testsupport::SmallDisk disk(64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string target = disk.File("dump.bin");
  WriteAll(target, "earlier");
  TMemoryStream memory;
  const std::string content(256 * 1024, 'x');
  memory.WriteBuffer(content.data(), static_cast<int64_t>(content.size()));
  EXPECT_THROW(memory.SaveToFile(target), EWriteError);
  EXPECT_EQ(ReadAll(target), "earlier");
  EXPECT_EQ(NamesIn(fs::path(target).parent_path()), std::vector<std::string>{"dump.bin"});
}

}  // namespace
}  // namespace nivellum
