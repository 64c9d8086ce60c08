// A GUI program starts without a console; its options still answer in the
// console it was started from, or in a message box when there is none.

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/Win32Text.h"
#include "platform/forms/Console.h"
#include "platform/forms/Win32Api.h"

namespace nivellum {

namespace {

// Units per WriteConsoleW call: older consoles refuse a write beyond their
// 64 KB buffer.
constexpr size_t kConsolePiece = 8192;

DWORD HandleNumber(TStdStream stream) {
  return stream == TStdStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

std::FILE* FileOf(TStdStream stream) {
  return stream == TStdStream::Output ? stdout : stderr;
}

// Whether the handle already leads somewhere (a file, a pipe, a console
// handed down), in which case it stays as it is.
bool Usable(DWORD which) {
  const HANDLE handle = GetStdHandle(which);
  return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
         GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

// Points descriptor number, and the C stream on it, at the console. A stream
// that started without a handle has no descriptor to reopen (freopen refuses
// it on some runtimes), so the descriptor is set in place and the stream is
// given it.
void UseConsoleFor(FILE* stream, int number, DWORD which) {
  const HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
  if (descriptor < 0) {
    CloseHandle(console);
    return;
  }
  std::fflush(stream);
  if (_dup2(descriptor, number) == 0) {
    if (_fileno(stream) != number) stream->_file = number;
    SetStdHandle(which, reinterpret_cast<HANDLE>(_get_osfhandle(number)));
  }
  _close(descriptor);
}

}  // namespace

void UseParentConsole() {
  const bool output = Usable(STD_OUTPUT_HANDLE);
  const bool error = Usable(STD_ERROR_HANDLE);
  if (output && error) return;
  // Access denied: the process has a console already (some systems hand a
  // GUI program its parent's); its streams still need pointing at it.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
  if (!output) UseConsoleFor(stdout, 1, STD_OUTPUT_HANDLE);
  if (!error) UseConsoleFor(stderr, 2, STD_ERROR_HANDLE);
}

bool StdStreamOpen(TStdStream stream) {
  return Usable(HandleNumber(stream));
}

bool WriteStd(TStdStream stream, const std::string& text) {
  std::FILE* file = FileOf(stream);
  const HANDLE handle = GetStdHandle(HandleNumber(stream));
  DWORD mode = 0;
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode))
    return std::fputs(text.c_str(), file) != EOF && std::fflush(file) == 0;
  // A console shows UTF-8 bytes in its own code page; UTF-16 it shows as is.
  if (std::fflush(file) != 0) return false;
  std::wstring wide;
  for (const wchar_t ch : win32::Widen(text)) {
    if (ch == L'\n') wide += L'\r';
    wide += ch;
  }
  // In pieces, each of whole characters: a console given half a surrogate
  // pair shows a replacement character for each half.
  for (size_t done = 0; done < wide.size();) {
    const auto chunk = static_cast<DWORD>(win32::PieceEnd(wide, done, kConsolePiece) - done);
    DWORD written = 0;
    if (!WriteConsoleW(handle, wide.data() + done, chunk, &written, nullptr) || written == 0)
      return false;
    done += written;
  }
  return true;
}

void ShowTextBox(const std::string& caption, const std::string& text, bool error) {
  MessageBoxW(
      nullptr, win32::Widen(text).c_str(), win32::Widen(caption).c_str(),
      MB_OK | (error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_SETFOREGROUND | MB_TASKMODAL);
}

}  // namespace nivellum
