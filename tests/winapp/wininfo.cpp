// Reports, as Windows itself sees them, the windows of a running nivellum:
// the form found by its caption, its owner, their places and styles. The
// end-to-end test compares these with what the X server shows.
//
//   wininfo.exe OUTPUT      one "key=value" per line into OUTPUT; exit 1
//                           when there is no such window
//   wininfo.exe OUTPUT box [CAPTION]
//                           the same for the program's message box (or the
//                           one captioned CAPTION): its caption and text
//                           (line breaks as "|")
//   wininfo.exe OUTPUT controls CAPTION
//                           the texts of the visible controls of the window
//                           whose caption begins with CAPTION (a setup), one
//                           "control=TEXT" line each, with each control's
//                           place on the screen as "at=X,Y"
//   wininfo.exe OUTPUT minimize | restore
//                           first asks the form to minimise (its system
//                           command), or its owner, the taskbar entry, to
//                           restore, as the caption button and the taskbar do

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Narrow(const wchar_t* text) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 1) return {};
  std::string result(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  result.resize(static_cast<size_t>(length - 1));
  return result;
}

std::string Caption(HWND window) {
  wchar_t text[256] = L"";
  GetWindowTextW(window, text, 256);
  return Narrow(text);
}

// The message box captioned with the application title: its text is the
// static control the system gives the id 0xFFFF.
int ReportBox(const char* output, const char* caption) {
  std::wstring wide(L"Nivellum monitor test generator");
  if (caption != nullptr) {
    wide.assign(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, caption, -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, caption, -1, wide.data(), static_cast<int>(wide.size()));
    wide.resize(wide.size() - 1);
  }
  const HWND box = FindWindowW(L"#32770", wide.c_str());
  if (box == nullptr) return 1;
  std::FILE* out = std::fopen(output, "w");
  if (out == nullptr) return 2;
  wchar_t text[4096] = L"";
  GetDlgItemTextW(box, 0xFFFF, text, 4096);
  // One line per key: the text's line breaks become "|".
  std::wstring flat;
  for (const wchar_t* ch = text; *ch != L'\0'; ++ch) {
    if (*ch == L'\n')
      flat += L'|';
    else if (*ch != L'\r')
      flat += *ch;
  }
  std::fprintf(out, "caption=%s\n", Caption(box).c_str());
  std::fprintf(out, "text=%s\n", Narrow(flat.c_str()).c_str());
  std::fprintf(out, "owner_caption=%s\n", Caption(GetWindow(box, GW_OWNER)).c_str());
  std::fclose(out);
  return 0;
}

BOOL CALLBACK ReportControl(HWND control, LPARAM out) {
  if (!IsWindowVisible(control)) return TRUE;
  // WM_GETTEXT itself: GetWindowText does not ask another process's edit
  // controls for their text.
  wchar_t text[1024] = L"";
  SendMessageW(control, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(text));
  if (text[0] == L'\0') return TRUE;
  RECT place;
  GetWindowRect(control, &place);
  std::fprintf(reinterpret_cast<std::FILE*>(out), "control=%s\nat=%ld,%ld\n", Narrow(text).c_str(),
               (place.left + place.right) / 2, (place.top + place.bottom) / 2);
  return TRUE;
}

struct Search {
  std::wstring caption;
  HWND found = nullptr;
};

// The visible top-level window whose caption begins with the one asked for
// (NSIS ends its own with a blank).
BOOL CALLBACK FindByCaption(HWND window, LPARAM search) {
  auto* wanted = reinterpret_cast<Search*>(search);
  wchar_t text[256] = L"";
  GetWindowTextW(window, text, 256);
  if (IsWindowVisible(window) && std::wstring(text).rfind(wanted->caption, 0) == 0) {
    wanted->found = window;
    return FALSE;
  }
  return TRUE;
}

