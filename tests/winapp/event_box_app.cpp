// The program's window with one of its events made to fail after doing its
// own work, so that the error box of that event opens; the end-to-end test
// ends the session while the box is open. The card's create and show events
// cannot fail on their own short of running out of memory.
//
//   event_box_app.exe create | show

#include <string>

#include "app/MainForm.h"
#include "platform/Exceptions.h"
#include "platform/forms/Forms.h"

using namespace nivellum;

namespace {

std::string gFailing;

class TFailingForm : public TForm1 {
 public:
  TFailingForm() {
    FailAfter(OnCreate, "create");
    FailAfter(OnShow, "show");
  }

 private:
  static void FailAfter(TNotifyEvent& event, const std::string& name) {
    if (gFailing != name) return;
    event = [own = event, name](TObject* sender) {
      own(sender);
      throw Exception("Planted failure of the " + name + " event");
    };
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gFailing = argv[1];
  Application->Initialize();
  Application->Title = "Nivellum monitor test generator";
  TFailingForm* form = nullptr;
  Application->CreateForm(form);
  Application->Run();
  return 0;
}
