// The Windows parts of the platform layer, run under Wine: share modes, wide
// file names, the replacing move of the temporary output, the GDI text engine
// and the picture formats of a statically linked program. Expected values come
// from Windows itself (std::filesystem's wide names) and from the card's rules.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "bitmap/BMPExtImage.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/FileIdentity.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"
#include "platform/TextRender.h"
#include "platform/Win32Text.h"
#include "platform/forms/Win32Api.h"
#include "png/PngImage.h"
#include "tests/support/FailingFlushWin32.h"
#include "tests/support/FileContent.h"
#include "tests/support/TempDir.h"

// The canvas has its own TextOut.
#undef TextOut

using namespace nivellum;

namespace {

using testsupport::ReadAll;
using testsupport::WriteAll;

}  // namespace

TEST(WindowsFileStream, ReaderDeniesWritersButNotReaders) {
  testsupport::TempDir dir;
  const std::string name = dir.File("held.bin");
  WriteAll(name, "old content");
  TFileStream reader(name, fmOpenRead | fmShareDenyWrite);
  EXPECT_THROW(TFileStream(name, fmOpenWrite | fmShareDenyNone), EFOpenError);
  EXPECT_THROW(TFileStream(name, fmOpenReadWrite | fmShareDenyNone), EFOpenError);
  EXPECT_THROW(TFileStream(name, fmCreate), EFCreateError);
  EXPECT_NO_THROW(TFileStream(name, fmOpenRead | fmShareDenyNone));
  // The refused create left the file as it was.
  EXPECT_EQ(ReadAll(name), "old content");
}

TEST(WindowsFileStream, CreateHoldsTheFileExclusively) {
  testsupport::TempDir dir;
  const std::string name = dir.File("new.bin");
  TFileStream writer(name, fmCreate);
  writer.WriteBuffer("abc", 3);
  EXPECT_THROW(TFileStream(name, fmOpenRead | fmShareDenyNone), EFOpenError);
}

// As on POSIX, a file being written can be removed: the console's Ctrl-C
// handler deletes a temporary output that the writer still holds. The name
// goes when the writer lets go of it.
TEST(WindowsFileStream, CreatedFileCanBeRemovedWhileHeld) {
  testsupport::TempDir dir;
  const std::string name = dir.File("held.bin");
  {
    TFileStream writer(name, fmCreate);
    writer.WriteBuffer("abc", 3);
    // DeleteFileW underneath, as the handler calls it.
    std::error_code error;
    EXPECT_TRUE(std::filesystem::remove(dir.Path() / L"held.bin", error)) << error.message();
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / L"held.bin"));
}

TEST(WindowsFileStream, OpenErrorNamesTheFullPath) {
  testsupport::TempDir dir;
  try {
    TFileStream stream(dir.File("missing.bin"), fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Cannot open file \"", 0), 0u) << message;
    EXPECT_NE(message.find("missing.bin\". "), std::string::npos) << message;
    EXPECT_NE(message.back(), '.') << message;
  }
}

TEST(WindowsFileStream, Utf8NamesReachTheWideApi) {
  testsupport::TempDir dir;
  // "grün-テスト.bin", spelled in UTF-8 for the library and in UTF-16 for the check.
  // Joined by hand: a std::filesystem::path made from bytes reads them in the
  // ANSI code page.
  const std::string utf8 =
      dir.Path().string() + "/gr\xC3\xBCn-\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.bin";
  const std::filesystem::path wide = dir.Path() / L"gr\u00FCn-\u30C6\u30B9\u30C8.bin";
  {
    TFileStream stream(utf8, fmCreate);
    stream.WriteBuffer("xyz", 3);
  }
  ASSERT_TRUE(std::filesystem::exists(wide));
  EXPECT_EQ(ReadAll(wide), "xyz");
  TMemoryStream memory;
  memory.LoadFromFile(utf8);
  EXPECT_EQ(memory.GetSize(), 3);
}

// Bytes that are not UTF-8 still name a file: each stands for its Latin-1
// character.
TEST(WindowsFileStream, NamesThatAreNotUtf8AreLatin1) {
  testsupport::TempDir dir;
  const std::string latin1 = dir.Path().string() + "/caf\xE9-\xC4.bin";
  const std::filesystem::path wide = dir.Path() / L"caf\u00E9-\u00C4.bin";
  {
    TFileStream stream(latin1, fmCreate);
    stream.WriteBuffer("xyz", 3);
  }
  ASSERT_TRUE(std::filesystem::exists(wide));
  EXPECT_EQ(ReadAll(wide), "xyz");
}

