#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/Export.h"

namespace nivellum {

// The root of the platform's class tree; a sender in notifications.
class NIVELLUM_API TObject {
 public:
  virtual ~TObject() = default;
};

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

// A byte stream with a position. Read and Write move what they can and say how
// much; ReadBuffer and WriteBuffer insist on the whole count.
class NIVELLUM_API TStream {
 public:
  virtual ~TStream() = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

  // Raises EReadError ("Stream read error") when fewer bytes arrive: an
  // EEndOfStream when the stream has ended, with the file's name and the
  // system's reason when a file's read failed.
  void ReadBuffer(void* buffer, int64_t count);
  // Raises EWriteError ("Stream write error") when fewer bytes are taken.
  void WriteBuffer(const void* buffer, int64_t count);
  // Copies count bytes from source's position; count 0 copies the whole
  // source from its beginning. Returns the bytes copied.
  int64_t CopyFrom(TStream& source, int64_t count);

 protected:
  // Raised by WriteBuffer for a short write; a stream that knows its file and
  // the system's reason puts them on the error.
  [[noreturn]] virtual void RaiseWriteError();
  // Raised by ReadBuffer for a short read: EEndOfStream when the position is
  // at the end, EReadError otherwise; a file stream names its file.
  [[noreturn]] virtual void RaiseReadError();
};

// File open modes: one access mode or fmCreate, combined with one share mode.
enum : uint16_t {
  fmOpenRead = 0x0000,
  fmOpenWrite = 0x0001,
  fmOpenReadWrite = 0x0002,
  fmShareExclusive = 0x0010,
  fmShareDenyWrite = 0x0020,
  fmShareDenyNone = 0x0040,
  fmCreate = 0xFF00,
};

// A file on disk. fmCreate truncates or creates the file, opened for reading
// and writing and held exclusively; other modes open an existing file.
// Share modes are advisory locks (flock): they keep out other processes that
// ask for them too, which is what Linux allows.
// Failures: EFCreateError / EFOpenError with "Cannot create file "%s". %s" /
// "Cannot open file "%s". %s", the full path and the system's reason without
// trailing blanks, line breaks and full stops; EWriteError "Stream write
// error" with the full path and the system's reason beside the message.
// shownName, where given, is the name errors give in place of fileName: the
// target of a save, not the temporary file written for it.
class NIVELLUM_API TFileStream : public TStream {
 public:
  TFileStream(const std::string& fileName, uint16_t mode, const std::string& shownName = {});
  ~TFileStream() override;
  TFileStream(const TFileStream&) = delete;
  TFileStream& operator=(const TFileStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t newSize) override;

  // Closes the file now and raises EWriteError "Stream write error" when the
  // system reports a failure that a late write brought (a network file
  // system, a full disk): whoever keeps the file checks this. The destructor
  // closes an open file without a word. Nothing else may be called after.
  void Close();

  const std::string& FileName() const { return FFileName; }
  int Handle() const { return FHandle; }

 protected:
  [[noreturn]] void RaiseWriteError() override;
  [[noreturn]] void RaiseReadError() override;

 private:
  std::string FFileName;
  std::string FShownName;
  int FHandle = -1;
  int FWriteError = 0;  // the system's error code of the last short write
  int FReadError = 0;   // the system's error code of the last failed read
};

// Writes fileName through a temporary file beside it that replaces it only
// when write has returned and the file has closed without an error, so a
// failed save leaves an earlier file as it was.
// Errors name fileName: "Cannot create file "%s". %s", "Stream write error".
NIVELLUM_API void SaveStreamToFile(const std::string& fileName, const std::function<void(TStream&)>& write);

// A growable block of memory.
class NIVELLUM_API TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FData.size()); }
  void SetSize(int64_t newSize) override;

  void Clear();
  // Replaces the content with the whole of stream, from its beginning.
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }

 private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// An ordered list of strings, duplicates kept.
class NIVELLUM_API TStringList {
 public:
  int Add(const std::string& s);
  void Clear() { FStrings.clear(); }
  int Count() const { return static_cast<int>(FStrings.size()); }
  const std::string& operator[](int index) const { return FStrings.at(static_cast<size_t>(index)); }
  const std::string& Strings(int index) const { return (*this)[index]; }
  // Every line followed by a line break.
  std::string Text() const;
  auto begin() const { return FStrings.begin(); }
  auto end() const { return FStrings.end(); }

 private:
  std::vector<std::string> FStrings;
};

}  // namespace nivellum
