// The main window's answers to a move between monitors of different DPI.
// Wine shows no such move, so the messages Windows sends are sent here by
// hand to the real form, on a real display (run by e2e_wine.py).

// First: the Windows API without the macros that clash with the platform's
// names, before GoogleTest includes it with them.
#include "platform/forms/Win32Api.h"

// Then the rest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "app/MainForm.h"
#include "platform/forms/Forms.h"

using namespace nivellum;

namespace {

constexpr int kClientWidth = 518;
constexpr int kClientHeight = 482;

HWND Form() {
  return FindWindowW(nullptr, L"Nivellum Monitor Test");
}

// The outer size Windows gives a window of this style with the form's client
// area, magnified by factor, at a DPI.
SIZE SystemFrame(HWND window, UINT dpi, int factor = 1) {
  using Adjust = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  const auto adjust = reinterpret_cast<Adjust>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "AdjustWindowRectExForDpi")));
  RECT rect{0, 0, kClientWidth * factor, kClientHeight * factor};
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
  if (adjust == nullptr || !adjust(&rect, style, FALSE, exStyle, dpi))
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

// The height of the label cell of level 1 in the shown card: its column
// centre is 50, its row top 50, and its first column lies under a space.
int LabelCellHeight() {
  const auto* card = dynamic_cast<const TBitmap*>(Form1->Image->Picture().GetGraphic());
  if (card == nullptr) return -1;
  int x = 50;
  if (card->ScanLine(50)[x] != 1) return -1;
  while (x > 0 && card->ScanLine(50)[x - 1] == 1) --x;
  int bottom = 50;
  while (bottom + 1 < card->GetHeight() && card->ScanLine(bottom + 1)[x] == 1) ++bottom;
  return bottom - 50 + 1;
}

void SendDpiChanged(HWND window, UINT dpi, RECT suggested) {
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&suggested));
}

class DpiMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Application->Initialize();
    Application->Title = "Nivellum monitor test generator";
    Application->CreateForm(Form1);
    // No card files from a test.
    Form1->OnDestroy = nullptr;
    Form1->Show();
  }

  void TearDown() override {
    // Back to the display's own DPI and the stored place.
    const HWND window = Form();
    const SIZE frame = SystemFrame(window, 96);
    SendDpiChanged(window, 96, RECT{193, 107, 193 + frame.cx, 107 + frame.cy});
  }
};

TEST_F(DpiMessages, ScaledSizeKeepsTheClientArea) {
  const HWND window = Form();
  ASSERT_NE(window, nullptr);
  for (const UINT dpi : {96u, 120u, 144u}) {
    SIZE size{1, 1};
    EXPECT_TRUE(SendMessageW(window, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size)))
        << dpi;
    const SIZE expected = SystemFrame(window, dpi);
    EXPECT_EQ(size.cx, expected.cx) << dpi;
    EXPECT_EQ(size.cy, expected.cy) << dpi;
    // Only the frame grows with the DPI: far less than a scaled window would.
    if (dpi > 96) {
      EXPECT_LT(size.cx, kClientWidth * static_cast<LONG>(dpi) / 96) << dpi;
    }
  }
}

// From 175 % the labels would collide: the card is magnified and the client
// area grows with it, k x 518 by k x 482.
TEST_F(DpiMessages, ScaledSizeOfAMagnifiedCardIsItsClientArea) {
  const HWND window = Form();
  ASSERT_NE(window, nullptr);
  for (const auto& [dpi, factor] : {std::pair{168u, 2}, std::pair{192u, 2}, std::pair{288u, 2}}) {
    SIZE size{1, 1};
    EXPECT_TRUE(SendMessageW(window, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size)))
        << dpi;
    const SIZE expected = SystemFrame(window, dpi, factor);
    EXPECT_EQ(size.cx, expected.cx) << dpi;
    EXPECT_EQ(size.cy, expected.cy) << dpi;
  }
}

