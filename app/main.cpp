#include <exception>

#include "app/MainForm.h"
#include "platform/forms/Forms.h"

using namespace nivellum;

int main() {
  try {
    Application->Initialize();
    Application->Title = "Nivellum monitor test generator";
    Application->CreateForm(Form1);
    Application->Run();
  } catch (...) {
    // Errors inside the window's events are shown there; this is for the rest.
    Application->ShowException(std::current_exception());
    return 1;
  }
  return 0;
}
