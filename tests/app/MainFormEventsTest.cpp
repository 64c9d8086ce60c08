// TForm1 when its create event fails, and when the program ends without Run:
// what it shows and what it exports. Each case runs the application in a
// process of its own, on Qt's offscreen platform. A failing show event (no
// font for the labels) has its one case where the user meets it, end to end
// on a display (tests/app/e2e.py, show_event_error); how the forms layer
// handles a failing event is FormsTest's.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "app/MainForm.h"
#include "platform/Exceptions.h"
#include "platform/forms/Forms.h"
#include "tests/app/ErrorBoxWatch.h"
#include "tests/app/LoopWatchdog.h"

namespace nivellum {
namespace {

namespace fs = std::filesystem;

// The create event fails as it would when the system is out of resources.
class TForm1FailingCreate : public TForm1 {
 public:
  TForm1FailingCreate() {
    OnCreate = [](TObject*) { throw Exception("Out of system resources"); };
  }
};

enum class TEnding { AfterRun, WithoutRun };

// The export files in the current directory, each after a space; the
// directory is removed.
std::string ListExports() {
  const fs::path dir = fs::current_path();
  std::set<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().rfind("grey.", 0) == 0)
      files.insert(entry.path().filename().string());
  std::string written;
  for (const std::string& name : files) written += " " + name;
  fs::remove_all(dir);
  return written;
}

template <typename Form>
void RunProgram(TEnding ending) {
  char pattern[] = "/tmp/nivellum-events-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::exit(3);
  // Exit handlers run last registered first: this one runs after the
  // application's own, so it sees what the teardown at exit left.
  if (ending == TEnding::WithoutRun)
    std::atexit([] { std::fprintf(stderr, "ended, files:%s\n", ListExports().c_str()); });
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  Application->Title = "Nivellum monitor test generator";
  Form* form = nullptr;
  if (ending == TEnding::WithoutRun) {
    Application->CreateForm(form);
    std::exit(0);  // as returning from main does
  }
  testsupport::ErrorBoxWatch watch([&form] { return form->Image; });
  Application->CreateForm(form);
  {
    testsupport::LoopWatchdog watchdog("the error box and the form to close");
    Application->Run();
  }
  std::fprintf(stderr, "%s%s\nfiles:%s\n", watch.Boxes.c_str(), watch.Shown.c_str(),
               ListExports().c_str());
  std::exit(0);
}

TEST(MainFormDeathTest, FailedCreateEventShowsTheBoxAndAnEmptyWindowAndExportsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProgram<TForm1FailingCreate>(TEnding::AfterRun), ::testing::ExitedWithCode(0),
              "Nivellum monitor test generator \\| Out of system resources\\.\n"
              "shown 1, picture empty 1\n"
              "files:\n");
}

// A program that creates its form and ends without Run: the form is torn
// down at exit, while Qt is still there, and its destroy event exports the
// bitmap as it is (nothing was drawn).
TEST(MainFormDeathTest, ProgramEndingWithoutRunExportsAndExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProgram<TForm1>(TEnding::WithoutRun), ::testing::ExitedWithCode(0),
              "ended, files: grey.bmp grey.png\n");
}

}  // namespace
}  // namespace nivellum
