// The window layer's Win32 backend: plain windows, a button control and GDI,
// with no toolkit in between.

#include "platform/forms/FormsWin32.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Win32Text.h"
#include "platform/forms/Forms.h"
#include "platform/forms/FormsBackend.h"
#include "platform/forms/Win32Api.h"

namespace nivellum {

namespace {

TApplication gApplication;

constexpr wchar_t kOwnerClass[] = L"NivellumApplication";
constexpr wchar_t kFormClass[] = L"NivellumForm";
constexpr wchar_t kImageClass[] = L"NivellumImage";
constexpr UINT kFirstPaintMessage = WM_APP + 1;
constexpr int kFirstButtonId = 100;

HINSTANCE gInstance = nullptr;
// The application's own window: never shown on screen (its size is zero), it
// owns every form and carries the title, which the taskbar shows.
HWND gOwnerWindow = nullptr;
// The main form's window, and whether minimising hid it: restoring the
// taskbar entry shows it again.
HWND gMainWindow = nullptr;
bool gHiddenByMinimize = false;
// The session may end while an error box is open, from the box's own message
// loop: the event that opened it is still on the stack, so its form and
// window must stay allocated until it has returned; and the destroy event's
// box is opened by the teardown itself, which must not run again.
int gErrorBoxesOpen = 0;
bool gTearingDown = false;

std::string WindowText(HWND window) {
  const int length = GetWindowTextLengthW(window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = GetWindowTextW(window, text.data(), length + 1);
  text.resize(static_cast<size_t>(copied));
  return win32::Narrow(text);
}

COLORREF ResolveColor(TColor color) {
  if ((color & clSystemColor) == clSystemColor) {
    switch (color) {
      case clWindowText:
        return GetSysColor(COLOR_WINDOWTEXT);
      case clBtnFace:
      default:
        return GetSysColor(COLOR_BTNFACE);
    }
  }
  return color & 0xFFFFFF;  // both are 0x00BBGGRR
}

// "MS Sans Serif" is a bitmap font of fixed sizes; the system's dialog face
// stands in for it, as it does on the other backends.
HFONT MakeFont(const TFontDescription& description) {
  const std::wstring face =
      description.Name == "MS Sans Serif" ? L"MS Shell Dlg 2" : win32::Widen(description.Name);
  // Pixels as stored: the form is not scaled to the screen's DPI.
  return CreateFontW(
      description.Height, 0, 0, 0, (description.Style & fsBold) != 0 ? FW_BOLD : FW_NORMAL,
      (description.Style & fsItalic) != 0, (description.Style & fsUnderline) != 0,
      (description.Style & fsStrikeOut) != 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
      CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, face.c_str());
}

// A picture as a device-independent bitmap that SetDIBitsToDevice takes as it
// stands: 8-bit pictures keep their indices and colour table, others become
// 24-bit, so nothing is approximated on the way to the screen.
struct DibPixels {
  BITMAPINFOHEADER Header{};
  RGBQUAD Colors[256]{};
  std::vector<uint8_t> Rows;  // bottom row first, each padded to 4 bytes

  bool Empty() const { return Rows.empty(); }
  const BITMAPINFO* Info() const { return reinterpret_cast<const BITMAPINFO*>(&Header); }
};

DibPixels BitmapToDib(const TBitmap& bitmap) {
  DibPixels dib;
  const int width = bitmap.GetWidth();
  const int height = bitmap.GetHeight();
  if (width <= 0 || height <= 0) return dib;
  const bool indexed =
      bitmap.GetPixelFormat() == TPixelFormat::pf8bit && bitmap.GetPalette() != nullptr;
  const int bits = indexed ? 8 : 24;
  const size_t stride = (static_cast<size_t>(width) * bits / 8 + 3) / 4 * 4;
  dib.Header.biSize = sizeof(BITMAPINFOHEADER);
  dib.Header.biWidth = width;
  dib.Header.biHeight = height;
  dib.Header.biPlanes = 1;
  dib.Header.biBitCount = static_cast<WORD>(bits);
  dib.Header.biCompression = BI_RGB;
  dib.Rows.assign(stride * static_cast<size_t>(height), 0);
  if (indexed) {
    PALETTEENTRY entries[256];
    const uint32_t count = GetPaletteEntries(bitmap.GetPalette(), 0, 256, entries);
    for (uint32_t i = 0; i < count; ++i)
      dib.Colors[i] = RGBQUAD{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
    dib.Header.biClrUsed = 256;
  }
  for (int y = 0; y < height; ++y) {
    uint8_t* row = dib.Rows.data() + stride * static_cast<size_t>(height - 1 - y);
    if (indexed) {
      std::memcpy(row, bitmap.ScanLine(y), static_cast<size_t>(width));
    } else if (bitmap.GetPixelFormat() == TPixelFormat::pf24bit) {
      std::memcpy(row, bitmap.ScanLine(y), static_cast<size_t>(width) * 3);
    } else {
      for (int x = 0; x < width; ++x) {
        const TColor color = bitmap.GetPixelColor(x, y);
        row[3 * x] = GetBValue(color);
        row[3 * x + 1] = GetGValue(color);
        row[3 * x + 2] = GetRValue(color);
      }
    }
  }
  return dib;
}

// Each pixel as factor x factor pixels of its own index or colour, so that
// SetDIBitsToDevice still draws one DIB pixel per device pixel.
DibPixels Replicate(DibPixels dib, int factor) {
  if (factor <= 1 || dib.Empty()) return dib;
  const int width = dib.Header.biWidth;
  const int height = dib.Header.biHeight;
  const size_t pixelBytes = dib.Header.biBitCount / 8u;
  const size_t stride = (static_cast<size_t>(width) * pixelBytes + 3) / 4 * 4;
  const size_t magnifiedStride = (static_cast<size_t>(width) * factor * pixelBytes + 3) / 4 * 4;
  std::vector<uint8_t> rows(magnifiedStride * static_cast<size_t>(height) * factor, 0);
  for (int y = 0; y < height; ++y) {
    uint8_t* first = rows.data() + magnifiedStride * static_cast<size_t>(y) * factor;
    WidenRow(dib.Rows.data() + stride * static_cast<size_t>(y), first, width, pixelBytes, factor);
    for (int copy = 1; copy < factor; ++copy)
      std::memcpy(first + magnifiedStride * copy, first, magnifiedStride);
  }
  dib.Rows = std::move(rows);
  dib.Header.biWidth = width * factor;
  dib.Header.biHeight = height * factor;
  return dib;
}

DibPixels GraphicToDib(TGraphic& graphic) {
  if (const auto* bitmap = dynamic_cast<const TBitmap*>(&graphic)) return BitmapToDib(*bitmap);
  // Other formats draw themselves at their own size onto a true-colour bitmap.
  TBitmap canvasBitmap;
  canvasBitmap.SetPixelFormat(TPixelFormat::pf24bit);
  canvasBitmap.SetSize(graphic.GetWidth(), graphic.GetHeight());
  canvasBitmap.Canvas().Draw(0, 0, graphic);
  return BitmapToDib(canvasBitmap);
}

// Thread timers call a plain function; the work waits here by the timer's id.
std::map<UINT_PTR, std::function<void()>>& PendingTimers() {
  static std::map<UINT_PTR, std::function<void()>> timers;
  return timers;
}

void CALLBACK RunTimer(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  auto& timers = PendingTimers();
  const auto found = timers.find(id);
  if (found == timers.end()) return;
  const std::function<void()> work = std::move(found->second);
  timers.erase(found);
  work();
}

// Log-off and shutdown. Every top-level window is asked; the first to hear
// that the session ends tears the forms down, which writes what a close
// writes, before it answers: Windows may end the process right after.
LRESULT SessionMessage(UINT message, WPARAM wParam) {
  if (message == WM_QUERYENDSESSION) return TRUE;
  if (wParam != FALSE && !gApplication.GetSessionEnding()) gApplication.EndSession();
  return 0;
}

bool IsSessionMessage(UINT message) {
  return message == WM_QUERYENDSESSION || message == WM_ENDSESSION;
}

}  // namespace

TApplication* const Application = &gApplication;

void RunAfterDelay(int milliseconds, std::function<void()> work) {
  const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(milliseconds), RunTimer);
  if (id != 0) PendingTimers()[id] = std::move(work);
}

// ---------------------------------------------------------------------------

class TWidgetHandle {
 public:
  explicit TWidgetHandle(HWND window = nullptr) : Window(window) {}
  ~TWidgetHandle() {
    if (Window != nullptr) DestroyWindow(Window);
  }
  TWidgetHandle(const TWidgetHandle&) = delete;
  TWidgetHandle& operator=(const TWidgetHandle&) = delete;
  HWND Window;
  // What an image control shows, made when its picture changes.
  DibPixels Pixels;
};

class TFormWindow {
 public:
  TFormWindow(TForm& form, const TFormDescription& description);
  ~TFormWindow();
  TFormWindow(const TFormWindow&) = delete;
  TFormWindow& operator=(const TFormWindow&) = delete;

