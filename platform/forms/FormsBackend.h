#pragma once

// What the window layer's backends share: the parts of forms and the
// application object that behave the same on every window system.

#include <exception>
#include <string>

#include "platform/Classes.h"

namespace nivellum {

// Runs an event handler; an error that escapes it goes to the error box.
void RunFormEvent(const TNotifyEvent& handler, TObject* sender);

// The message an error carries, as the error box shows it before the
// full-stop rule.
std::string ExceptionMessage(const std::exception_ptr& error);

}  // namespace nivellum