int ReportControls(const char* output, const char* caption) {
  Search search;
  search.caption.assign(
      static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, caption, -1, nullptr, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, caption, -1, search.caption.data(),
                      static_cast<int>(search.caption.size()));
  search.caption.resize(search.caption.size() - 1);
  EnumWindows(FindByCaption, reinterpret_cast<LPARAM>(&search));
  if (search.found == nullptr) return 1;
  std::FILE* out = std::fopen(output, "w");
  if (out == nullptr) return 2;
  EnumChildWindows(search.found, ReportControl, reinterpret_cast<LPARAM>(out));
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "controls") return ReportControls(argv[1], argv[3]);
  if ((argc == 3 || argc == 4) && std::string(argv[2]) == "box")
    return ReportBox(argv[1], argc == 4 ? argv[3] : nullptr);
  const HWND form = FindWindowW(nullptr, L"Nivellum Monitor Test");
  if (form == nullptr) return 1;
  if (argc == 3 && std::string(argv[2]) == "minimize") {
    SendMessageW(form, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  } else if (argc == 3 && std::string(argv[2]) == "restore") {
    SendMessageW(GetWindow(form, GW_OWNER), WM_SYSCOMMAND, SC_RESTORE, 0);
  } else if (argc != 2) {
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) return 2;
  RECT outer, client;
  GetWindowRect(form, &outer);
  GetClientRect(form, &client);
  POINT origin{0, 0};
  ClientToScreen(form, &origin);
  const LONG_PTR style = GetWindowLongPtrW(form, GWL_STYLE);
  const LONG_PTR exStyle = GetWindowLongPtrW(form, GWL_EXSTYLE);
  std::fprintf(out, "caption=%s\n", Caption(form).c_str());
  std::fprintf(out, "visible=%d\n", IsWindowVisible(form) ? 1 : 0);
  std::fprintf(out, "iconic=%d\n", IsIconic(form) ? 1 : 0);
  std::fprintf(out, "outer=%ld,%ld,%ld,%ld\n", outer.left, outer.top, outer.right - outer.left,
               outer.bottom - outer.top);
  std::fprintf(out, "client_origin=%ld,%ld\n", origin.x, origin.y);
  std::fprintf(out, "client_size=%ld,%ld\n", client.right, client.bottom);
  std::fprintf(out, "thick_frame=%d\n", (style & WS_THICKFRAME) != 0 ? 1 : 0);
  std::fprintf(out, "maximize_box=%d\n", (style & WS_MAXIMIZEBOX) != 0 ? 1 : 0);
  std::fprintf(out, "minimize_box=%d\n", (style & WS_MINIMIZEBOX) != 0 ? 1 : 0);
  std::fprintf(out, "system_menu=%d\n", (style & WS_SYSMENU) != 0 ? 1 : 0);
  std::fprintf(out, "app_window=%d\n", (exStyle & WS_EX_APPWINDOW) != 0 ? 1 : 0);
  const HWND owner = GetWindow(form, GW_OWNER);
  std::fprintf(out, "owned=%d\n", owner != nullptr ? 1 : 0);
  if (owner != nullptr) {
    RECT ownerRect;
    GetWindowRect(owner, &ownerRect);
    const LONG_PTR ownerExStyle = GetWindowLongPtrW(owner, GWL_EXSTYLE);
    std::fprintf(out, "owner_caption=%s\n", Caption(owner).c_str());
    std::fprintf(out, "owner_visible=%d\n", IsWindowVisible(owner) ? 1 : 0);
    std::fprintf(out, "owner_iconic=%d\n", IsIconic(owner) ? 1 : 0);
    std::fprintf(out, "owner_owned=%d\n", GetWindow(owner, GW_OWNER) != nullptr ? 1 : 0);
    std::fprintf(out, "owner_tool_window=%d\n", (ownerExStyle & WS_EX_TOOLWINDOW) != 0 ? 1 : 0);
    std::fprintf(out, "owner_size=%ld,%ld\n", ownerRect.right - ownerRect.left,
                 ownerRect.bottom - ownerRect.top);
  }
  std::fclose(out);
  return 0;
}
