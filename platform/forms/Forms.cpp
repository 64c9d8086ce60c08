// The window layer's parts that are the same on every backend.

#include "platform/forms/Forms.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/Exceptions.h"
#include "platform/forms/FormsBackend.h"

namespace nivellum {

// Carries the error handling, text helpers and pixel widening every backend shares; errors
// escaping a form event end in the application's error box, so the caller carries on.
void RunFormEvent(const TNotifyEvent& handler, TObject* sender) {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
    Application->ShowException(std::current_exception());
  }
}

std::string FormatText(const char* format, ...) {
  // Longer results are cut to 511 characters plus the terminator.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

std::string ExceptionMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // With the file and the system's reason of a failed write.
    return ErrorText(e);
  } catch (...) {
    return "Unknown error";
  }
}

std::string TApplication::ErrorBoxText(const std::string& message) {
  std::string text = message;
  // Letters, digits and UTF-8 bytes sort above '.', so "Disk full" gains a full stop while
  // "Failed!" stays; unsigned, because plain char may be negative.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.'))
    text += '.';
  return text;
}

void TApplication::EndSession() {
  // Set first, so destroy events run by Teardown can see the session ending.
  FSessionEnding = true;
  Terminate();
  Teardown();
}

// With factor 3, pixels AB become AAABBB; out must hold width * factor * pixelBytes bytes.
void WidenRow(const uint8_t* in, uint8_t* out, int width, size_t pixelBytes, int factor) {
  for (int x = 0; x < width; ++x, in += pixelBytes)
    for (int copy = 0; copy < factor; ++copy, out += pixelBytes) std::memcpy(out, in, pixelBytes);
}

void TImage::SetMagnification(int factor) {
  FMagnification = std::max(1, factor);
  PictureChanged();
}

TFormWindow* TControl::OwnerWindow() const {
  return FOwner.FWindow.get();
}

void TForm::DoCreate() {
  RunFormEvent(OnCreate, this);
}

}  // namespace nivellum
