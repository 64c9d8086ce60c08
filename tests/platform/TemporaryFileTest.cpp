// The safe save on POSIX: write beside the target, flush, rename over it.

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/TemporaryFile.h"
#include "tests/support/FailingClose.h"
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

// Each relative link is read from the folder it lies in, never from the
// folder of the name the save was given; one hop is absolute.
TEST(TemporaryFile, ALinkChainThroughOtherFoldersReachesItsFile) {
  TempDir dir;
  for (const char* folder : {"start", "mid/deep", "end/sub"})
    fs::create_directories(dir.Path() / folder);
  const std::string file = dir.File("end/sub/picture.png");
  WriteAll(file, "earlier");
  fs::create_symlink("../mid/deep/second.png", dir.Path() / "start" / "first.png");
  fs::create_symlink(dir.Path() / "end" / "third.png", dir.Path() / "mid" / "deep" / "second.png");
  fs::create_symlink("sub/picture.png", dir.Path() / "end" / "third.png");
  {
    TTemporaryFile temporary(dir.File("start/first.png"));
    EXPECT_TRUE(
        fs::equivalent(fs::path(temporary.Path()).parent_path(), dir.Path() / "end" / "sub"));
    WriteThrough(temporary, "later");
    temporary.Commit();
  }
  EXPECT_EQ(ReadAll(file), "later");
  EXPECT_EQ(fs::read_symlink(dir.Path() / "start" / "first.png"), "../mid/deep/second.png");
  EXPECT_EQ(fs::read_symlink(dir.Path() / "end" / "third.png"), "sub/picture.png");
  EXPECT_EQ(NamesIn(dir.Path() / "end" / "sub"), std::vector<std::string>{"picture.png"});
  EXPECT_EQ(NamesIn(dir.Path() / "end"), (std::vector<std::string>{"sub", "third.png"}));
  EXPECT_EQ(NamesIn(dir.Path() / "start"), std::vector<std::string>{"first.png"});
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

struct Identity {
  dev_t device;
  ino_t inode;
  uid_t owner;
  gid_t group;
  mode_t mode;
};

Identity IdentityOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return {info.st_dev, info.st_ino, info.st_uid, info.st_gid, info.st_mode & 07777};
}

// Users and groups no one on a test machine uses.
constexpr uid_t kOwner = 4101;
constexpr gid_t kGroup = 4102;
constexpr uid_t kSaver = 4103;

