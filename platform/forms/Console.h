#pragma once

#include <string>

namespace nivellum {

// Where a program without a console of its own (a Windows GUI program) has
// its standard output and error go to the console of the process that
// started it, when there is one and they are not redirected already. Called
// for the options only: a window run that held on to a console would end
// with it. Does nothing where programs always inherit their parent's
// terminal.
void UseParentConsole();

enum class TStdStream { Output, Error };

// Whether the stream leads anywhere. A Windows GUI program started from
// Explorer or Win+R has neither a console nor redirected streams.
bool StdStreamOpen(TStdStream stream);

// Writes UTF-8 text to standard output or error: as UTF-16 where the stream
// is a Windows console, so that it reads right in any code page, and as the
// bytes themselves to a file, a pipe or a terminal. False when the write
// fails.
bool WriteStd(TStdStream stream, const std::string& text);

// Text that has no stream to go to, in a message box with an OK button.
void ShowTextBox(const std::string& caption, const std::string& text, bool error);

}  // namespace nivellum
