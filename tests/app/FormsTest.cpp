// The window layer without a display: Qt's offscreen platform runs the real
// application object, form, image control and button.

#include <gtest/gtest.h>

#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/forms/Forms.h"
#include "tests/app/ErrorBoxWatch.h"
#include "tests/app/LoopWatchdog.h"

namespace nivellum {
namespace {

struct BoxTextCase {
  const char* Name;
  std::string Message;
  std::string Text;
};

class ErrorBoxText : public ::testing::TestWithParam<BoxTextCase> {};

TEST_P(ErrorBoxText, AddsAFullStopAfterCharactersSortingAfterIt) {
  EXPECT_EQ(TApplication::ErrorBoxText(GetParam().Message), GetParam().Text);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ErrorBoxText,
    ::testing::Values(BoxTextCase{"Empty", "", ""},
                      BoxTextCase{"Letter", "Is a directory", "Is a directory."},
                      BoxTextCase{"FullStop", "Done.", "Done."},
                      BoxTextCase{"ExclamationSortsBefore", "Is not a valid PNG !",
                                  "Is not a valid PNG !"},
                      BoxTextCase{"SpaceSortsBefore", "trailing ", "trailing "},
                      BoxTextCase{"SlashSortsAfter", "path/", "path/."},
                      BoxTextCase{"Digit", "code 7", "code 7."},
                      BoxTextCase{"ByteAbove127", "caf\xc3\xa9", "caf\xc3\xa9."}),
    [](const auto& info) { return std::string(info.param.Name); });

// A form built like the program's: the events record what they saw.
class TRecordingForm : public TForm {
 public:
  static std::vector<std::string> Log;

  TRecordingForm()
      : TForm(TFormDescription{.Left = 30,
                               .Top = 40,
                               .ClientWidth = 200,
                               .ClientHeight = 150,
                               .BorderStyle = TBorderStyle::bsSingle,
                               .BorderIcons = biSystemMenu | biMinimize,
                               .Caption = "Recording"}) {
    Log.push_back("constructed");
    Image = AddControl<TImage>(TBounds{5, 6, 100, 100}, true);
    Button = AddControl<TButton>(TBounds{120, 110, 65, 25}, "Close");
    Button->OnClick = [this](TObject*) { Close(); };
    OnCreate = [this](TObject*) {
      Log.push_back("create, controls " + std::to_string(Image != nullptr && Button != nullptr) +
                    ", main form " + std::to_string(Application->GetMainForm() == this));
    };
    OnShow = [this](TObject*) {
      Log.push_back("show, visible " + std::to_string(GetVisible()));
      TBitmap picture;
      picture.SetPixelFormat(TPixelFormat::pf24bit);
      picture.SetSize(30, 20);
      Image->Picture().SetGraphic(&picture);
      // Once the loop runs, press the button as a user would.
      QTimer::singleShot(0, [this] {
        Log.push_back("loop, visible " + std::to_string(GetVisible()));
        Button->Click();
      });
    };
    OnDestroy = [this](TObject*) {
      const TBounds bounds = Image->GetBounds();
      Log.push_back("destroy, visible " + std::to_string(GetVisible()) + ", image " +
                    std::to_string(bounds.Width) + "x" + std::to_string(bounds.Height));
    };
  }

