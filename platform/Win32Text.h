#pragma once

// Windows only: the library keeps text in UTF-8 and talks to Windows in
// UTF-16 through the wide-character API.

#include <string>

namespace nivellum::win32 {

// Bytes that are not valid UTF-8 stand for themselves (Latin-1), so that any
// 8-bit string still names something.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);

}  // namespace nivellum::win32
