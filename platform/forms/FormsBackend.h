#pragma once

// What the window layer's backends share: the parts of forms and the
// application object that behave the same on every window system.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "platform/Classes.h"

namespace nivellum {

// Runs an event handler; an error that escapes it goes to the error box.
void RunFormEvent(const TNotifyEvent& handler, TObject* sender);

// The message an error carries, as the error box shows it before the
// full-stop rule.
std::string ExceptionMessage(const std::exception_ptr& error);

// printf-style text for reports, cut at 511 bytes.
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A row of width pixels, each pixelBytes wide, with every pixel repeated
// factor times: out holds width x factor pixels. The rows of a picture
// magnified by whole-number replication are these rows, each repeated factor
// times down.
void WidenRow(const uint8_t* in, uint8_t* out, int width, size_t pixelBytes, int factor);

// Each backend: runs work once from the message loop after the delay.
void RunAfterDelay(int milliseconds, std::function<void()> work);

}  // namespace nivellum