TEST_F(DpiMessages, MovedTo200PercentTheCardIsDrawnAt96AndShownTwice) {
  const HWND window = Form();
  ASSERT_NE(window, nullptr);
  const int at96 = LabelCellHeight();
  ASSERT_GT(at96, 0);
  SIZE size{};
  SendMessageW(window, WM_GETDPISCALEDSIZE, 192, reinterpret_cast<LPARAM>(&size));
  SendDpiChanged(window, 192, RECT{193, 107, 193 + size.cx, 107 + size.cy});
  EXPECT_EQ(Form1->CardMagnification(), (TCardMagnification{2, 96}));
  // The frame for twice the client area at 192 DPI (Wine draws the frame at
  // its own DPI, so the client area itself is judged where the DPI is real:
  // e2e_wine_display.py's magnified cases).
  const SIZE frame = SystemFrame(window, 192, 2);
  RECT placed{};
  GetWindowRect(window, &placed);
  EXPECT_EQ(placed.right - placed.left, frame.cx);
  EXPECT_EQ(placed.bottom - placed.top, frame.cy);
  const TBounds image = Form1->Image->GetBounds();
  EXPECT_EQ(image.Left, 32);
  EXPECT_EQ(image.Top, 32);
  EXPECT_EQ(image.Width, 800);
  EXPECT_EQ(image.Height, 900);
  EXPECT_EQ(Form1->Image->GetMagnification(), 2);
  const TBounds button = Form1->ButtonClose->GetBounds();
  EXPECT_EQ(button.Left, 880);
  EXPECT_EQ(button.Top, 880);
  EXPECT_EQ(button.Width, 130);
  EXPECT_EQ(button.Height, 50);
  // The card itself is the 96 DPI card, 400 x 450.
  EXPECT_EQ(LabelCellHeight(), at96);
  const auto* card = dynamic_cast<const TBitmap*>(Form1->Image->Picture().GetGraphic());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->GetWidth(), 400);
  EXPECT_EQ(card->GetHeight(), 450);
}

TEST_F(DpiMessages, ChangeTakesTheSuggestedRectangle) {
  const HWND window = Form();
  ASSERT_NE(window, nullptr);
  // The window's real DPI last: its client area is checked after.
  for (const UINT dpi : {144u, 96u}) {
    SIZE size{};
    SendMessageW(window, WM_GETDPISCALEDSIZE, dpi, reinterpret_cast<LPARAM>(&size));
    const RECT suggested{301, 203, 301 + size.cx, 203 + size.cy};
    SendDpiChanged(window, dpi, suggested);
    RECT placed{};
    GetWindowRect(window, &placed);
    EXPECT_EQ(placed.left, suggested.left) << dpi;
    EXPECT_EQ(placed.top, suggested.top) << dpi;
    EXPECT_EQ(placed.right, suggested.right) << dpi;
    EXPECT_EQ(placed.bottom, suggested.bottom) << dpi;
  }
  // At the DPI the window really has, the client area is the form's.
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, kClientWidth);
  EXPECT_EQ(client.bottom, kClientHeight);
}

TEST_F(DpiMessages, ScaledRectangleIsNotTakenAsTheSize) {
  // A system that scales the whole window suggests 1.5 times its size: the
  // window keeps its own size, centred on that rectangle.
  const HWND window = Form();
  ASSERT_NE(window, nullptr);
  const SIZE frame = SystemFrame(window, 96);
  const RECT suggested{100, 60, 100 + frame.cx * 3 / 2, 60 + frame.cy * 3 / 2};
  SendDpiChanged(window, 96, suggested);
  RECT placed{};
  GetWindowRect(window, &placed);
  EXPECT_EQ(placed.right - placed.left, frame.cx);
  EXPECT_EQ(placed.bottom - placed.top, frame.cy);
  EXPECT_EQ(placed.left, 100 + (frame.cx * 3 / 2 - frame.cx) / 2);
  EXPECT_EQ(placed.top, 60 + (frame.cy * 3 / 2 - frame.cy) / 2);
}

TEST_F(DpiMessages, LabelsAreDrawnAtTheNewDpi) {
  const HWND window = Form();
  ASSERT_NE(window, nullptr);
  const int at96 = LabelCellHeight();
  ASSERT_GT(at96, 0);
  SIZE size{};
  SendMessageW(window, WM_GETDPISCALEDSIZE, 144, reinterpret_cast<LPARAM>(&size));
  SendDpiChanged(window, 144, RECT{193, 107, 193 + size.cx, 107 + size.cy});
  EXPECT_EQ(ScreenPixelsPerInch(), 144);
  const int at144 = LabelCellHeight();
  // 10 points: the cell grows with the DPI, give or take the font's rounding.
  EXPECT_GT(at144, at96);
  EXPECT_LE(std::abs(at144 * 2 - at96 * 3), 4) << at96 << " at 96 DPI, " << at144 << " at 144";
  // The card keeps its size and its halves.
  const auto* card = dynamic_cast<const TBitmap*>(Form1->Image->Picture().GetGraphic());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->GetWidth(), 400);
  EXPECT_EQ(card->GetHeight(), 450);
  EXPECT_EQ(card->ScanLine(0)[0], 0);
  EXPECT_EQ(card->ScanLine(449)[399], 255);
}

}  // namespace
