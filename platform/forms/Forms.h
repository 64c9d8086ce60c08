#pragma once

// The window layer: application object, forms and their controls, on Qt 6
// Widgets or on the Win32 API. The toolkit stays behind this header, so the
// program's units see only these classes.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Classes.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"

namespace nivellum {

// System colours are marked by the top byte and resolved against the running
// style when used.
inline constexpr TColor clSystemColor = 0xFF000000;
inline constexpr TColor clBtnFace = clSystemColor | 15;
inline constexpr TColor clWindowText = clSystemColor | 8;

enum class TBorderStyle { bsNone, bsSingle, bsSizeable };

enum TBorderIcon : uint8_t { biSystemMenu = 1, biMinimize = 2, biMaximize = 4 };
using TBorderIcons = uint8_t;

struct TFontDescription {
  std::string Name = "MS Sans Serif";
  // Pixels; negative: the character height without internal leading.
  int Height = -11;
  TColor Color = clWindowText;
  TFontStyles Style = 0;
};

// What a form is built from: positions and sizes are in pixels and are used
// as they stand, whatever the screen's DPI.
struct TFormDescription {
  int Left = 0;
  int Top = 0;
  int ClientWidth = 0;
  int ClientHeight = 0;
  TBorderStyle BorderStyle = TBorderStyle::bsSizeable;
  TBorderIcons BorderIcons = biSystemMenu | biMinimize | biMaximize;
  std::string Caption;
  TColor Color = clBtnFace;
  TFontDescription Font;
};

struct TClientSize {
  int Width = 0;
  int Height = 0;
};

struct TBounds {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
};

// Where a control's pixels lie in the window system, in device pixels: what a
// check of the screen's contents needs.
struct TNativePlacement {
  uint32_t Window = 0;  // the form's X window (0 when not on X); on Windows its HWND
  int Left = 0;         // the control's top-left corner in that window
  int Top = 0;
  int Width = 0;
  int Height = 0;
  double DevicePixelRatio = 1;
  // Where the card is shown on a surface of its own in device pixels (Wayland
  // at a fractional scale): that surface's scale; 0 where it is not.
  double OwnSurfaceScale = 0;
};

class TForm;
class TFormWindow;
class TWidgetHandle;

// A control placed on a form; the form owns it.
class TControl : public TObject {
 public:
  ~TControl() override;
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  TBounds GetBounds() const;
  void SetBounds(const TBounds& bounds);
  int GetWidth() const { return GetBounds().Width; }
  int GetHeight() const { return GetBounds().Height; }
  TNativePlacement GetNativePlacement() const;

 protected:
  TControl(TForm& owner, std::unique_ptr<TWidgetHandle> handle);
  // The window the control's widget lives in.
  TFormWindow* OwnerWindow() const;
  TForm& FOwner;
  std::unique_ptr<TWidgetHandle> FHandle;

  friend class TForm;
};

// Shows a picture at the control's top-left corner, each of its pixels as
// Magnification x Magnification device pixels of exactly its colour (1:1 by
// default); never resampled.
class TImage : public TControl {
 public:
  TImage(TForm& owner, const TBounds& bounds, bool autoSize);
  ~TImage() override;

  TPicture& Picture() { return *FPicture; }
  // The control takes the picture's size, magnified, whenever the picture
  // changes.
  bool AutoSize = true;

  int GetMagnification() const { return FMagnification; }
  // A whole factor of 1 or more; the picture is shown again at it.
  void SetMagnification(int factor);

 private:
  void PictureChanged();
  std::unique_ptr<TPicture> FPicture;
  int FMagnification = 1;
};

// A push button; Enter and Space press it while it has the keyboard focus.
class TButton : public TControl {
 public:
  TButton(TForm& owner, const TBounds& bounds, const std::string& caption);
  ~TButton() override;

  std::string GetCaption() const;
  // Presses the button: OnClick runs as if the user had clicked.
  void Click();
  // Gives the button the keyboard focus once its form is shown.
  void SetFocus();

