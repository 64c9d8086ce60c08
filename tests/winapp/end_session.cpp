// Tells one program that the user's session ends, as Windows does at log-off
// (WM_QUERYENDSESSION, then WM_ENDSESSION, to each of its top-level windows,
// hidden ones included), and leaves the process alive afterwards, where
// Windows would end it: what the program does after its answers shows.
// `wineboot --end-session` ends the process right after the answers.
//
//   end_session.exe     the program whose error box (captioned with the
//                       application title) is open; exit 1 when there is none

#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

struct Windows {
  DWORD Process = 0;
  std::vector<HWND> Found;
};

BOOL CALLBACK Collect(HWND window, LPARAM parameter) {
  auto* windows = reinterpret_cast<Windows*>(parameter);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == windows->Process) windows->Found.push_back(window);
  return TRUE;
}

}  // namespace

int main() {
  const HWND box = FindWindowW(L"#32770", L"Nivellum monitor test generator");
  if (box == nullptr) return 1;
  Windows windows;
  GetWindowThreadProcessId(box, &windows.Process);
  EnumWindows(Collect, reinterpret_cast<LPARAM>(&windows));
  // Every window is asked first, then every window is told; a window that
  // has gone in between (the program tearing down) is skipped by the system.
  DWORD_PTR answer = 0;
  for (const HWND window : windows.Found)
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000,
                        &answer);
  for (const HWND window : windows.Found)
    SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000,
                        &answer);
  std::printf("told %u windows\n", static_cast<unsigned>(windows.Found.size()));
  return 0;
}