  HWND Window = nullptr;
  HFONT Font = nullptr;
  HBRUSH Background = nullptr;
  int ClientWidth = 0;
  int ClientHeight = 0;
  // The control that gets the keyboard when the form is shown.
  HWND FocusTarget = nullptr;
  std::map<int, TButton*> Buttons;
  int NextButtonId = kFirstButtonId;

  // Outer size for the client size at a DPI; the frame follows the DPI, the
  // client area keeps its device pixels.
  SIZE FrameSize(unsigned dpi) const;
  // The client size the form asks for at a DPI: its own, or the stored one.
  TClientSize ClientSizeAt(unsigned dpi) const;
  // That size at the window's DPI, the outer corner at left, top.
  void FitFrame(int left, int top);
  // After a move to a monitor of another DPI: the frame for that DPI, placed
  // where Windows suggests.
  void PlaceForDpi(const RECT& suggested, unsigned dpi);
  // The button that Enter presses: the focused one, else the first.
  TButton* DefaultButton() const;

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  TForm& FForm;
  bool FPainted = false;
};

TFormWindow::TFormWindow(TForm& form, const TFormDescription& description) : FForm(form) {
  DWORD style = WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  switch (description.BorderStyle) {
    case TBorderStyle::bsNone:
      style |= WS_POPUP;
      break;
    case TBorderStyle::bsSingle:
      style |= WS_CAPTION;
      break;
    case TBorderStyle::bsSizeable:
      style |= WS_CAPTION | WS_THICKFRAME;
      if ((description.BorderIcons & biMaximize) != 0) style |= WS_MAXIMIZEBOX;
      break;
  }
  if (description.BorderStyle != TBorderStyle::bsNone) {
    if ((description.BorderIcons & biSystemMenu) != 0) style |= WS_SYSMENU;
    if ((description.BorderIcons & biMinimize) != 0) style |= WS_MINIMIZEBOX;
  }
  ClientWidth = description.ClientWidth;
  ClientHeight = description.ClientHeight;
  Font = MakeFont(description.Font);
  Background = CreateSolidBrush(ResolveColor(description.Color));
  // Owned by the application's window: no taskbar button of its own.
  Window = CreateWindowExW(0, kFormClass, win32::Widen(description.Caption).c_str(), style,
                           description.Left, description.Top, ClientWidth, ClientHeight,
                           gOwnerWindow, nullptr, gInstance, this);
  if (Window == nullptr) throw Exception("Error creating window");
  FitFrame(description.Left, description.Top);
}

TFormWindow::~TFormWindow() {
  if (Window != nullptr) {
    SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
    DestroyWindow(Window);
  }
  if (Font != nullptr) DeleteObject(Font);
  if (Background != nullptr) DeleteObject(Background);
}

TClientSize TFormWindow::ClientSizeAt(unsigned dpi) const {
  if (FForm.ClientSizeForDpi) return FForm.ClientSizeForDpi(static_cast<int>(dpi));
  return {ClientWidth, ClientHeight};
}

SIZE TFormWindow::FrameSize(unsigned dpi) const {
  const TClientSize client = ClientSizeAt(dpi);
  RECT frame{0, 0, client.Width, client.Height};
  AdjustFrameForDpi(frame, static_cast<DWORD>(GetWindowLongPtrW(Window, GWL_STYLE)),
                    static_cast<DWORD>(GetWindowLongPtrW(Window, GWL_EXSTYLE)), dpi);
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

void TFormWindow::FitFrame(int left, int top) {
  const SIZE size = FrameSize(WindowDpi(Window));
  // The outer corner stays where it is asked to be.
  SetWindowPos(Window, nullptr, left, top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

void TFormWindow::PlaceForDpi(const RECT& suggested, unsigned dpi) {
  const SIZE size = FrameSize(dpi);
  // Windows' rectangle has this size when it asked WM_GETDPISCALEDSIZE first,
  // and is then placed to keep the window under the pointer. Otherwise (older
  // systems scale the whole window) the window is centred on it, so that it
  // stays on the monitor Windows chose rather than bouncing back.
  const LONG left = suggested.left + (suggested.right - suggested.left - size.cx) / 2;
  const LONG top = suggested.top + (suggested.bottom - suggested.top - size.cy) / 2;
  SetWindowPos(Window, nullptr, left, top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
}

TButton* TFormWindow::DefaultButton() const {
  const HWND focus = GetFocus();
  for (const auto& [id, button] : Buttons)
    if (GetDlgItem(Window, id) == focus) return button;
  return Buttons.empty() ? nullptr : Buttons.begin()->second;
}

LRESULT CALLBACK TFormWindow::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  // Handled outside the form object, which the teardown destroys.
  if (IsSessionMessage(message)) return SessionMessage(message, wParam);
  auto* self = reinterpret_cast<TFormWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (self == nullptr || self->Window == nullptr)
    return DefWindowProcW(window, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

LRESULT TFormWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // The system menu's Close, Alt+F4 and the caption's button go the same
      // way as the Close button.
      FForm.Close();
      return 0;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id == IDOK) {
        // Enter, through the dialog keys of the message loop.
        if (TButton* button = DefaultButton()) button->Click();
        return 0;
      }
      const auto found = Buttons.find(id);
      if (found != Buttons.end() && HIWORD(wParam) == BN_CLICKED) {
        RunFormEvent(found->second->OnClick, found->second);
        return 0;
      }
      break;
    }
    case DM_GETDEFID: {
      const TButton* button = DefaultButton();
      for (const auto& [id, candidate] : Buttons)
        if (candidate == button) return MAKELRESULT(id, DC_HASDEFID);
      return 0;
    }
    case WM_SYSCOMMAND:
      // The taskbar entry belongs to the application's window: minimising
      // goes through it, as restoring does. An owned window that is not a
      // pop-up stays when its owner is minimised, so it is hidden here.
      if ((wParam & 0xFFF0) == SC_MINIMIZE && gOwnerWindow != nullptr && Window == gMainWindow) {
        ShowWindow(Window, SW_HIDE);
        gHiddenByMinimize = true;
        ShowWindow(gOwnerWindow, SW_MINIMIZE);
        return 0;
      }
      break;
    case WM_ACTIVATE:
      // Activated again (Alt+Tab, a click, restored from the taskbar): the
      // keyboard goes back to the control that had it, as in a dialog, not
      // to the form, where Space and Enter would do nothing.
      if (LOWORD(wParam) != WA_INACTIVE && HIWORD(wParam) == 0 && FocusTarget != nullptr &&
          IsWindowVisible(FocusTarget)) {
        ::SetFocus(FocusTarget);
        return 0;
      }
      break;
    case WM_SETFOCUS:
      if (FocusTarget != nullptr && IsWindowVisible(FocusTarget)) {
        ::SetFocus(FocusTarget);
        return 0;
      }
      break;
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(Window, &client);
      FillRect(reinterpret_cast<HDC>(wParam), &client, Background);
      return 1;
    }
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORSTATIC:
      return reinterpret_cast<LRESULT>(Background);
    case WM_PAINT: {
      PAINTSTRUCT paint;
      BeginPaint(Window, &paint);
      EndPaint(Window, &paint);
      if (!FPainted) {
        FPainted = true;
        PostMessageW(Window, kFirstPaintMessage, 0, 0);
      }
      return 0;
    }
    case kFirstPaintMessage:
      // Posted messages come before paints: the controls' first paints are
      // finished here, and flushed, before the event sees the screen.
      RedrawWindow(Window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
      GdiFlush();
      RunFormEvent(FForm.OnFirstPaint, &FForm);
      return 0;
    case WM_GETDPISCALEDSIZE:
      // Asked before a move to a monitor of another DPI: the client area
      // keeps its device pixels, or takes the size the form asks for there
      // (a card magnified for that DPI); the frame follows the DPI.
      *reinterpret_cast<SIZE*>(lParam) = FrameSize(static_cast<unsigned>(wParam));
      return TRUE;
    case WM_DPICHANGED: {
      const auto dpi = static_cast<unsigned>(HIWORD(wParam));
      const TClientSize client = ClientSizeAt(dpi);
      ClientWidth = client.Width;
      ClientHeight = client.Height;
      PlaceForDpi(*reinterpret_cast<const RECT*>(lParam), dpi);
      // Text set in points follows the monitor, as at start-up.
      SetScreenPixelsPerInch(static_cast<int>(dpi));
      RunFormEvent(FForm.OnDpiChange, &FForm);
      InvalidateRect(Window, nullptr, TRUE);
      return 0;
    }
    default:
      break;
  }
  return DefWindowProcW(Window, message, wParam, lParam);
}

namespace {

LRESULT CALLBACK ImageProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  if (message == WM_ERASEBKGND) {
    // The parent's face shows where the picture does not reach.
    RECT client;
    GetClientRect(window, &client);
    const HWND parent = GetParent(window);
    const auto brush = reinterpret_cast<HBRUSH>(
        SendMessageW(parent, WM_CTLCOLORSTATIC, wParam, reinterpret_cast<LPARAM>(window)));
    FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
    return 1;
  }
  if (message == WM_PAINT) {
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    const auto* handle =
        reinterpret_cast<const TWidgetHandle*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (handle != nullptr && !handle->Pixels.Empty()) {
      const DibPixels& dib = handle->Pixels;
      // One picture pixel per device pixel, at the control's corner.
      SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(dib.Header.biWidth),
                        static_cast<DWORD>(dib.Header.biHeight), 0, 0, 0,
                        static_cast<UINT>(dib.Header.biHeight), dib.Rows.data(), dib.Info(),
                        DIB_RGB_COLORS);
    }
    EndPaint(window, &paint);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK OwnerProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (IsSessionMessage(message)) return SessionMessage(message, wParam);
  if (message == WM_CLOSE) {
    // Closing the taskbar entry closes the main form.
    if (TForm* form = Application->GetMainForm()) form->Close();
    return 0;
  }
  if (message == WM_SYSCOMMAND && (wParam & 0xFFF0) == SC_RESTORE) {
    // Restored from the taskbar: the main form comes back, with the keyboard.
    const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
    if (gHiddenByMinimize && gMainWindow != nullptr) {
      gHiddenByMinimize = false;
      ShowWindow(gMainWindow, SW_SHOW);
      SetForegroundWindow(gMainWindow);
    }
    return result;
  }
  if (message == WM_ACTIVATE && LOWORD(wParam) != WA_INACTIVE && gMainWindow != nullptr &&
      IsWindowVisible(gMainWindow)) {
    // The taskbar entry activated: the keyboard goes to the main form.
    SetActiveWindow(gMainWindow);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void RegisterClasses() {
  WNDCLASSEXW owner{};
  owner.cbSize = sizeof owner;
  owner.lpfnWndProc = OwnerProcedure;
  owner.hInstance = gInstance;
  owner.hIcon = LoadIconW(gInstance, L"MAINICON");
  owner.hIconSm = owner.hIcon;
  owner.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  owner.lpszClassName = kOwnerClass;
  RegisterClassExW(&owner);

  WNDCLASSEXW form = owner;
  form.lpfnWndProc = TFormWindow::Procedure;
  form.style = CS_DBLCLKS;
  form.lpszClassName = kFormClass;
  RegisterClassExW(&form);

  WNDCLASSEXW image{};
  image.cbSize = sizeof image;
  image.lpfnWndProc = ImageProcedure;
  image.hInstance = gInstance;
  image.hCursor = owner.hCursor;
  image.lpszClassName = kImageClass;
  RegisterClassExW(&image);
}

}  // namespace

// ---------------------------------------------------------------------------

TControl::TControl(TForm& owner, std::unique_ptr<TWidgetHandle> handle)
    : FOwner(owner), FHandle(std::move(handle)) {}

TControl::~TControl() = default;

TBounds TControl::GetBounds() const {
  RECT r;
  GetWindowRect(FHandle->Window, &r);
  MapWindowPoints(HWND_DESKTOP, GetParent(FHandle->Window), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

TNativePlacement TControl::GetNativePlacement() const {
  TNativePlacement placement;
  const HWND form = GetAncestor(FHandle->Window, GA_ROOT);
  // Window handles have 32 significant bits, on 64-bit Windows too.
  placement.Window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(form));
  const TBounds bounds = GetBounds();
  placement.Left = bounds.Left;
  placement.Top = bounds.Top;
  placement.Width = bounds.Width;
  placement.Height = bounds.Height;
  placement.DevicePixelRatio = 1;  // the process is per-monitor aware: never stretched
  return placement;
}

void TControl::SetBounds(const TBounds& bounds) {
  MoveWindow(FHandle->Window, bounds.Left, bounds.Top, bounds.Width, bounds.Height, TRUE);
}

TImage::TImage(TForm& owner, const TBounds& bounds, bool autoSize)
    : TControl(owner, std::make_unique<TWidgetHandle>()),
      AutoSize(autoSize),
      FPicture(std::make_unique<TPicture>()) {
  FHandle->Window = CreateWindowExW(0, kImageClass, L"", WS_CHILD | WS_VISIBLE, bounds.Left,
                                    bounds.Top, bounds.Width, bounds.Height, OwnerWindow()->Window,
                                    nullptr, gInstance, FHandle.get());
  if (FHandle->Window == nullptr) throw Exception("Error creating window");
  FPicture->OnChange = [this](TObject*) { PictureChanged(); };
}

TImage::~TImage() {
  // The window paints from the picture: let it go first.
  FHandle.reset();
}

void TImage::PictureChanged() {
  TGraphic* graphic = FPicture->GetGraphic();
  if (AutoSize && graphic != nullptr && !graphic->GetEmpty()) {
    TBounds bounds = GetBounds();
    bounds.Width = graphic->GetWidth() * FMagnification;
    bounds.Height = graphic->GetHeight() * FMagnification;
    SetBounds(bounds);
  }
  FHandle->Pixels = {};
  if (graphic != nullptr && !graphic->GetEmpty()) {
    try {
      FHandle->Pixels = Replicate(GraphicToDib(*graphic), FMagnification);
    } catch (...) {
      // A picture that cannot be drawn leaves the control empty.
    }
  }
  InvalidateRect(FHandle->Window, nullptr, TRUE);
}

TButton::TButton(TForm& owner, const TBounds& bounds, const std::string& caption)
    : TControl(owner, std::make_unique<TWidgetHandle>()) {
  TFormWindow* form = OwnerWindow();
  const int id = form->NextButtonId++;
  // The default button's frame: Enter presses it.
  FHandle->Window =
      CreateWindowExW(0, L"BUTTON", win32::Widen(caption).c_str(),
                      WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, bounds.Left,
                      bounds.Top, bounds.Width, bounds.Height, form->Window,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), gInstance, nullptr);
  if (FHandle->Window == nullptr) throw Exception("Error creating window");
  SendMessageW(FHandle->Window, WM_SETFONT, reinterpret_cast<WPARAM>(form->Font), FALSE);
  form->Buttons[id] = this;
  if (form->FocusTarget == nullptr) form->FocusTarget = FHandle->Window;
}

TButton::~TButton() {
  if (TFormWindow* form = OwnerWindow()) {
    for (auto it = form->Buttons.begin(); it != form->Buttons.end(); ++it)
      if (it->second == this) {
        form->Buttons.erase(it);
        break;
      }
    if (form->FocusTarget == FHandle->Window) form->FocusTarget = nullptr;
  }
}

std::string TButton::GetCaption() const {
  return WindowText(FHandle->Window);
}

void TButton::Click() {
  SendMessageW(FHandle->Window, BM_CLICK, 0, 0);
}

void TButton::SetFocus() {
  OwnerWindow()->FocusTarget = FHandle->Window;
  if (IsWindowVisible(OwnerWindow()->Window)) ::SetFocus(FHandle->Window);
}

// ---------------------------------------------------------------------------

TForm::TForm(const TFormDescription& description) {
  if (gInstance == nullptr) throw Exception("The application is not initialized");
  FWindow = std::make_unique<TFormWindow>(*this, description);
}

TForm::~TForm() {
  // Controls first: they leave their form's window.
  FControls.clear();
  FWindow.reset();
}

void TForm::Show() {
  RunFormEvent(OnShow, this);
  // The session ended while the show event's error box was open.
  if (FTornDown) return;
  if (Application->GetMainForm() == this && gOwnerWindow != nullptr) {
    SetWindowTextW(gOwnerWindow, win32::Widen(Application->Title).c_str());
    // Visible, though of no size, so that the taskbar lists it.
    ShowWindow(gOwnerWindow, SW_SHOWNOACTIVATE);
  }
  ShowWindow(FWindow->Window, SW_SHOW);
  SetForegroundWindow(FWindow->Window);
  if (FWindow->FocusTarget != nullptr) ::SetFocus(FWindow->FocusTarget);
  UpdateWindow(FWindow->Window);
}

void TForm::Close() {
  if (Application->GetMainForm() == this)
    Application->Terminate();
  else if (!FTornDown)
    ShowWindow(FWindow->Window, SW_HIDE);
}

void TForm::Update() {
  if (!FWindow || FWindow->Window == nullptr) return;
  RedrawWindow(FWindow->Window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  GdiFlush();
}

bool TForm::GetVisible() const {
  return FWindow && IsWindowVisible(FWindow->Window);
}

std::string TForm::GetCaption() const {
  return FWindow ? WindowText(FWindow->Window) : std::string();
}

void TForm::Teardown() {
  if (FTornDown) return;
  FTornDown = true;
  ShowWindow(FWindow->Window, SW_HIDE);
  RunFormEvent(OnDestroy, this);
  // Under an open error box the window and controls stay (hidden) until the
  // form is freed: the event that opened the box may still use them. The
  // window no longer reaches the form's events.
  if (gErrorBoxesOpen > 0) {
    SetWindowLongPtrW(FWindow->Window, GWLP_USERDATA, 0);
    return;
  }
  FControls.clear();
  FWindow.reset();
}

// ---------------------------------------------------------------------------

TApplication::~TApplication() {
  Teardown();
}

void TApplication::Initialize() {
  if (FInitialized) return;
  gInstance = GetModuleHandleW(nullptr);
  RegisterClasses();
  // Zero size and a caption: off the screen, but listed by the taskbar once
  // shown, under the title.
  gOwnerWindow =
      CreateWindowExW(0, kOwnerClass, win32::Widen(Title).c_str(),
                      WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX,
                      GetSystemMetrics(SM_CXSCREEN) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 0, 0,
                      nullptr, nullptr, gInstance, nullptr);
  // The card's labels are set in points at the DPI of the screen the window
  // opens on.
  SetScreenPixelsPerInch(StartupDpi());
  FInitialized = true;
}

void TApplication::Adopt(std::unique_ptr<TForm> form) {
  TForm* created = form.get();
  FForms.push_back(std::move(form));
  created->DoCreate();
  // The session ended while the create event's error box was open: the form
  // is torn down already and never becomes the main form.
  if (created->FTornDown) return;
  // As the platform orders it: built, create event, and only then the first
  // form becomes the main form.
  if (FMainForm == nullptr) {
    FMainForm = created;
    gMainWindow = created->FWindow->Window;
    if (gOwnerWindow != nullptr) SetWindowTextW(gOwnerWindow, win32::Widen(Title).c_str());
    std::atexit(TeardownAtExit);
  }
}

// A program may end without Run, or leave main early: the forms go, with
// their destroy events, before static destruction takes the library's state.
void TApplication::TeardownAtExit() {
  gApplication.Teardown();
}

void TApplication::Run() {
  if (FMainForm != nullptr && !FTerminated) {
    FMainForm->Show();
    MSG message;
    // Until Terminate's quit message: it must be taken from the queue here,
    // or the error box of a destroy event would take it and close at once.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Enter, Space and Tab as in a dialog: Enter presses the default button.
      // The forms may be gone already, torn down as the session ends.
      if (FMainForm != nullptr && IsDialogMessageW(FMainForm->FWindow->Window, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  Teardown();
}

void TApplication::Terminate() {
  if (!FTerminated) PostQuitMessage(0);
  FTerminated = true;
}

void TApplication::Teardown() {
  // The session ending while the destroy event's error box is open: the
  // teardown under way does all there is to do.
  if (gTearingDown) return;
  gTearingDown = true;
  for (auto it = FForms.rbegin(); it != FForms.rend(); ++it) (*it)->Teardown();
  gTearingDown = false;
  FMainForm = nullptr;
  gMainWindow = nullptr;
  // From an open error box: the forms are freed, and the box's owner
  // destroyed, once the event under the box has returned (Run's teardown).
  if (gErrorBoxesOpen > 0) return;
  FForms.clear();
  if (gOwnerWindow != nullptr) {
    DestroyWindow(gOwnerWindow);
    gOwnerWindow = nullptr;
  }
}

void TApplication::ShowWarningBox(const std::string& text) {
  if (gInstance == nullptr) {
    std::fprintf(stderr, "%s", text.c_str());
    return;
  }
  const std::wstring caption = Title.empty() ? L"nivellum" : win32::Widen(Title);
  MessageBoxW(gOwnerWindow, win32::Widen(text).c_str(), caption.c_str(),
              MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

void TApplication::ShowException(const std::exception_ptr& error) {
  const std::string text = ErrorBoxText(ExceptionMessage(error));
  if (gInstance == nullptr) {
    std::fprintf(stderr, "nivellum: %s\n", text.c_str());
    return;
  }
  const std::wstring caption = Title.empty() ? L"nivellum" : win32::Widen(Title);
  ++gErrorBoxesOpen;
  MessageBoxW(gOwnerWindow, win32::Widen(text).c_str(), caption.c_str(),
              MB_OK | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
  --gErrorBoxesOpen;
}

// ---------------------------------------------------------------------------
// DPI. The functions came with Windows 10 (1607 for most); each is looked up,
// so the program still starts on systems without them and counts as unaware
// there.

namespace {

using DpiContext = HANDLE;
// The system's values for the awareness contexts and awareness levels.
const auto kPerMonitorAwareV2 = reinterpret_cast<DpiContext>(static_cast<intptr_t>(-4));
constexpr int kAwarenessUnaware = 0;
constexpr int kAwarenessSystem = 1;
constexpr int kAwarenessPerMonitor = 2;
constexpr int kEffectiveDpi = 0;  // MDT_EFFECTIVE_DPI

template <typename Function>
Function Lookup(const wchar_t* module, const char* name) {
  HMODULE handle = GetModuleHandleW(module);
  if (handle == nullptr) handle = LoadLibraryW(module);
  if (handle == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

struct DpiFunctions {
  UINT(WINAPI* GetDpiForWindow)(HWND) = nullptr;
  UINT(WINAPI* GetDpiForSystem)() = nullptr;
  BOOL(WINAPI* AdjustWindowRectExForDpi)(RECT*, DWORD, BOOL, DWORD, UINT) = nullptr;
  DpiContext(WINAPI* GetWindowDpiAwarenessContext)(HWND) = nullptr;
  int(WINAPI* GetAwarenessFromDpiAwarenessContext)(DpiContext) = nullptr;
  BOOL(WINAPI* AreDpiAwarenessContextsEqual)(DpiContext, DpiContext) = nullptr;
  DpiContext(WINAPI* SetThreadDpiAwarenessContext)(DpiContext) = nullptr;
  HRESULT(WINAPI* GetDpiForMonitor)(HMONITOR, int, UINT*, UINT*) = nullptr;

  DpiFunctions() {
    GetDpiForWindow = Lookup<decltype(GetDpiForWindow)>(L"user32.dll", "GetDpiForWindow");
    GetDpiForSystem = Lookup<decltype(GetDpiForSystem)>(L"user32.dll", "GetDpiForSystem");
    AdjustWindowRectExForDpi =
        Lookup<decltype(AdjustWindowRectExForDpi)>(L"user32.dll", "AdjustWindowRectExForDpi");
    GetWindowDpiAwarenessContext = Lookup<decltype(GetWindowDpiAwarenessContext)>(
        L"user32.dll", "GetWindowDpiAwarenessContext");
    GetAwarenessFromDpiAwarenessContext = Lookup<decltype(GetAwarenessFromDpiAwarenessContext)>(
        L"user32.dll", "GetAwarenessFromDpiAwarenessContext");
    AreDpiAwarenessContextsEqual = Lookup<decltype(AreDpiAwarenessContextsEqual)>(
        L"user32.dll", "AreDpiAwarenessContextsEqual");
    SetThreadDpiAwarenessContext = Lookup<decltype(SetThreadDpiAwarenessContext)>(
        L"user32.dll", "SetThreadDpiAwarenessContext");
    GetDpiForMonitor = Lookup<decltype(GetDpiForMonitor)>(L"shcore.dll", "GetDpiForMonitor");
  }
};

const DpiFunctions& Dpi() {
  static const DpiFunctions functions;
  return functions;
}

unsigned SystemDpi() {
  if (Dpi().GetDpiForSystem != nullptr) return Dpi().GetDpiForSystem();
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<unsigned>(dpi) : 96;
}

// The monitor's DPI as a per-monitor aware thread sees it, whatever the
// process's own awareness: the DPI the monitor really has.
unsigned MonitorDpi(HMONITOR monitor) {
  const DpiFunctions& f = Dpi();
  if (monitor == nullptr || f.GetDpiForMonitor == nullptr) return 0;
  DpiContext previous = nullptr;
  if (f.SetThreadDpiAwarenessContext != nullptr)
    previous = f.SetThreadDpiAwarenessContext(kPerMonitorAwareV2);
  UINT x = 0, y = 0;
  const bool ok = SUCCEEDED(f.GetDpiForMonitor(monitor, kEffectiveDpi, &x, &y));
  if (previous != nullptr) f.SetThreadDpiAwarenessContext(previous);
  return ok ? y : 0;
}

}  // namespace

unsigned WindowDpi(HWND window) {
  if (Dpi().GetDpiForWindow != nullptr) {
    const UINT dpi = Dpi().GetDpiForWindow(window);
    if (dpi > 0) return dpi;
  }
  return SystemDpi();
}

int StartupDpi() {
  const HMONITOR monitor = MonitorFromPoint(POINT{193, 107}, MONITOR_DEFAULTTOPRIMARY);
  UINT x = 0, y = 0;
  if (Dpi().GetDpiForMonitor != nullptr &&
      SUCCEEDED(Dpi().GetDpiForMonitor(monitor, kEffectiveDpi, &x, &y)) && y > 0)
    return static_cast<int>(y);
  return static_cast<int>(SystemDpi());
}

void AdjustFrameForDpi(RECT& rect, DWORD style, DWORD exStyle, unsigned dpi) {
  if (Dpi().AdjustWindowRectExForDpi != nullptr &&
      Dpi().AdjustWindowRectExForDpi(&rect, style, FALSE, exStyle, dpi))
    return;
  AdjustWindowRectEx(&rect, style, FALSE, exStyle);
}

TDpiState DpiStateOf(HWND window) {
  const DpiFunctions& f = Dpi();
  TDpiState state;
  state.WindowDpi = WindowDpi(window);
  state.SystemDpi = SystemDpi();
  state.MonitorDpi = MonitorDpi(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
  if (f.GetWindowDpiAwarenessContext == nullptr ||
      f.GetAwarenessFromDpiAwarenessContext == nullptr) {
    state.Awareness = TDpiAwareness::Unaware;
    return state;
  }
  const DpiContext context = f.GetWindowDpiAwarenessContext(window);
  if (f.AreDpiAwarenessContextsEqual != nullptr &&
      f.AreDpiAwarenessContextsEqual(context, kPerMonitorAwareV2)) {
    state.Awareness = TDpiAwareness::PerMonitorV2;
    return state;
  }
  switch (f.GetAwarenessFromDpiAwarenessContext(context)) {
    case kAwarenessUnaware:
      state.Awareness = TDpiAwareness::Unaware;
      break;
    case kAwarenessSystem:
      state.Awareness = TDpiAwareness::System;
      break;
    case kAwarenessPerMonitor:
      state.Awareness = TDpiAwareness::PerMonitor;
      break;
    default:
      state.Awareness = TDpiAwareness::Unknown;
      break;
  }
  return state;
}

}  // namespace nivellum
