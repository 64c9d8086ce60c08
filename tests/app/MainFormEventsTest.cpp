// TForm1 when its create or show event fails: the error box says why, the
// window is shown all the same, and the image control stays empty. Each case
// runs the application in a process of its own, on Qt's offscreen platform.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

// A fontconfig set-up that knows no font at all: the card's labels cannot be
// drawn, so the show event fails halfway through drawing.
void HideAllFonts(const fs::path& dir) {
  const fs::path config = dir / "no-fonts.conf";
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n<fontconfig></fontconfig>\n";
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
}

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
void RunProgram(bool withoutFonts, TEnding ending = TEnding::AfterRun) {
  char pattern[] = "/tmp/nivellum-events-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) std::exit(3);
  const fs::path dir = fs::current_path();
  if (withoutFonts) HideAllFonts(dir);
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
  EXPECT_EXIT(RunProgram<TForm1FailingCreate>(false), ::testing::ExitedWithCode(0),
              "Nivellum monitor test generator \\| Out of system resources\\.\n"
              "shown 1, picture empty 1\n"
              "files:\n");
}

// The show event fails after the card's halves are filled; the destroy event
// still exports the bitmap as it was left. The message ends in a quote, which
// sorts before the full stop, so the box adds none.
TEST(MainFormDeathTest, FailedShowEventShowsTheBoxAndAnEmptyWindow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProgram<TForm1>(true), ::testing::ExitedWithCode(0),
              "Nivellum monitor test generator \\| Cannot find font \"MS Sans Serif\"\n"
              "shown 1, picture empty 1\n"
              "files: grey.bmp grey.png\n");
}

// A program that creates its form and ends without Run: the form is torn
// down at exit, while Qt is still there, and its destroy event exports the
// bitmap as it is (nothing was drawn).
TEST(MainFormDeathTest, ProgramEndingWithoutRunExportsAndExitsCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunProgram<TForm1>(false, TEnding::WithoutRun), ::testing::ExitedWithCode(0),
              "ended, files: grey.bmp grey.png\n");
}

}  // namespace
}  // namespace nivellum
