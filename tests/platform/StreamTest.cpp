/*
 * Checks the memory and file streams and the string list, with real files in a temporary folder
 * that each file test makes for itself. Read, Write and Seek answer with a count or a position,
 * while ReadBuffer, WriteBuffer and CopyFrom turn a short transfer into an exception, and the
 * tests hold the two kinds apart. Error texts are compared word for word, with the full path and
 * the system's reason. Locks last as long as the stream that took them, so the scope of each
 * stream object is part of its test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "tests/support/FileContent.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

namespace fs = std::filesystem;

using testsupport::TempDir;

// Takes at most FLimit bytes in total, as a full disk would.
class TLimitedStream : public TMemoryStream {
 public:
  explicit TLimitedStream(int64_t limit) : FLimit(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    // Room is counted from the size, not the position, so a full stream also refuses to overwrite
    // bytes it already has. With a limit of 5 and an empty stream, a write of 8 passes on 5.
    const int64_t n = std::min(count, FLimit - GetSize());
    return n > 0 ? TMemoryStream::Write(buffer, n) : 0;
  }

 private:
  int64_t FLimit;
};

// Gives the message of the E that action throws, so that one comparison checks both type and text.
// An exception of another type passes through and fails the test, and no exception gives a text
// that matches none of the expected messages.
template <typename E>
std::string MessageOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.Message();
  }
  return "(no exception)";
}

TEST(Stream, ReadBufferShortOfDataRaisesReadError) {
  TMemoryStream stream;
  const char data[10] = {};
  stream.WriteBuffer(data, 10);
  stream.SetPosition(0);
  // Large enough for the whole request, so that the data runs short and not the buffer.
  char buffer[12];
  EXPECT_EQ(MessageOf<EReadError>([&] { stream.ReadBuffer(buffer, 12); }), "Stream read error");
}

TEST(Stream, WriteBufferRefusedRaisesWriteError) {
  TLimitedStream stream(5);
  const char data[8] = {};
  EXPECT_EQ(MessageOf<EWriteError>([&] { stream.WriteBuffer(data, 8); }), "Stream write error");
  // The part that fitted stays, as on a full disk.
  EXPECT_EQ(stream.GetSize(), 5);
}

// Zero counts succeed even where no byte could move (a full stream, the end
// of the data), and move neither the position nor the size.
TEST(Stream, ZeroCountsMoveNothing) {
  TLimitedStream full(3);
  full.WriteBuffer("abc", 3);
  // A position inside the data, where a stray move in either direction would show.
  full.SetPosition(1);
  // With a count of zero the buffer may be null.
  full.WriteBuffer(nullptr, 0);
  EXPECT_EQ(full.GetPosition(), 1);
  EXPECT_EQ(full.GetSize(), 3);

  full.SetPosition(3);
  char untouched = 'x';
  full.ReadBuffer(&untouched, 0);
  EXPECT_EQ(full.GetPosition(), 3);
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(full.Memory()), 3), "abc");
}

TEST(Stream, CopyFromZeroCopiesWholeSourceFromItsStart) {
  TMemoryStream source;
  source.WriteBuffer("abcdef", 6);  // position now at the end
  TMemoryStream dest;
  // Zero means the whole source, and the copy rewinds it first; read from the position left at 6,
  // nothing would come.
  EXPECT_EQ(dest.CopyFrom(source, 0), 6);
  ASSERT_EQ(dest.GetSize(), 6);
  EXPECT_EQ(std::memcmp(dest.Memory(), "abcdef", 6), 0);

  source.SetPosition(2);
  TMemoryStream part;
  // A count other than zero starts at the source's position: from 2, three bytes are "cde", which
  // leaves the source at 5.
  EXPECT_EQ(part.CopyFrom(source, 3), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(part.Memory()), 3), "cde");
  EXPECT_THROW(part.CopyFrom(source, 5), EReadError);  // only "f" is left
}

TEST(MemoryStream, SeekSizeAndGrowth) {
  TMemoryStream stream;
  EXPECT_EQ(stream.GetSize(), 0);
  stream.WriteBuffer("hello", 5);
  EXPECT_EQ(stream.GetPosition(), 5);
  // Offsets from the end are negative to go back: 5 - 2 = 3, and one step on from there is 4.
  EXPECT_EQ(stream.Seek(-2, TSeekOrigin::soEnd), 3);
  EXPECT_EQ(stream.Seek(1, TSeekOrigin::soCurrent), 4);
  EXPECT_EQ(stream.Seek(0, TSeekOrigin::soBeginning), 0);

  // Writing past the end fills the gap with zeros.
  stream.SetPosition(8);
  stream.WriteBuffer("!", 1);
  ASSERT_EQ(stream.GetSize(), 9);
  // Both strings get their length, since the zeros at 5 to 7 would end a C string before the "!"
  // at 8.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.Memory()), 9),
            std::string("hello\0\0\0!", 9));

  // Shrinking pulls the position back to the new end.
  stream.SetSize(3);
  EXPECT_EQ(stream.GetSize(), 3);
  EXPECT_EQ(stream.GetPosition(), 3);
  char c;
  EXPECT_EQ(stream.Read(&c, 1), 0);

  // Reads from before the start or past the end take nothing.
  stream.Seek(-1, TSeekOrigin::soBeginning);
  EXPECT_EQ(stream.Read(&c, 1), 0);
  // Unlike the gap filled above, a position before the start has no place for the byte, so Write
  // returns 0 and does not throw.
  EXPECT_EQ(stream.Write("x", 1), 0);
  stream.Clear();
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(stream.GetPosition(), 0);
}

TEST(MemoryStream, FileRoundTripAndFailedLoadKeepsContent) {
  TempDir dir;
  TMemoryStream stream;
  stream.WriteBuffer("content", 7);
  stream.SaveToFile(dir.File("a.bin"));
  EXPECT_EQ(ReadAll(dir.File("a.bin")), "content");

  TMemoryStream loaded;
  loaded.LoadFromFile(dir.File("a.bin"));
  EXPECT_EQ(loaded.GetSize(), 7);
  // Loading leaves the position at the start, ready to read, where writing the same bytes would
  // leave it at 7.
  EXPECT_EQ(loaded.GetPosition(), 0);

  // The file has to be opened before the old content is let go, or the size checked next would not
  // still be 7.
  EXPECT_THROW(loaded.LoadFromFile(dir.File("missing.bin")), EFOpenError);
  EXPECT_EQ(loaded.GetSize(), 7);
}

TEST(FileStream, CreateOverDirectoryNamesFullPath) {
  TempDir dir;
  const std::string path = dir.File("grey.png");
  // A directory under the name makes the creation fail even for root, whom permissions would not
  // stop.
  fs::create_directory(path);
  EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream stream(path, fmCreate); }),
            "Cannot create file \"" + path + "\". Is a directory");
}

// A stream on a save's temporary file names the file the save is for.
TEST(FileStream, AShownNameIsTheOneErrorsGive) {
  TempDir dir;
  const std::string path = dir.File(".grey.png.Ab12Cd");
  fs::create_directory(path);
  const std::string shown = dir.File("grey.png");
  const std::string message =
      MessageOf<EFCreateError>([&] { TFileStream stream(path, fmCreate, shown); });
  // A search that may match only at 0 is a test for the beginning; the system's reason after it is
  // left open.
  EXPECT_EQ(message.rfind("Cannot create file \"" + ExpandFileName(shown) + "\". ", 0), 0u)
      << message;
}

TEST(FileStream, RelativeNameIsExpandedInMessage) {
  TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.File(""));
  fs::create_directory("sub");
  const std::string message =
      MessageOf<EFCreateError>([&] { TFileStream stream("sub/../sub", fmCreate); });
  // Asked while still inside the folder, because the system may spell it differently from
  // dir.File, for instance where the temporary folder is reached through a link.
  const std::string full = (fs::current_path() / "sub").string();
  // Put back before the check, since the current folder belongs to the whole process and later
  // tests would inherit it.
  fs::current_path(old);
  EXPECT_EQ(message, "Cannot create file \"" + full + "\". Is a directory");
}

TEST(FileStream, OpenMissingFileAndDirectory) {
  TempDir dir;
  const std::string missing = dir.File("none.bmp");
  EXPECT_EQ(
      MessageOf<EFOpenError>([&] { TFileStream stream(missing, fmOpenRead | fmShareDenyWrite); }),
      "Cannot open file \"" + missing + "\". No such file or directory");
  // A directory must not open as an empty file.
  fs::create_directory(dir.File("d"));
  // POSIX lets open() take a directory for reading, so the refusal needs a check of its own.
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream stream(dir.File("d"), fmOpenRead); }),
            "Cannot open file \"" + dir.File("d") + "\". Is a directory");
}

TEST(FileStream, CreateTruncatesLongerFile) {
  TempDir dir;
  const std::string path = dir.File("old.bin");
  WriteAll(path, std::string(1000, 'x'));
  {
    // The inner scope closes the stream before the file is read back.
    TFileStream stream(path, fmCreate);
    stream.WriteBuffer("new", 3);
  }
  EXPECT_EQ(ReadAll(path), "new");
}

TEST(FileStream, ReadWriteSeekAndSetSize) {
  TempDir dir;
  const std::string path = dir.File("rw.bin");
  {
    TFileStream stream(path, fmCreate);
    stream.WriteBuffer("0123456789", 10);
    EXPECT_EQ(stream.GetSize(), 10);
    EXPECT_EQ(stream.GetPosition(), 10);
    stream.SetSize(4);
    // Cutting the file from 10 bytes to 4 also pulls the position back from 10.
    EXPECT_EQ(stream.GetPosition(), 4);
    stream.SetPosition(1);
    char buffer[8] = {};
    // From 1 only three of the four bytes are left. The zeros in the buffer end the string
    // compared next.
    EXPECT_EQ(stream.Read(buffer, 8), 3);
    EXPECT_STREQ(buffer, "123");
  }
  TFileStream reader(path, fmOpenRead | fmShareDenyWrite);
  char buffer[8];
  EXPECT_THROW(reader.ReadBuffer(buffer, 5), EReadError);
#ifndef _WIN32
  // The descriptor does not leak into programs this one starts.
  EXPECT_NE(::fcntl(reader.Handle(), F_GETFD) & FD_CLOEXEC, 0);
#endif
}

TEST(FileStream, LockHeldElsewhereRefusesCreateWithoutTruncating) {
  TempDir dir;
  const std::string path = dir.File("held.bin");
  WriteAll(path, "keep me");
  TFileStream reader(path, fmOpenRead | fmShareDenyWrite);
  // Shared locks coexist.
  EXPECT_NO_THROW(TFileStream second(path, fmOpenRead | fmShareDenyWrite));
  // The lock has to be won before the file is cut to nothing: truncating as part of the open would
  // raise the same error but lose "keep me".
  const std::string message = MessageOf<EFCreateError>([&] { TFileStream w(path, fmCreate); });
  EXPECT_EQ(message, "Cannot create file \"" + path + "\". Resource temporarily unavailable");
  EXPECT_EQ(ReadAll(path), "keep me");
}

TEST(FileStream, ExclusiveCreateKeepsReadersOut) {
  TempDir dir;
  const std::string path = dir.File("busy.bin");
  TFileStream writer(path, fmCreate);
  EXPECT_THROW(TFileStream reader(path, fmOpenRead | fmShareDenyWrite), EFOpenError);
  // Locks bind only streams that ask for one, so fmShareDenyNone opens the file while the writer
  // still holds it.
  EXPECT_NO_THROW(TFileStream unlocked(path, fmOpenRead | fmShareDenyNone));
}

TEST(StringList, KeepsOrderAndDuplicates) {
  TStringList list;
  EXPECT_EQ(list.Add("b"), 0);
  EXPECT_EQ(list.Add("a"), 1);
  EXPECT_EQ(list.Add("b"), 2);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list[1], "a");
  // The last item gets its line end too.
  EXPECT_EQ(list.Text(), "b\na\nb\n");
  EXPECT_THROW(list[3], std::out_of_range);
}

}  // namespace
}  // namespace nivellum