  TNotifyEvent OnClick;
};

// A top-level window built from a stored description. The events run in the
// platform's order: OnCreate after the controls exist (TApplication::CreateForm),
// OnShow before the window becomes visible, OnDestroy after the message loop
// has ended and the window is hidden, before the controls go. An error that
// escapes an event is shown in the application's error box and the work goes
// on.
class TForm : public TObject {
 public:
  explicit TForm(const TFormDescription& description);
  ~TForm() override;
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // Creates a control owned by the form.
  template <typename T, typename... Args>
  T* AddControl(Args&&... args) {
    auto control = std::make_unique<T>(*this, std::forward<Args>(args)...);
    T* result = control.get();
    FControls.push_back(std::move(control));
    return result;
  }

  // Runs OnShow, then makes the window visible.
  void Show();
  // Closing the main form terminates the application; others are hidden.
  void Close();
  bool GetVisible() const;
  std::string GetCaption() const;
  // Paints what has changed now, rather than from the message loop later,
  // and hands it to the window system.
  void Update();

  TNotifyEvent OnCreate;
  TNotifyEvent OnShow;
  TNotifyEvent OnDestroy;
  // Runs once from the message loop after the window's first paint has gone
  // to the screen.
  TNotifyEvent OnFirstPaint;
  // Runs when the window has moved to a monitor of another DPI (Windows; an
  // output of another scale on Wayland), once ScreenPixelsPerInch() gives the
  // new DPI: what is set in points can be drawn again.
  TNotifyEvent OnDpiChange;
  // The client size the form takes at a DPI, where its size follows the
  // DPI; Windows asks it before the window moves to a monitor of another
  // DPI. Unset: the stored size at every DPI.
  std::function<TClientSize(int dpi)> ClientSizeForDpi;

 private:
  friend class TApplication;
  friend class TControl;
  void DoCreate();
  // Hides the window, runs OnDestroy, then frees the controls and the window.
  void Teardown();

  std::unique_ptr<TFormWindow> FWindow;
  std::vector<std::unique_ptr<TControl>> FControls;
  bool FTornDown = false;
};

class TApplication {
 public:
  TApplication() = default;
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  // Starts the windowing system. Without a display it prints one line to
  // stderr and ends the process with exit code 1.
  void Initialize();

  // Caption of the error box; names the program's taskbar entry.
  std::string Title;

  // Builds the form, stores it in reference and runs its create event; then
  // the form's window is made, and the first form created becomes the main
  // form. The application owns the form and frees it when Run ends, or when
  // the program ends without Run.
  template <typename T>
  void CreateForm(T*& reference) {
    auto form = std::make_unique<T>();
    reference = form.get();
    Adopt(std::move(form));
  }

  // Shows the main form and runs the message loop until Terminate; then the
  // forms are torn down, the last created first.
  void Run();
  void Terminate();
  bool GetTerminated() const { return FTerminated; }
  // The user's session ends (log-off, shutdown): the forms are torn down at
  // once, with their destroy events, as when Run ends, because the system
  // may end the process as soon as it has been told.
  void EndSession();
  bool GetSessionEnding() const { return FSessionEnding; }
  TForm* GetMainForm() const { return FMainForm; }

  // The error box: modal, error icon, OK button, captioned with Title.
  void ShowException(const std::exception_ptr& error);
  // The error box's text for a message.
  static std::string ErrorBoxText(const std::string& message);
  // A box with a warning icon and an OK button, captioned with Title, that
  // leaves the windows behind it usable where the window system allows.
  void ShowWarningBox(const std::string& text);

 private:
  friend class TForm;
  void Adopt(std::unique_ptr<TForm> form);
  void Teardown();
  static void TeardownAtExit();

  std::vector<std::unique_ptr<TForm>> FForms;
  TForm* FMainForm = nullptr;
  bool FTerminated = false;
  bool FInitialized = false;
  bool FSessionEnding = false;
};

// The one application object.
extern TApplication* const Application;

}  // namespace nivellum