  TImage* Image;
  TButton* Button;
};

std::vector<std::string> TRecordingForm::Log;

TEST(FormLifecycle, EventsRunInThePlatformsOrder) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  Application->Title = "Recording test";
  TRecordingForm* form = nullptr;
  Application->CreateForm(form);
  EXPECT_EQ(Application->GetMainForm(), form);
  EXPECT_EQ(form->GetCaption(), "Recording");
  {
    testsupport::LoopWatchdog watchdog("the button's click to close the form");
    Application->Run();
  }
  EXPECT_TRUE(Application->GetTerminated());
  // The form becomes the main form only after its create event.
  const std::vector<std::string> want{"constructed", "create, controls 1, main form 0",
                                      "show, visible 0", "loop, visible 1",
                                      "destroy, visible 0, image 30x20"};
  EXPECT_EQ(TRecordingForm::Log, want);
}

// A program that creates its form and returns from main without Run: the
// forms, then Qt, must go while both are still whole, and the destroy event
// still runs, as it does after Run.
class TFormWithoutRun : public TForm {
 public:
  TFormWithoutRun() : TForm(TFormDescription{.ClientWidth = 100, .ClientHeight = 80}) {
    AddControl<TImage>(TBounds{0, 0, 50, 50}, true);
    AddControl<TButton>(TBounds{10, 10, 65, 25}, "Close");
    OnDestroy = [](TObject*) { std::fputs("destroy event ran\n", stderr); };
  }
};

void CreateFormAndEndWithoutRun() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  Application->Initialize();
  TFormWithoutRun* form = nullptr;
  Application->CreateForm(form);
  // As returning from main does: exit handlers, then static destructors.
  std::exit(0);
}

TEST(FormLifecycleDeathTest, ProgramEndingWithoutRunExitsCleanly) {
  // A fresh process: this binary's other tests have already run the application.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CreateFormAndEndWithoutRun(), ::testing::ExitedWithCode(0), "destroy event ran");
}

// An error escaping the create or the show event: the error box shows it, the
// form is created and shown all the same, and the show event's hand-over of
// the picture, which comes after the failure, never happens. This is the
// forms layer's rule, on a form of its own; the program's failing show event
// is the end-to-end case show_event_error (e2e.py).
enum class TFailingEvent { Create, Show };

class TFailingForm : public TForm {
 public:
  static TFailingEvent Failing;

  TFailingForm() : TForm(TFormDescription{.ClientWidth = 120, .ClientHeight = 90}) {
    Image = AddControl<TImage>(TBounds{5, 5, 40, 30}, true);
    OnCreate = [](TObject*) {
      if (Failing == TFailingEvent::Create) throw Exception("Out of system resources");
    };
    OnShow = [this](TObject*) {
      if (Failing == TFailingEvent::Show) throw Exception("Canvas does not allow drawing");
      TBitmap picture;
      picture.SetPixelFormat(TPixelFormat::pf24bit);
      picture.SetSize(40, 30);
      Image->Picture().SetGraphic(&picture);
    };
  }

  TImage* Image;
};

TFailingEvent TFailingForm::Failing = TFailingEvent::Create;

void RunFormWithFailingEvent(TFailingEvent failing) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  TFailingForm::Failing = failing;
  Application->Initialize();
  Application->Title = "Failing test";
  TFailingForm* form = nullptr;
  testsupport::ErrorBoxWatch watch([&form] { return form->Image; });
  Application->CreateForm(form);
  {
    testsupport::LoopWatchdog watchdog("the error box and the form to close");
    Application->Run();
  }
  std::fprintf(stderr, "%s%s\n", watch.Boxes.c_str(), watch.Shown.c_str());
  std::exit(0);
}

struct FailingEventCase {
  const char* Name;
  TFailingEvent Event;
  const char* Report;
};

class FormEventFailsDeathTest : public ::testing::TestWithParam<FailingEventCase> {};

TEST_P(FormEventFailsDeathTest, ErrorBoxThenTheFormIsShownWithoutItsPicture) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunFormWithFailingEvent(GetParam().Event), ::testing::ExitedWithCode(0),
              GetParam().Report);
}

INSTANTIATE_TEST_SUITE_P(
    Events, FormEventFailsDeathTest,
    ::testing::Values(FailingEventCase{"Create", TFailingEvent::Create,
                                       "Failing test \\| Out of system resources\\.\n"
                                       "shown 1, picture empty 0\n"},
                      FailingEventCase{"Show", TFailingEvent::Show,
                                       "Failing test \\| Canvas does not allow drawing\\.\n"
                                       "shown 1, picture empty 1\n"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace nivellum