// A relative name is named in errors as the full path Windows resolves it to.
TEST(WindowsFileStream, ErrorsNameTheFullPathOfARelativeName) {
  const std::string name = "nivellum-missing-relative.bin";
  const std::string full = (std::filesystem::current_path() / name).string();
  try {
    TFileStream stream(name, fmOpenRead);
    FAIL() << "opened a missing file";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Cannot open file \"" + full + "\". ", 0), 0u)
        << e.what();
  }
}

TEST(WindowsTemporaryFile, CommitReplacesAnExistingTarget) {
  testsupport::TempDir dir;
  const std::string target = dir.File("out.bmp");
  WriteAll(target, "earlier");
  {
    TTemporaryFile temporary(target);
    EXPECT_EQ(std::filesystem::path(temporary.Path()).parent_path(), dir.Path());
    WriteAll(temporary.Path(), "later");
    temporary.Commit();
  }
  EXPECT_EQ(ReadAll(target), "later");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(WindowsTemporaryFile, WithoutCommitTheTargetStaysAndNothingIsLeft) {
  testsupport::TempDir dir;
  const std::string target = dir.File("out.png");
  WriteAll(target, "earlier");
  {
    TTemporaryFile temporary(target);
    WriteAll(temporary.Path(), "half");
  }
  EXPECT_EQ(ReadAll(target), "earlier");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            1);
}

// A file with a second name is written in place, so both names see the new
// content; the move would leave the other name on the old file.
TEST(WindowsTemporaryFile, AFileWithASecondNameIsWrittenInPlace) {
  testsupport::TempDir dir;
  const std::string target = dir.File("out.png");
  const std::string other = dir.File("other name.png");
  WriteAll(target, "earlier, and longer than what follows");
  std::filesystem::create_hard_link(target, other);
  {
    TTemporaryFile temporary(target);
    EXPECT_EQ(temporary.Method(), TReplaceMethod::InPlace);
    TFileStream stream(temporary.Path(), fmCreate, target);
    stream.WriteBuffer("later", 5);
    stream.Close();
    temporary.Commit();
  }
  EXPECT_EQ(ReadAll(target), "later");
  EXPECT_EQ(ReadAll(other), "later");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()),
                          std::filesystem::directory_iterator()),
            2);
}

// A write that fails names the target and the system's reason.
TEST(WindowsFileStream, AFailedWriteNamesTheFileAndTheReason) {
  testsupport::TempDir dir;
  const std::string target = dir.File("out.bmp");
  TFileStream stream(dir.File(".out.bmp.tmp"), fmCreate, target);
  stream.Close();
  TFileStream reader(dir.File(".out.bmp.tmp"), fmOpenRead | fmShareDenyNone, target);
  try {
    reader.WriteBuffer("x", 1);
    ADD_FAILURE() << "a read-only handle took a write";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.FileName(), ExpandFileName(target));
    EXPECT_FALSE(e.Reason().empty());
    EXPECT_EQ(ErrorText(e),
              "Stream write error (\"" + ExpandFileName(target) + "\": " + e.Reason() + ")");
  }
}

// Refused as soon as the temporary file is asked for, before anything is
// written.
TEST(WindowsTemporaryFile, ADirectoryInTheWayIsRefused) {
  testsupport::TempDir dir;
  const std::string target = dir.File("taken");
  std::filesystem::create_directory(target);
  EXPECT_THROW(
      {
        TTemporaryFile temporary(target);
        temporary.Commit();
      },
      EFCreateError);
  EXPECT_TRUE(std::filesystem::is_directory(target));
}

size_t FilesIn(const std::filesystem::path& folder) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                           std::filesystem::directory_iterator()));
}

