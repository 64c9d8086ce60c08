#pragma once

#include <string>

namespace nivellum {

// Makes the folder a plain window run writes its card into the current one.
// That is the folder the program was started in, except for an installed
// copy on Windows started in its own folder (the Start-menu shortcut, or a
// double-click there): the install folder is no place for a user's files,
// and the card goes to the user's Documents folder as Windows knows it
// (redirected or not). Returns an empty string, or the reason the card
// cannot be saved anywhere the user expects; the caller then shows the card
// without saving it.
std::string EnterCardFolder();

}  // namespace nivellum
