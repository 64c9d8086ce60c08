#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/CardExport.h"
#include "app/CommandLine.h"
#include "app/MainForm.h"
#include "platform/Exceptions.h"
#include "platform/SysUtils.h"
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

int Print(const std::string& text);

// The window. Once its first paint is on screen the display is checked: a
// normal run warns on stderr of each problem found; with --check-display the
// report goes to stdout and the window closes without writing the card, and
// the exit code says whether a problem was found (1) or some checks could
// not run (3).
int RunWindow(bool checkDisplay) {
  int result = 0;
  try {
    Application->Initialize();
    Application->Title = "Nivellum monitor test generator";
    Application->CreateForm(Form1);
    if (checkDisplay) {
      result = kExitFailure;
      Form1->OnDestroy = nullptr;
    }
    CheckDisplayAfterFirstPaint(
        *Form1, *Form1->Image,
        [checkDisplay, &result](const TDisplayReport& report) {
          if (!checkDisplay) {
            for (const std::string& line : DisplayWarnings(report))
              std::fprintf(stderr, "%s\n", line.c_str());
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
// reported once with the system's reason, as coreutils do.
int Print(const std::string& text) {
  errno = 0;
  if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) != 0) {
    const int error = errno;
    const std::string reason = error != 0 ? ": " + SysErrorMessage(error) : std::string();
    std::fprintf(stderr, "nivellum: cannot write to standard output%s\n", reason.c_str());
    return kExitFailure;
  }
  return 0;
}

int RunExport(const std::string& directory) {
  try {
    const TExportedFiles files = ExportTestCard(directory);
    return Print("Wrote " + files.Png + " and " + files.Bmp + "\n");
  } catch (const Exception& e) {
    std::fprintf(stderr, "nivellum: %s\n", e.Message().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nivellum: %s\n", e.what());
  }
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  UseParentConsole();
  // Options are settled before anything opens the display, so none of them needs one.
  TCommandLine commandLine;
  try {
    commandLine = ParseCommandLine(ProgramArguments(argc, argv));
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "nivellum: %s\n%s", e.what(), UsageText().c_str());
    return kExitUsage;
  }

  switch (commandLine.Mode) {
    case TProgramMode::Window:
      return RunWindow(false);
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