// The data must be on the disk before the name moves: a flush that fails
// fails the save, which keeps the earlier file and leaves nothing.
TEST(WindowsTemporaryFile, AFailedFlushKeepsTheTargetAndLeavesNothing) {
  testsupport::TempDir dir;
  const std::string target = dir.File("out.bmp");
  WriteAll(target, "earlier");
  TExtBitmap bitmap;
  bitmap.SetSize(4, 2);
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetGreyPalette();
  {
    testsupport::FailingFlushes flushes;
    try {
      bitmap.SaveToFile(target);
      ADD_FAILURE() << "the save went through a failed flush";
    } catch (const EFCreateError& e) {
      EXPECT_NE(e.Message().find(ExpandFileName(target)), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find(SysErrorMessage(testsupport::FailingFlushes::kError)), std::string::npos)
          << e.Message();
    }
    EXPECT_GE(flushes.Failed(), 1);
  }
  EXPECT_EQ(ReadAll(target), "earlier");
  EXPECT_EQ(FilesIn(dir.Path()), 1u);
  // With the flush back, the same save goes through.
  bitmap.SaveToFile(target);
  EXPECT_EQ(ReadAll(target).size(), 14u + 40u + 256u * 4u + 2u * 4u);
}

// A name has at most 255 UTF-16 units (the file system's limit, Wine's on
// Linux too): the temporary name beside a long target stays within it.
TEST(WindowsTemporaryFile, LongTargetNamesGetATemporaryNameWithinTheLimit) {
  for (const size_t length : {1u, 246u, 247u, 248u, 251u, 255u}) {
    SCOPED_TRACE(length);
    testsupport::TempDir dir;
    const std::string name = std::string(length - 1, 'n') + "x";
    const std::string target = dir.File(name);
    WriteAll(target, "earlier");
    {
      TTemporaryFile temporary(target);
      const std::string temporaryName = std::filesystem::path(temporary.Path()).filename().string();
      EXPECT_LE(temporaryName.size(), 255u);
      // ".NAME.XXXXXX" while it fits, so a listing shows whose it is.
      if (length + 8 <= 255)
        EXPECT_EQ(temporaryName.rfind("." + name + ".", 0), 0u) << temporaryName;
      WriteAll(temporary.Path(), "later");
      temporary.Commit();
    }
    EXPECT_EQ(ReadAll(target), "later");
    EXPECT_EQ(FilesIn(dir.Path()), 1u);
  }
}

