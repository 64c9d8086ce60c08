/*
 * Builds whole-count transfers and stream copying on the virtual Read, Write and Seek, and adds a
 * stream held in memory, saving through a temporary file and a list of strings. A short transfer
 * in ReadBuffer or WriteBuffer ends in a virtual raise method, which lets a file stream name its
 * file. Memory streams load and save through these same calls, so a short transfer reaches the
 * caller as an exception.
 */
#include "platform/Classes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"

namespace nivellum {

// ---------------------------------------------------------------------------
// TStream

int64_t TStream::GetSize() {
  // Measured by seeking to the end and back, so the stream must be able to seek and its position
  // moves for a moment.
  const int64_t position = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(position, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, int64_t count) {
  if (count != 0 && Read(buffer, count) != count) RaiseReadError();
}

void TStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count != 0 && Write(buffer, count) != count) RaiseWriteError();
}

void TStream::RaiseWriteError() {
  throw EWriteError();
}

namespace {

bool AtEndOfStream(TStream& stream) {
  // A negative position does not count as the end, so a short read there raises EReadError itself,
  // not EEndOfStream.
  const int64_t position = stream.Seek(0, TSeekOrigin::soCurrent);
  return position >= 0 && position >= stream.GetSize();
}

}  // namespace

void TStream::RaiseReadError() {
  // Nothing failed but the data ran out.
  if (AtEndOfStream(*this)) throw EEndOfStream();
  throw EReadError();
}

void TFileStream::RaiseReadError() {
  const std::string name = ExpandFileName(FShownName);
  // The stored system error is tested first, because a failed read with the position at the end
  // would otherwise pass for data that ran out.
  if (FReadError != 0) throw EReadError(SReadError, name, FReadError);
  if (AtEndOfStream(*this)) throw EEndOfStream(name);
  throw EReadError(SReadError, name, 0);
}

EStreamError::EStreamError(std::string message, std::string fileName, int systemError)
    : EStreamError(std::move(message), std::move(fileName), systemError,
                   systemError != 0 ? SysErrorMessage(systemError) : std::string()) {}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  constexpr int64_t kChunk = 64 * 1024;
  // Holds at least one byte, even for an empty source, and at most 64 KiB: a count of 150000 moves
  // as 65536, 65536 and 18928.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(std::max<int64_t>(count, 1), kChunk)));
  const int64_t total = count;
  while (count > 0) {
    const int64_t n = std::min(count, kChunk);
    source.ReadBuffer(buffer.data(), n);
    WriteBuffer(buffer.data(), n);
    count -= n;
  }
  return total;
}

// ---------------------------------------------------------------------------
// TMemoryStream

int64_t TMemoryStream::Read(void* buffer, int64_t count) {
  const int64_t size = GetSize();
  if (count <= 0 || FPosition < 0 || FPosition >= size) return 0;
  const int64_t n = std::min(count, size - FPosition);
  std::memcpy(buffer, FData.data() + FPosition, static_cast<size_t>(n));
  FPosition += n;
  return n;
}

int64_t TMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0 || FPosition < 0) return 0;
  // Compared by subtraction, since FPosition + count could itself overflow, which is undefined for
  // signed integers.
  if (count > std::numeric_limits<int64_t>::max() - FPosition) throw EOutOfMemory();
  const int64_t end = FPosition + count;
  // Seek may have put the position past the end, and resizing fills the gap with zeros: with 4
  // bytes held, position 10 and count 2, the size becomes 12 and bytes 4 to 9 are zero.
  if (end > GetSize()) SetSize(end);
  std::memcpy(FData.data() + FPosition, buffer, static_cast<size_t>(count));
  FPosition = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  switch (origin) {
    case TSeekOrigin::soBeginning:
      FPosition = offset;
      break;
    case TSeekOrigin::soCurrent:
      FPosition += offset;
      break;
    case TSeekOrigin::soEnd:
      FPosition = GetSize() + offset;
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) newSize = 0;
  if (static_cast<uint64_t>(newSize) > FData.max_size()) throw EOutOfMemory();
  try {
    FData.resize(static_cast<size_t>(newSize));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    throw EOutOfMemory();
  }
  // Shrinking pulls the position back to the new end; growing leaves it alone, which Write needs
  // for its copy.
  if (FPosition > newSize) FPosition = newSize;
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::LoadFromStream(TStream& stream) {
  stream.SetPosition(0);
  const int64_t count = stream.GetSize();
  if (count < 0 || static_cast<uint64_t>(count) > FData.max_size()) throw EOutOfMemory();
  // Read into a fresh block so that a failed read leaves the old content.
  std::vector<uint8_t> data;
  try {
    data.resize(static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  stream.ReadBuffer(data.data(), count);
  FData = std::move(data);
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& stream) {
  // Starts at the first byte whatever the current position is.
  stream.WriteBuffer(FData.data(), GetSize());
}

void TMemoryStream::LoadFromFile(const std::string& fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TMemoryStream::SaveToFile(const std::string& fileName) {
  SaveStreamToFile(fileName, [this](TStream& stream) { SaveToStream(stream); });
}

void SaveStreamToFile(const std::string& fileName, const std::function<void(TStream&)>& write) {
  TTemporaryFile temporary(fileName);
  // Declared after temporary, so when write throws, the stream is destroyed, and its file closed,
  // before temporary is.
  TFileStream stream(temporary.Path(), fmCreate, fileName);
  write(stream);
  // A write the system reports only at the close fails the save as well.
  stream.Close();
  temporary.Commit();
}

// ---------------------------------------------------------------------------
// TStringList

int TStringList::Add(const std::string& s) {
  FStrings.push_back(s);
  // The new string's index, 0 for the first.
  return Count() - 1;
}

std::string TStringList::Text() const {
  std::string text;
  for (const std::string& line : FStrings) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace nivellum
