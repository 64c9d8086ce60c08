/*
 * Converts text between UTF-8 and UTF-16 and finds where long UTF-16 text may be cut. Both
 * conversions ask Windows for the length, size a string to it and convert into that; empty text
 * returns first, because these calls fail on a length of 0.
 */
#include "platform/Win32Text.h"

#include <windows.h>

#include <algorithm>

namespace nivellum::win32 {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  // One malformed sequence makes the count 0, and then the whole text is widened byte by byte, its
  // valid sequences included.
  if (count <= 0) {
    std::wstring latin1;
    for (unsigned char ch : text) latin1 += static_cast<wchar_t>(ch);
    return latin1;
  }
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), count);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int count =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(count > 0 ? count : 0), '\0');
  if (count > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), count, nullptr, nullptr);
  }
  return narrow;
}

size_t PieceEnd(const std::wstring& text, size_t from, size_t limit) {
  const auto high = [](wchar_t ch) { return ch >= 0xD800 && ch <= 0xDBFF; };
  const auto low = [](wchar_t ch) { return ch >= 0xDC00 && ch <= 0xDFFF; };
  if (from >= text.size()) return text.size();
  size_t end = from + std::min(limit, text.size() - from);
  // Reads the unit before end, so limit must be at least 1.
  if (end < text.size() && high(text[end - 1]) && low(text[end])) {
    // The pair stays whole: in the next piece, or in this one when it is all
    // the piece would hold.
    end = end - 1 > from ? end - 1 : end + 1;
  }
  return end;
}

}  // namespace nivellum::win32
