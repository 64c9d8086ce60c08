/*
 * Checks how graphics are assigned to each other, report changes and pass through files, and how
 * TPicture picks a graphic class by file extension and keeps its own copy. Three small text
 * graphics serve as test formats. Each describes itself with a TGraphicClass record that holds a
 * name, a parent record and a factory; relationship checks follow those records, not the C++ base
 * classes. The format registry is shared by the whole process, so the Registry fixture removes its
 * entries after each test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

namespace fs = std::filesystem;

// A graphic whose picture is a short text; it records what is asked of it.
class TNoteGraphic : public TGraphic {
 public:
  // The local static gives the class a single record, built on first use, after its parent's
  // record because the initializer asks for that. Its address identifies the class, as the pointer
  // comparisons in the tests below rely on. The lambda is the factory that makes an instance from
  // the record alone.
  static const TGraphicClass& StaticClass() {
    static const TGraphicClass c{"TNoteGraphic", &TGraphic::StaticClass(),
                                 [] { return std::unique_ptr<TGraphic>(new TNoteGraphic); }};
    return c;
  }
  const TGraphicClass& ClassType() const override { return StaticClass(); }

  void Assign(const TGraphic* source) override {
    // The class record is checked before the static_cast, which has no check of its own. Null and
    // foreign sources go on to TGraphic::Assign, which lets the source assign itself or throws
    // EConvertError.
    if (source != nullptr && source->ClassType().InheritsFrom(TNoteGraphic::StaticClass())) {
      Text = static_cast<const TNoteGraphic*>(source)->Text;
      Changed();
      return;
    }
    TGraphic::Assign(source);
  }
  // Paints nothing and only notes the rectangle, so that a test can see what the canvas passed in.
  void Draw(TCanvas&, const TRect& rect) override { Drawn.push_back(rect); }
  bool GetEmpty() const override { return Text.empty(); }
  int GetWidth() const override { return FWidth; }
  int GetHeight() const override { return FHeight; }
  void SetWidth(int value) override {
    // The setters log their calls in order, which lets a test check the sequence and not just the
    // final size.
    Calls.push_back("width " + std::to_string(value));
    FWidth = value;
  }
  void SetHeight(int value) override {
    Calls.push_back("height " + std::to_string(value));
    FHeight = value;
  }
  void LoadFromStream(TStream& stream) override {
    // Takes what is left from the current position to the end. The string is sized first because
    // ReadBuffer writes straight into its storage.
    Text.assign(static_cast<size_t>(stream.GetSize() - stream.GetPosition()), '\0');
    stream.ReadBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  }
  void SaveToStream(TStream& stream) override {
    stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  }

  std::string Text;
  std::vector<TRect> Drawn;
  std::vector<std::string> Calls;
  int FWidth = 0;
  int FHeight = 0;
};

// Derived from TNoteGraphic, for the class tree.
class TLoudNoteGraphic : public TNoteGraphic {
 public:
  static const TGraphicClass& StaticClass() {
    // The parent here is the note's record, so a loud note passes each InheritsFrom check for a
    // note, and removing notes from the registry removes it too.
    static const TGraphicClass c{"TLoudNoteGraphic", &TNoteGraphic::StaticClass(),
                                 [] { return std::unique_ptr<TGraphic>(new TLoudNoteGraphic); }};
    return c;
  }
  const TGraphicClass& ClassType() const override { return StaticClass(); }
};

// Unrelated to the notes; it can assign itself to a note.
class TTallyGraphic : public TNoteGraphic {
 public:
  static const TGraphicClass& StaticClass() {
    // The record names TGraphic as its parent although the C++ base is TNoteGraphic. InheritsFrom
    // therefore says a tally is no note, and assigning one to a note takes the AssignTo route.
    static const TGraphicClass c{"TTallyGraphic", &TGraphic::StaticClass(),
                                 [] { return std::unique_ptr<TGraphic>(new TTallyGraphic); }};
    return c;
  }
  const TGraphicClass& ClassType() const override { return StaticClass(); }
  // Skips TNoteGraphic::Assign on purpose of the class tree: that version would accept a note as a
  // source, while a tally has to refuse it.
  void Assign(const TGraphic* source) override { TGraphic::Assign(source); }
  // Returning true tells the caller that the assignment is done; false leaves it to be refused.
  // The cast is valid because the destination's record descends from the note's.
  bool AssignTo(TGraphic* dest) const override {
    if (dest->ClassType().InheritsFrom(TNoteGraphic::StaticClass())) {
      static_cast<TNoteGraphic*>(dest)->Text = "tally";
      return true;
    }
    return false;
  }
};

using testsupport::TempDir;

// Turns the outcome into one string, so success and refusal can be compared the same way. Only
// EConvertError is caught; another exception would escape and fail the test.
std::string AssignMessage(TGraphic& dest, const TGraphic* source) {
  try {
    dest.Assign(source);
  } catch (const EConvertError& e) {
    return e.Message();
  }
  return "(no exception)";
}

// ---------------------------------------------------------------------------
// TGraphic

TEST(GraphicClass, InheritsFromItselfAndItsAncestorsOnly) {
  const TGraphicClass& loud = TLoudNoteGraphic::StaticClass();
  EXPECT_TRUE(loud.InheritsFrom(loud));
  EXPECT_TRUE(loud.InheritsFrom(TNoteGraphic::StaticClass()));
  EXPECT_TRUE(loud.InheritsFrom(TGraphic::StaticClass()));
  EXPECT_FALSE(TNoteGraphic::StaticClass().InheritsFrom(loud));
  // A tally is a note in C++, but its record hangs directly below TGraphic, so neither record is
  // an ancestor of the other.
  EXPECT_FALSE(loud.InheritsFrom(TTallyGraphic::StaticClass()));
  EXPECT_TRUE(TBitmap::StaticClass().InheritsFrom(TGraphic::StaticClass()));
}

TEST(Graphic, AssignRefusalNamesBothClasses) {
  TNoteGraphic note;
  TBitmap bitmap;
  EXPECT_EQ(AssignMessage(note, nullptr), "Cannot assign a nil to a TNoteGraphic");
  EXPECT_EQ(AssignMessage(note, &bitmap), "Cannot assign a TBitmap to a TNoteGraphic");
  TTallyGraphic tally;
  // The note does not override AssignTo, so nothing takes over the work and the refusal names the
  // source first, then the destination.
  EXPECT_EQ(AssignMessage(tally, &note), "Cannot assign a TNoteGraphic to a TTallyGraphic");
}

TEST(Graphic, AssignAsksTheSourceToAssignItself) {
  TTallyGraphic tally;
  TNoteGraphic note;
  // The note finds that a tally is no note and calls TGraphic::Assign, which asks the tally's
  // AssignTo; that writes the text and returns true, so nothing is thrown.
  EXPECT_EQ(AssignMessage(note, &tally), "(no exception)");
  EXPECT_EQ(note.Text, "tally");
}

TEST(Graphic, ChangeNotificationsAndFlags) {
  TNoteGraphic note;
  int changes = 0;
  TObject* sender = nullptr;
  note.OnChange = [&](TObject* s) {
    ++changes;
    sender = s;
  };
  EXPECT_FALSE(note.GetTransparent());
  note.SetTransparent(false);  // no change, no notification
  EXPECT_EQ(changes, 0);
  note.SetTransparent(true);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(sender, &note);
  // Changing the transparency counts as a modification, so the flag is set along with the
  // notification.
  EXPECT_TRUE(note.GetModified());

  // Clearing the flag is silent, while setting it notifies: the count stays at 1 here and goes to
  // 2 below.
  note.SetModified(false);
  EXPECT_FALSE(note.GetModified());
  EXPECT_EQ(changes, 1);
  note.SetModified(true);
  EXPECT_TRUE(note.GetModified());
  EXPECT_EQ(changes, 2);
}

TEST(Graphic, SetSizeSetsWidthThenHeight) {
  TNoteGraphic note;
  note.SetSize(7, 3);
  EXPECT_EQ(note.Calls, (std::vector<std::string>{"width 7", "height 3"}));
}

TEST(Graphic, ClipboardIsRefused) {
  TNoteGraphic note;
  uint16_t format = 0;
  uintptr_t data = 0;
  HPALETTE palette = nullptr;
  EXPECT_THROW(note.LoadFromClipboardFormat(1, 0, nullptr), EInvalidGraphicOperation);
  EXPECT_THROW(note.SaveToClipboardFormat(format, data, palette), EInvalidGraphicOperation);
}

TEST(Graphic, FilesGoThroughFileStreams) {
  TempDir dir;
  TNoteGraphic note;
  note.Text = "pixels";
  note.SaveToFile(dir.File("n.note"));
  TNoteGraphic loaded;
  loaded.LoadFromFile(dir.File("n.note"));
  EXPECT_EQ(loaded.Text, "pixels");
  // A directory under the target name makes creating the file fail whatever rights the user has,
  // which file permissions would not do for root.
  fs::create_directory(dir.File("taken"));
  EXPECT_THROW(note.SaveToFile(dir.File("taken")), EFCreateError);
  EXPECT_THROW(loaded.LoadFromFile(dir.File("none")), EFOpenError);
}

TEST(Canvas, DrawHandsTheGraphicItsOwnSizeAtThePoint) {
  TBitmap bitmap;
  bitmap.SetSize(4, 4);
  TNoteGraphic note;
  note.SetSize(30, 20);
  bitmap.Canvas().Draw(5, -2, note);
  ASSERT_EQ(note.Drawn.size(), 1u);
  // The point is the top left corner and the graphic's size is added: 5 + 30 = 35 and -2 + 20 =
  // 18. The rectangle is passed on unclipped although the bitmap is only 4 by 4.
  EXPECT_EQ(note.Drawn[0], (TRect{5, -2, 35, 18}));
}

// ---------------------------------------------------------------------------
// The picture-format registry. Other formats of the library are registered
// too, so these tests use extensions of their own and withdraw them after.

class Registry : public testing::Test {
 protected:
  void TearDown() override {
    TPicture::UnregisterGraphicClass(TNoteGraphic::StaticClass());
    // Removing the note class also takes its descendant, the loud note. The tally needs a call of
    // its own because its record does not descend from the note's.
    TPicture::UnregisterGraphicClass(TTallyGraphic::StaticClass());
  }

  static std::vector<TFileFormat> Ours() {
    std::vector<TFileFormat> ours;
    for (const TFileFormat& f : TPicture::FileFormats()) {
      // The first test catches notes and loud notes; the tally is matched by the address of its
      // record, as InheritsFrom does not reach it.
      if (f.GraphicClass->InheritsFrom(TNoteGraphic::StaticClass()) ||
          f.GraphicClass == &TTallyGraphic::StaticClass()) {
        ours.push_back(f);
      }
    }
    return ours;
  }
};

TEST_F(Registry, AppendsInOrderWithLowerCaseExtensions) {
  TPicture::RegisterFileFormat("NOTE", "Note", TNoteGraphic::StaticClass());
  TPicture::RegisterFileFormat("Loud", "Loud note", TLoudNoteGraphic::StaticClass());
  // The same extension again, in another case and for another class: the entry is appended and the
  // first one stays.
  TPicture::RegisterFileFormat("note", "Tally", TTallyGraphic::StaticClass());
  const std::vector<TFileFormat> ours = Ours();
  ASSERT_EQ(ours.size(), 3u);
  EXPECT_EQ(ours[0].Extension, "note");
  EXPECT_EQ(ours[0].Description, "Note");
  EXPECT_EQ(ours[1].Extension, "loud");
  EXPECT_EQ(ours[2].Extension, "note");
  EXPECT_EQ(ours[2].GraphicClass, &TTallyGraphic::StaticClass());
}

TEST_F(Registry, LookupIgnoresCaseAndTakesTheFirstMatch) {
  TPicture::RegisterFileFormat("note", "Note", TNoteGraphic::StaticClass());
  TPicture::RegisterFileFormat("NOTE", "Tally", TTallyGraphic::StaticClass());
  // The last spelling has a leading dot, which the lookup must ignore.
  for (const char* ext : {"note", "NOTE", "NoTe", ".Note"}) {
    EXPECT_EQ(TPicture::FindGraphicClass(ext), &TNoteGraphic::StaticClass()) << ext;
  }
  // A longer name must not match by its first letters, and an empty one finds nothing.
  EXPECT_EQ(TPicture::FindGraphicClass("notes"), nullptr);
  EXPECT_EQ(TPicture::FindGraphicClass(""), nullptr);
}

TEST_F(Registry, UnregisterRemovesTheClassAndItsDescendants) {
  TPicture::RegisterFileFormat("note", "Note", TNoteGraphic::StaticClass());
  TPicture::RegisterFileFormat("loud", "Loud note", TLoudNoteGraphic::StaticClass());
  TPicture::RegisterFileFormat("tly", "Tally", TTallyGraphic::StaticClass());
  TPicture::UnregisterGraphicClass(TNoteGraphic::StaticClass());
  const std::vector<TFileFormat> ours = Ours();
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].Extension, "tly");
  EXPECT_EQ(TPicture::FindGraphicClass("loud"), nullptr);

  // Withdrawing a descendant leaves its ancestor's entries.
  TPicture::RegisterFileFormat("note", "Note", TNoteGraphic::StaticClass());
  TPicture::RegisterFileFormat("loud", "Loud note", TLoudNoteGraphic::StaticClass());
  TPicture::UnregisterGraphicClass(TLoudNoteGraphic::StaticClass());
  EXPECT_EQ(TPicture::FindGraphicClass("note"), &TNoteGraphic::StaticClass());
  EXPECT_EQ(TPicture::FindGraphicClass("loud"), nullptr);
}

TEST_F(Registry, UnknownExtensionIsRefusedByName) {
  TempDir dir;
  TPicture picture;
  // The file exists, so the refusal can only be about its extension. "no_extension" is never
  // created, which shows that the extension is checked before the file is opened.
  std::ofstream(dir.File("card.xyz")) << "x";
  for (const auto& [file, message] :
       {std::pair{dir.File("card.xyz"), "Unknown picture file extension (.xyz)"},
        std::pair{dir.File("card.XyZ"), "Unknown picture file extension (.XyZ)"},
        std::pair{dir.File("no_extension"), "Unknown picture file extension (.)"}}) {
    try {
      picture.LoadFromFile(file);
      ADD_FAILURE() << "no exception for " << file;
    } catch (const EInvalidGraphic& e) {
      // The message keeps the extension as it was typed, .XyZ included, although lookup ignores
      // case.
      EXPECT_EQ(e.Message(), message);
    }
  }
  EXPECT_EQ(picture.GetGraphic(), nullptr);
}

TEST_F(Registry, PictureLoadsThroughTheRegisteredClass) {
  TPicture::RegisterFileFormat("loud", "Loud note", TLoudNoteGraphic::StaticClass());
  TempDir dir;
  std::ofstream(dir.File("hello.LOUD")) << "hello";
  TPicture picture;
  int changes = 0;
  picture.OnChange = [&](TObject*) { ++changes; };
  picture.LoadFromFile(dir.File("hello.LOUD"));
  ASSERT_NE(picture.GetGraphic(), nullptr);
  EXPECT_EQ(picture.GetGraphic()->ClassType().ClassName, std::string("TLoudNoteGraphic"));
  EXPECT_EQ(static_cast<TNoteGraphic*>(picture.GetGraphic())->Text, "hello");
  EXPECT_EQ(changes, 1);

  // A failed load keeps the graphic the picture had.
  EXPECT_THROW(picture.LoadFromFile(dir.File("missing.loud")), EFOpenError);
  EXPECT_EQ(static_cast<TNoteGraphic*>(picture.GetGraphic())->Text, "hello");

  // Changes of the held graphic reach the picture.
  picture.GetGraphic()->SetModified(true);
  EXPECT_EQ(changes, 2);

  picture.SaveToFile(dir.File("copy.loud"));
  std::ifstream in(dir.File("copy.loud"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
}

TEST(Picture, SetGraphicKeepsAnAssignedCopyOfTheSameClass) {
  TLoudNoteGraphic source;
  source.Text = "shared";
  TPicture picture;
  picture.SetGraphic(&source);
  TGraphic* kept = picture.GetGraphic();
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, &source);
  // The copy has the class of the source's record and not merely that of a note.
  EXPECT_EQ(&kept->ClassType(), &TLoudNoteGraphic::StaticClass());
  EXPECT_EQ(static_cast<TNoteGraphic*>(kept)->Text, "shared");
  source.Text = "later";
  EXPECT_EQ(static_cast<TNoteGraphic*>(kept)->Text, "shared");

  // Dropping the held graphic before copying from it would read freed memory here, so the copy has
  // to be made first.
  picture.SetGraphic(picture.GetGraphic());  // itself: still a good copy
  EXPECT_EQ(static_cast<TNoteGraphic*>(picture.GetGraphic())->Text, "shared");
  picture.SetGraphic(nullptr);
  EXPECT_EQ(picture.GetGraphic(), nullptr);
  EXPECT_EQ(picture.GetWidth(), 0);
}

TEST(Picture, SetGraphicWithABitmapSharesItsPixels) {
  TBitmap bitmap;
  bitmap.SetSize(6, 5);
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  TPicture picture;
  picture.SetGraphic(&bitmap);
  EXPECT_EQ(&picture.GetGraphic()->ClassType(), &TBitmap::StaticClass());
  // An equal image id shows that the picture's bitmap refers to the same pixels instead of a
  // duplicate.
  EXPECT_EQ(static_cast<TBitmap*>(picture.GetGraphic())->ImageId(), bitmap.ImageId());
  EXPECT_EQ(picture.GetWidth(), 6);
  EXPECT_EQ(picture.GetHeight(), 5);
}

TEST(Picture, BitmapReplacesAGraphicOfAnotherClass) {
  TNoteGraphic note;
  TPicture picture;
  picture.SetGraphic(&note);
  // The held graphic is no bitmap, so it gives way to a new, empty one owned by the picture. The
  // second call below must return that same object, or references from the first would go stale.
  TBitmap& bitmap = picture.Bitmap();
  EXPECT_EQ(picture.GetGraphic(), &bitmap);
  EXPECT_TRUE(bitmap.GetEmpty());
  EXPECT_EQ(&picture.Bitmap(), &bitmap);  // a bitmap stays
}

}  // namespace
}  // namespace nivellum