// Runs save in a child process as uid with gid and the extra groups, with
// tmpdir as its temporary folder; the error's message, or empty. Root only:
// permissions mean nothing to root.
std::string SaveAs(uid_t uid, gid_t gid, std::vector<gid_t> groups, const fs::path& tmpdir,
                   const std::function<void()>& save) {
  int answer[2];
  if (pipe(answer) != 0) return "(no pipe)";
  const pid_t child = fork();
  if (child == 0) {
    close(answer[0]);
    setenv("TMPDIR", tmpdir.c_str(), 1);
    std::string message;
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
      message = "(cannot become the user)";
    } else {
      try {
        save();
      } catch (const std::exception& e) {
        message = ErrorText(e);
      }
    }
    if (write(answer[1], message.data(), message.size()) < 0) _exit(3);
    _exit(0);
  }
  close(answer[1]);
  std::string message;
  char buffer[256];
  for (ssize_t n; (n = read(answer[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  close(answer[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(the child failed)";
  return message;
}

void SaveThrough(const std::string& target, const std::string& content) {
  TTemporaryFile temporary(target);
  WriteThrough(temporary, content);
  temporary.Commit();
}

// Where a rename would lose something, the file is written in place: it
// stays the same file, with its other names, owner and group, and nothing is
// left beside it or in the temporary folder.
TEST(TemporaryFile, WhereARenameWouldLoseSomethingTheFileIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to save as other users";
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t fileMode;
    bool secondName;
    uid_t saver;  // 0: root itself
    std::vector<gid_t> saverGroups;
  };
  const Case cases[] = {
      // Before, "Permission denied": the folder takes no temporary file.
      {"a writable file in a folder the user cannot write to",
       0755,
       kSaver,
       kSaver,
       0644,
       false,
       kSaver,
       {}},
      {"a file with a second name", 0755, 0, 0, 0644, true, 0, {}},
      // Anyone may make files here, so a rename could happen, but the new
      // file would belong to the saver.
      {"another user's file, writable through its group",
       0777,
       kOwner,
       kGroup,
       0664,
       false,
       kSaver,
       {kGroup}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir scratch;  // the temporary folder of the saver
    ASSERT_EQ(chmod(scratch.Path().c_str(), 01777), 0);
    fs::create_directory(dir.Path() / "folder");
    const std::string target = dir.File("folder/picture.png");
    WriteAll(target, "earlier, and longer than what follows");
    ASSERT_EQ(chown(target.c_str(), c.fileOwner, c.fileGroup), 0);
    ASSERT_EQ(chmod(target.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod((dir.Path() / "folder").c_str(), c.folderMode), 0);
    const std::string other = dir.File("other name.png");
    if (c.secondName) fs::create_hard_link(target, other);
    const Identity before = IdentityOf(target);

    const auto save = [&] {
      TTemporaryFile temporary(target);
      if (temporary.Method() != TReplaceMethod::InPlace) throw std::runtime_error("by rename");
      WriteThrough(temporary, "later");
      temporary.Commit();
    };
    const std::string message = c.saver == 0
                                    ? (save(), std::string())
                                    : SaveAs(c.saver, c.saver, c.saverGroups, scratch.Path(), save);
    EXPECT_EQ(message, "");
    EXPECT_EQ(ReadAll(target), "later");
    const Identity after = IdentityOf(target);
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.device, before.device);
    EXPECT_EQ(after.owner, c.fileOwner);
    EXPECT_EQ(after.group, c.fileGroup);
    EXPECT_EQ(after.mode, c.fileMode);
    if (c.secondName) {
      EXPECT_EQ(ReadAll(other), "later");
    }
    EXPECT_EQ(NamesIn(dir.Path() / "folder"), std::vector<std::string>{"picture.png"});
    EXPECT_EQ(NamesIn(scratch.Path()), std::vector<std::string>{});
    chmod((dir.Path() / "folder").c_str(), 0755);
  }
}

// Root may give the new file the old one's owner, so the rename keeps
// everything: owner, group and mode with the set-user-ID and set-group-ID
// bits, which a change of owner after the mode would clear.
TEST(TemporaryFile, ARenameKeepsTheOwnerAndTheSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to make files of other users";
  const struct {
    const char* name;
    mode_t mode;
  } cases[] = {{"set-user-ID", 04755}, {"set-group-ID", 02755}, {"both", 06750}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.File(std::string(c.name) + ".bmp");
    WriteAll(target, "earlier");
    ASSERT_EQ(chown(target.c_str(), kOwner, kGroup), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    const Identity before = IdentityOf(target);
    {
      TTemporaryFile temporary(target);
      EXPECT_EQ(temporary.Method(), TReplaceMethod::Rename);
      WriteThrough(temporary, "later");
      temporary.Commit();
    }
    const Identity after = IdentityOf(target);
    EXPECT_NE(after.inode, before.inode);
    EXPECT_EQ(after.owner, kOwner);
    EXPECT_EQ(after.group, kGroup);
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(ReadAll(target), "later");
  }
}

// No file to keep and a folder that refuses: the save fails as creating the
// file would, and nothing is written anywhere.
TEST(TemporaryFile, ANewFileInAFolderThatRefusesIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to save as another user";
  TempDir dir;
  TempDir scratch;
  ASSERT_EQ(chmod(scratch.Path().c_str(), 01777), 0);
  const std::string target = dir.File("new.png");
  const std::string message =
      SaveAs(kSaver, kSaver, {}, scratch.Path(), [&] { SaveThrough(target, "new"); });
  EXPECT_EQ(message, "Cannot create file \"" + target + "\". Permission denied");
  EXPECT_EQ(NamesIn(dir.Path()), std::vector<std::string>{});
  EXPECT_EQ(NamesIn(scratch.Path()), std::vector<std::string>{});
}

// A flush that fails fails the save, by rename (the old file stays as it
// was) and in place (the error names the file and the reason).
TEST(TemporaryFile, AFailedFlushFailsTheSave) {
  const struct {
    const char* name;
    bool secondName;
    std::string message;
  } cases[] = {
      {"by rename", false, "Cannot create file \"%s\". Input/output error"},
      {"in place", true, "Stream write error (\"%s\": Input/output error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string target = dir.File("picture.png");
    WriteAll(target, "earlier");
    if (c.secondName) fs::create_hard_link(target, dir.File("second.png"));
    std::string message;
    {
      testsupport::FailingFsyncs failing(dir.Path().string());
      try {
        SaveThrough(target, "later");
      } catch (const std::exception& e) {
        message = ErrorText(e);
      }
      EXPECT_GT(failing.Failed(), 0) << "no flush of the save was made to fail";
    }
    std::string expected = c.message;
    expected.replace(expected.find("%s"), 2, target);
    EXPECT_EQ(message, expected);
    if (!c.secondName) {
      EXPECT_EQ(ReadAll(target), "earlier");
    }
    EXPECT_EQ(NamesIn(dir.Path()).size(), c.secondName ? 2u : 1u);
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
  } cases[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}, {"SIGHUP", SIGHUP, 129}};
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

// The first write into the file with this inode, in a process that arms it,
// sends the process SIGTERM and goes on only once another thread waits on a
// lock (the signal's thread, at the lock the copy in place holds) or the
// process has ended.
std::atomic<ino_t> interruptedInode{0};

bool AnotherThreadWaitsOnALock() {
  const std::string self = std::to_string(gettid());
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == self) continue;
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    if (in >> number && number == SYS_futex) return true;
  }
  return false;
}

}  // namespace
}  // namespace nivellum

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  using Write = ssize_t (*)(int, const void*, size_t);
  static const auto real = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
  const ino_t armed = nivellum::interruptedInode.load();
  struct stat info {};
  if (armed != 0 && fstat(fd, &info) == 0 && info.st_ino == armed &&
      nivellum::interruptedInode.exchange(0) == armed) {
    kill(getpid(), SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10) * NIVELLUM_TIMEOUT_FACTOR;
    while (!nivellum::AnotherThreadWaitsOnALock() && std::chrono::steady_clock::now() < deadline)
      sched_yield();
  }
  return real(fd, buffer, count);
}

namespace nivellum {
namespace {

// An interrupt during a copy in place waits for the copy: the file then holds
// the whole new content, never a mix of old and new.
TEST(TemporaryFile, AnInterruptDuringACopyInPlaceWaitsForTheCopy) {
  TempDir dir;
  const std::string target = dir.File("picture.bmp");
  const std::string earlier(3 << 20, 'o');
  std::string later(2 << 20, 'n');
  later.back() = '!';
  WriteAll(target, earlier);
  fs::create_hard_link(target, dir.File("second name.bmp"));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TTemporaryFile::RemoveAllOnInterrupt();
    TTemporaryFile temporary(target);
    if (temporary.Method() != TReplaceMethod::InPlace) _exit(3);
    WriteThrough(temporary, later);
    struct stat info {};
    stat(target.c_str(), &info);
    interruptedInode.store(info.st_ino);
    temporary.Commit();
    _exit(4);  // the signal's thread ends the process first
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_TRUE(ReadAll(target) == later)
      << "the file holds " << ReadAll(target).size() << " bytes, not the new content";
  EXPECT_EQ(NamesIn(dir.Path()), (std::vector<std::string>{"picture.bmp", "second name.bmp"}));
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
  std::string message;
  try {
    memory.SaveToFile(target);
  } catch (const EWriteError& e) {
    message = ErrorText(e);
  }
  EXPECT_EQ(message, "Stream write error (\"" + target + "\": No space left on device)");
  EXPECT_EQ(ReadAll(target), "earlier");
  EXPECT_EQ(NamesIn(fs::path(target).parent_path()), std::vector<std::string>{"dump.bin"});
}

// Copied in place onto a disk without room for the new length: refused
// before the first byte of the old file is touched.
TEST(TemporaryFile, ACopyInPlaceThatCannotFitLeavesTheOldFile) {
  testsupport::SmallDisk disk(64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  const std::string target = disk.File("picture.bmp");
  const std::string earlier(4 * 1024, 'o');
  WriteAll(target, earlier);
  fs::create_hard_link(target, disk.File("second name.bmp"));
  // Room for the temporary copy beside the old file, not for the old file
  // grown to the new length as well.
  const std::string later(40 * 1024, 'n');
  std::string message;
  try {
    TTemporaryFile temporary(target);
    ASSERT_EQ(temporary.Method(), TReplaceMethod::InPlace);
    WriteThrough(temporary, later);
    temporary.Commit();
  } catch (const EWriteError& e) {
    message = ErrorText(e);
  }
  EXPECT_EQ(message, "Stream write error (\"" + target + "\": No space left on device)");
  EXPECT_TRUE(ReadAll(target) == earlier) << "the old file was touched";
  EXPECT_EQ(NamesIn(fs::path(target).parent_path()),
            (std::vector<std::string>{"picture.bmp", "second name.bmp"}));
}

}  // namespace
}  // namespace nivellum
