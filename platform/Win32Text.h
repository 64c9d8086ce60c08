#pragma once

// Windows only: the library keeps text in UTF-8 and talks to Windows in
// UTF-16 through the wide-character API.

#include <string>

namespace nivellum::win32 {

// Bytes that are not valid UTF-8 stand for themselves (Latin-1), so that any
// 8-bit string still names something.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

// Where a piece of text that starts at `from` and holds at most `limit` units
// ends: never between the two halves of a surrogate pair, and always after at
// least one whole character, so pieces written one by one (WriteConsoleW's)
// each hold whole characters.
size_t PieceEnd(const std::wstring& text, size_t from, size_t limit);

}  // namespace nivellum::win32