// A path past MAX_PATH reaches Windows only in the \\?\ form; the temporary
// file keeps that form and its place beside the target.
TEST(WindowsTemporaryFile, ExtendedLengthPathsKeepTheirForm) {
  testsupport::TempDir dir;
  std::filesystem::path folder = dir.Path();
  for (int i = 0; i < 3; ++i) folder /= std::string(100, static_cast<char>('a' + i));
  std::filesystem::create_directories(folder);
  const std::string target = "\\\\?\\" + (folder / "out.bmp").string();
  ASSERT_GT(target.size(), 260u);
  WriteAll(target, "earlier");
  try {
    TTemporaryFile temporary(target);
    EXPECT_EQ(temporary.Path().rfind("\\\\?\\" + folder.string() + "\\.out.bmp.", 0), 0u)
        << temporary.Path();
    TFileStream stream(temporary.Path(), fmCreate);
    stream.WriteBuffer("later", 5);
    stream.Close();
    temporary.Commit();
  } catch (const Exception& e) {
    FAIL() << e.Message();
  }
  EXPECT_EQ(ReadAll(target), "later");
  // Listed and removed through the wide API: the C runtime's directory
  // functions do not take such paths.
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const std::wstring extended = L"\\\\?\\" + folder.wstring();
  const HANDLE search = FindFirstFileW((extended + L"\\*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(names, std::vector<std::wstring>{L"out.bmp"});
  DeleteFileW((extended + L"\\out.bmp").c_str());
  for (std::filesystem::path inner = folder; inner != dir.Path(); inner = inner.parent_path())
    RemoveDirectoryW((L"\\\\?\\" + inner.wstring()).c_str());
}

// Names of one file compare equal by the file system's rules: NTFS and FAT
// ignore case, by the invariant upper case of each character (so "ß" is not
// "SS"). Names not yet taken compare as the file system would once they are.
TEST(WindowsFileIdentity, NamesThatDifferOnlyInCaseAreOneFile) {
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir.Path() / "d1");
  WriteAll(dir.File("d1/a.png"), "a");
  WriteAll(dir.File("d1/b.png"), "b");
  // UTF-8 names as the library takes them, not through std::filesystem's
  // ANSI code page.
  const std::string d1 = dir.File("d1") + "\\";
  const struct {
    const char* name;
    std::string one, other;
    bool same;
  } cases[] = {
      {"a file in another case", dir.File("d1/a.png"), dir.File("D1/A.PNG"), true},
      {"two files", dir.File("d1/a.png"), dir.File("d1/B.png"), false},
      {"a name not yet taken, in another case", dir.File("d1/new.bmp"), dir.File("d1/NEW.BMP"),
       true},
      {"in another case, outside ASCII", d1 + "\xC3\xA4pfel.bmp", d1 + "\xC3\x84PFEL.bmp", true},
      {"not the same letters", d1 + "stra\xC3\x9F" "e.bmp", d1 + "STRASSE.bmp", false},
      {"two names not yet taken", dir.File("d1/new.bmp"), dir.File("d1/other.bmp"), false},
      {"a name not yet taken and a file", dir.File("d1/new.bmp"), dir.File("d1/a.png"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileIdentityOf(c.one) == FileIdentityOf(c.other), c.same);
  }
}

// The library links statically; its formats must still be registered.
// U+1F600 in UTF-16: a high and a low surrogate.
constexpr wchar_t kHigh = 0xD83D;
constexpr wchar_t kLow = 0xDE00;

TEST(WindowsConsolePieces, SurrogatePairAcrossTheLimitGoesWhole) {
  // 8191 units, then non-BMP characters: the first pair straddles 8192.
  std::wstring text(8191, L'a');
  for (int i = 0; i < 3; ++i) text += std::wstring{kHigh, kLow};
  std::vector<size_t> ends;
  for (size_t from = 0; from < text.size();) {
    from = win32::PieceEnd(text, from, 8192);
    ends.push_back(from);
  }
  EXPECT_EQ(ends, (std::vector<size_t>{8191, 8197}));
  // Each piece converts alone to the same UTF-8 as the whole.
  std::string pieces;
  for (size_t from = 0, i = 0; i < ends.size(); from = ends[i++])
    pieces += win32::Narrow(text.substr(from, ends[i] - from));
  EXPECT_EQ(pieces, std::string(8191, 'a') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");
}

TEST(WindowsConsolePieces, PiecesEndOnWholeCharacters) {
  // "a", U+1F600, U+1F600, "b": units a H L H L b.
  const std::wstring text{L'a', kHigh, kLow, kHigh, kLow, L'b'};
  struct Case {
    size_t From, Limit, End;
  };
  const Case cases[] = {
      {0, 1, 1}, {0, 2, 1}, {0, 3, 3}, {0, 4, 3}, {0, 5, 5}, {0, 6, 6}, {0, 100, 6},
      // A piece that would hold only half a pair holds the pair.
      {1, 1, 3}, {1, 2, 3}, {1, 3, 3}, {3, 1, 5}, {5, 1, 6}, {6, 1, 6},
  };
  for (const Case& c : cases)
    EXPECT_EQ(win32::PieceEnd(text, c.From, c.Limit), c.End)
        << "from " << c.From << ", limit " << c.Limit;
  // A lone high surrogate at the end is a unit like any other.
  EXPECT_EQ(win32::PieceEnd(std::wstring{L'a', kHigh}, 0, 1), 1u);
}

TEST(WindowsStaticLink, PictureFormatsAreRegistered) {
  TPicture picture;
  picture.LoadFromFile(NIVELLUM_TESTDATA "/pngsuite/basn0g08.png");
  ASSERT_NE(picture.GetGraphic(), nullptr);
  EXPECT_TRUE(picture.GetGraphic()->ClassType().InheritsFrom(TPngGraphic::StaticClass()));
  EXPECT_EQ(picture.GetWidth(), 32);
  TPicture bmp;
  bmp.LoadFromFile(NIVELLUM_TESTDATA "/bmpsuite/g/pal8.bmp");
  ASSERT_NE(bmp.GetGraphic(), nullptr);
  EXPECT_TRUE(bmp.GetGraphic()->ClassType().InheritsFrom(TExtBitmap::StaticClass()));
}

// The card's label font: "MS Shell Dlg 2" through FontSubstitutes, bold, 10
// points at 96 DPI, drawn without antialiasing.
TEST(WindowsGdiText, LabelsHoldOnlyTheCellAndTheInkLevel) {
  TExtBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetSize(120, 40);
  bitmap.SetGreyPalette();
  TCanvas& canvas = bitmap.Canvas();
  canvas.Brush().Color = 0x000000;
  canvas.FillRect({0, 0, 120, 40});
  canvas.Font().Style = canvas.Font().Style | fsBold;
  canvas.Font().PixelsPerInch = 96;
  canvas.Font().SetSize(10);
  EXPECT_EQ(canvas.Font().GetHeight(), -13);  // -MulDiv(10, 96, 72)
  canvas.Font().Color = 0xFFFFFF;
  canvas.Brush().Color = 17 * 0x010101;
  const int width = canvas.TextWidth("255");
  const int height = canvas.TextHeight("255");
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);
  canvas.TextOut(10, 10, "255");
  std::set<int> cellLevels;
  int ink = 0;
  for (int y = 0; y < 40; ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < 120; ++x) {
      const bool inCell = x >= 10 && x < 10 + width && y >= 10 && y < 10 + height;
      if (inCell) {
        cellLevels.insert(row[x]);
        if (row[x] == 255) ++ink;
      } else {
        EXPECT_EQ(row[x], 0) << "outside the cell at " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(cellLevels, (std::set<int>{17, 255}));
  EXPECT_GT(ink, 20);
}

// Labels are drawn without smoothing: their ink is the glyphs the system
// draws into a one-bit bitmap, which can hold no shades. At 36 points: at the
// card's 10 Wine draws Tahoma unsmoothed whatever the font asks for.
TEST(WindowsGdiText, InkIsTheGlyphsOfAOneBitBitmap) {
  TFont font;
  font.Style = fsBold;
  font.PixelsPerInch = 96;
  font.SetSize(36);
  const std::wstring text = L"0123456789 ABCabc";
  std::set<std::pair<int, int>> ink;
  textrender::RenderText(font, win32::Narrow(text),
                         [&ink](int dx, int dy) { ink.insert({dx, dy}); });
  ASSERT_GT(ink.size(), 100u);

  LOGFONTW logFont{};
  logFont.lfHeight = font.GetHeight();
  logFont.lfWeight = FW_BOLD;
  logFont.lfCharSet = DEFAULT_CHARSET;
  const std::wstring face = win32::Widen(textrender::ResolvedFontFile(font));
  wcsncpy(logFont.lfFaceName, face.c_str(), LF_FACESIZE - 1);
  const HDC dc = CreateCompatibleDC(nullptr);
  const HFONT gdiFont = CreateFontIndirectW(&logFont);
  const HGDIOBJ oldFont = SelectObject(dc, gdiFont);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  const int margin = 60;
  const int width = size.cx + 2 * margin;
  const int height = size.cy + 2 * margin;
  struct {
    BITMAPINFOHEADER Header;
    RGBQUAD Colors[2];
  } info{};
  info.Header.biSize = sizeof info.Header;
  info.Header.biWidth = width;
  info.Header.biHeight = -height;
  info.Header.biPlanes = 1;
  info.Header.biBitCount = 1;
  info.Colors[1] = RGBQUAD{255, 255, 255, 0};
  void* bits = nullptr;
  const HBITMAP bitmap = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&info),
                                          DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(bitmap, nullptr);
  const HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
  const size_t stride = (static_cast<size_t>(width) + 31) / 32 * 4;
  std::memset(bits, 0, stride * static_cast<size_t>(height));
  SetTextColor(dc, 0xFFFFFF);
  SetBkColor(dc, 0x000000);
  SetBkMode(dc, OPAQUE);
  SetTextAlign(dc, TA_LEFT | TA_TOP | TA_NOUPDATECP);
  ExtTextOutW(dc, margin, margin, 0, nullptr, text.c_str(), static_cast<UINT>(text.size()),
              nullptr);
  GdiFlush();
  std::set<std::pair<int, int>> glyphs;
  const auto* rows = static_cast<const uint8_t*>(bits);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if ((rows[static_cast<size_t>(y) * stride + static_cast<size_t>(x) / 8] >> (7 - x % 8)) & 1)
        glyphs.insert({x - margin, y - margin});
  SelectObject(dc, oldBitmap);
  SelectObject(dc, oldFont);
  ::DeleteObject(bitmap);
  ::DeleteObject(gdiFont);
  DeleteDC(dc);
  EXPECT_EQ(ink, glyphs);
}

TEST(WindowsGdiText, ShellDialogFontComesFromFontSubstitutes) {
  TFont font;
  font.Style = fsBold;
  // Wine's registry maps "MS Shell Dlg 2" to Tahoma, as Windows does.
  EXPECT_EQ(textrender::ResolvedFontFile(font), "Tahoma");
}
