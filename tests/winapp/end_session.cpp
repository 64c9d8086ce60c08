// Tells one program that the user's session ends, as Windows does at log-off
// (WM_QUERYENDSESSION, then WM_ENDSESSION, to each of its top-level windows,
// hidden ones included), and leaves the process alive afterwards, where
// Windows would end it: what the program does after its answers shows.
// `wineboot --end-session` ends the process right after the answers.
//
//   end_session.exe     the program whose error box (captioned with the
//                       application title) is open; exit 1 when there is none
//   end_session.exe --cancelled
//                       the program whose form is open, and the end is
//                       called off (WM_ENDSESSION with FALSE), as when
//                       another program refused to let the session end

#include <windows.h>

#include <cstdio>
#include <cstring>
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

int main(int argc, char** argv) {
  const bool cancelled = argc == 2 && std::strcmp(argv[1], "--cancelled") == 0;
  if (argc != 1 && !cancelled) return 2;
  const HWND found = cancelled ? FindWindowW(nullptr, L"Nivellum Monitor Test")
                               : FindWindowW(L"#32770", L"Nivellum monitor test generator");
  if (found == nullptr) return 1;
  Windows windows;
  GetWindowThreadProcessId(found, &windows.Process);
  EnumWindows(Collect, reinterpret_cast<LPARAM>(&windows));
  // Every window is asked first, then every window is told; a window that
  // has gone in between (the program tearing down) is skipped by the system.
  DWORD_PTR answer = 0;
  for (const HWND window : windows.Found)
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000,
                        &answer);
  for (const HWND window : windows.Found)
    SendMessageTimeoutW(window, WM_ENDSESSION, cancelled ? FALSE : TRUE, ENDSESSION_LOGOFF,
                        SMTO_NORMAL, 30000, &answer);
  std::printf("told %u windows\n", static_cast<unsigned>(windows.Found.size()));
  return 0;
}
