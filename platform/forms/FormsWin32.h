#pragma once

// What the Win32 backend's files share beyond Forms.h and FormsBackend.h: DPI.

#include <functional>
#include <string>

#include "platform/forms/Win32Api.h"

namespace nivellum {

// The DPI Windows gives the window (96 where it cannot tell).
unsigned WindowDpi(HWND window);
// The DPI of the monitor the main window opens on.
int StartupDpi();
// The frame around a client rectangle, at a DPI.
void AdjustFrameForDpi(RECT& rect, DWORD style, DWORD exStyle, unsigned dpi);

enum class TDpiAwareness { Unknown, Unaware, System, PerMonitor, PerMonitorV2 };

// The awareness in force for the window, the monitor's own DPI (read as a
// per-monitor aware thread sees it) and the system DPI.
struct TDpiState {
  TDpiAwareness Awareness = TDpiAwareness::Unknown;
  unsigned WindowDpi = 96;
  unsigned MonitorDpi = 0;  // 0 when unknown
  unsigned SystemDpi = 96;
};
TDpiState DpiStateOf(HWND window);

}  // namespace nivellum
