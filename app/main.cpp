#include <cerrno>
#include <exception>
#include <string>
#include <vector>

#include "app/CardExport.h"
#include "app/CardFolder.h"
#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "app/PlainRun.h"
#include "platform/Exceptions.h"
#include "platform/ProgramArguments.h"
#include "platform/SourceDateEpoch.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"
#include "platform/forms/Console.h"
#include "platform/forms/DisplayCheck.h"
#include "platform/forms/Forms.h"

using namespace nivellum;

namespace {

// Exit codes besides 0.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// How long --check-display waits for the window's first paint.
constexpr int kPaintTimeoutMs = 20000;

constexpr const char* kTitle = "Nivellum monitor test generator";

int Print(const std::string& text);
int PrintError(const std::string& text);

// The window. Once its first paint is on screen the display is checked: a
// normal run warns on stderr of each problem found; with --check-display the
// report goes to stdout and the window closes without writing the card, and
// the exit code says whether a problem was found (1) or some checks could
// not run (3). With a reason in unsaved, the card has no folder to go to: the
// user is told so and the card is shown without being written anywhere.
int RunWindow(bool checkDisplay, const std::string& unsaved = {}) {
  int result = 0;
  try {
    Application->Initialize();
    Application->Title = kTitle;
    Application->CreateForm(Form1);
    if (checkDisplay) {
      result = kExitFailure;
      Form1->OnDestroy = nullptr;
    }
    if (!unsaved.empty()) {
      Form1->OnDestroy = nullptr;
      ShowTextBox(kTitle, unsaved + ".\nThe card is shown, but it will not be saved.", true);
    }
    CheckDisplayAfterFirstPaint(
        *Form1, *Form1->Image,
        [checkDisplay, &result](const TDisplayReport& report) {
          if (!checkDisplay) {
            const std::vector<std::string> warnings = DisplayWarnings(report);
            if (StdStreamOpen(TStdStream::Error))
              for (const std::string& line : warnings) WriteStd(TStdStream::Error, line + "\n");
            // Most users start the program from a menu and never see stderr:
            // the window itself says so, without a box in front of the card.
            if (!warnings.empty()) {
              // The box speaks for the program: the lines without its name.
              const std::string prefix = "nivellum: warning: ";
              std::string text;
              for (const std::string& line : warnings)
                text += (line.starts_with(prefix) ? line.substr(prefix.size()) : line) + "\n";
              Form1->ShowDisplayWarning(text + "\n" + FormatDisplayReport(report));
            }
            return;
          }
          const int printed = Print(FormatDisplayReport(report));
          result = printed != 0 ? printed : DisplayCheckExitCode(report);
          Form1->Close();
        },
        checkDisplay ? kPaintTimeoutMs : 0);
    Application->Run();
  } catch (...) {
    // Errors inside the window's events are shown there; this is for the rest.
    Application->ShowException(std::current_exception());
    return kExitFailure;
  }
  return result;
}

// Text for stdout; a failed write (a full disk, a closed pipe) is an error,
// reported once with the system's reason, as coreutils do. Where stdout leads
// nowhere (a Windows GUI program started from Explorer or Win+R), the text is
// shown in a message box: an option never answers with nothing.
int Print(const std::string& text) {
  if (!StdStreamOpen(TStdStream::Output)) {
    ShowTextBox(kTitle, text, false);
    return 0;
  }
  errno = 0;
  if (!WriteStd(TStdStream::Output, text)) {
    const int error = errno;
    const std::string reason = error != 0 ? ": " + SysErrorMessage(error) : std::string();
    PrintError("nivellum: cannot write to standard output" + reason + "\n");
    return kExitFailure;
  }
  return 0;
}

int PrintError(const std::string& text) {
  if (!StdStreamOpen(TStdStream::Error))
    ShowTextBox(kTitle, text, true);
  else
    WriteStd(TStdStream::Error, text);
  return kExitFailure;
}

int RunExport(const std::string& directory) {
  try {
    // The same card gives the same grey.png when the time is fixed.
    if (const std::string problem = UseSourceDateEpoch(); !problem.empty())
      return PrintError("nivellum: " + problem + "\n");
    const TExportedFiles files = ExportTestCard(directory);
    return Print("Wrote " + files.Png + " and " + files.Bmp + "\n");
  } catch (const std::exception& e) {
    return PrintError("nivellum: " + ErrorText(e) + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a signal during the close (SIGTERM at log-out,
  // SIGHUP when the terminal goes) removes the temporary file of the save
  // under way, as in the converter.
  TTemporaryFile::RemoveAllOnInterrupt();
  // Options are settled before anything opens the display, so none of them needs one.
  TCommandLine commandLine;
  try {
    commandLine = ParseCommandLine(ProgramArguments(argc, argv));
  } catch (const EUsageError& e) {
    UseParentConsole();
    PrintError("nivellum: " + std::string(e.what()) + "\n" + UsageText());
    return kExitUsage;
  }
  // The options answer in the console they were typed in; the window does not
  // hold on to one, which could end it before the card is written.
  if (commandLine.Mode != TProgramMode::Window) UseParentConsole();

  switch (commandLine.Mode) {
    case TProgramMode::Window:
      // The folder is settled before the window opens, in the process that
      // writes the card.
      return RunPlainWindow([] { return RunWindow(false, EnterCardFolder()); });
    case TProgramMode::CheckDisplay:
      return RunWindow(true);
    case TProgramMode::Help:
      return Print(UsageText());
    case TProgramMode::Version:
      return Print(VersionText() + "\n");
    case TProgramMode::Export:
      return RunExport(commandLine.Argument);
  }
  return kExitFailure;
}
