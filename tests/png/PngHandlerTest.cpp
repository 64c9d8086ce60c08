// Progress handlers that change, release or draw the image being read or
// written: the change is refused while the operation runs, the image lives
// until the operation ends, a write follows what the starting handler left,
// and a handler that repaints the picture sees its rows as they stand and
// leaves the operation as it would have been.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"
#include "tests/support/FileContent.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// The exact text PngHandlerChange expects from a refused change. Starting a second operation on a
// busy image is refused with a different text, checked in the thread test further down.
const std::string kBusy = "Cannot change a PNG image while it is read or written";

// The change a handler tries on its own image.
struct Change {
  const char* name;
  // Applied at least twice to the same image: inside the handler, where it must throw, and after
  // the operation, where it must succeed. A new entry therefore has to be repeatable.
  std::function<void(TPngImage&)> apply;
};

const Change kChanges[] = {
    {"AllocateRows", [](TPngImage& image) { image.AllocateRows(); }},
    {"AssignFromBitmap",
     [](TPngImage& image) {
       // The 5 x 3 bitmap differs in size from the 32 pixel wide test picture, so an assignment
       // that slipped through would also show in the bytes compared at the end.
       TBitmap bitmap;
       bitmap.SetPixelFormat(TPixelFormat::pf24bit);
       bitmap.SetSize(5, 3);
       image.AssignFromBitmap(bitmap);
     }},
    {"TakePixelData", [](TPngImage& image) { image.TakePixelData(); }},
};

struct HandlerCase {
  Change change;
  TProgressStage stage;
  bool write;
};

// Builds names such as ReadStartingAllocateRows. GoogleTest wants them unique and made of letters,
// digits or underscores, so a Change name must not contain spaces or punctuation.
std::string NameOf(const testing::TestParamInfo<HandlerCase>& info) {
  const char* stage = info.param.stage == psStarting  ? "Starting"
                      : info.param.stage == psRunning ? "Running"
                                                      : "Ending";
  return std::string(info.param.write ? "Write" : "Read") + stage + info.param.change.name;
}

class PngHandlerChange : public testing::TestWithParam<HandlerCase> {};

// Runs the operation twice, once on an image without a handler and once on one whose handler
// attempts the change, and compares the saved bytes. A refusal that threw but had already altered
// something would still fail the comparison.
TEST_P(PngHandlerChange, IsRefusedAndTheOperationGivesTheBytesOfAnUntouchedOne) {
  const HandlerCase& c = GetParam();
  const Bytes file = ReadFile(TestData("pngsuite/basn2c08.png"));
  TMemoryStream in;

  // The same operation without the handler's change.
  TPngImage plain;
  Fill(in, file);
  plain.LoadFromStream(in);
  TMemoryStream plainOut;
  plain.SaveToStream(plainOut);

  TPngImage image;
  Fill(in, file);
  // A write needs pixels first. They are loaded before the handler is attached, so the
  // notifications of this load are not counted as tries.
  if (c.write) image.LoadFromStream(in);
  int tries = 0;
  std::string refusal;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage != c.stage) return;
    ++tries;
    // The exception is caught inside the handler so that it does not travel into the running
    // operation and end it. Another exception type would pass through and fail the test.
    try {
      c.change.apply(image);
    } catch (const EInvalidGraphicOperation& e) {
      refusal = e.what();
    }
  };
  // Every row may report: the first one does, whatever the clock says.
  LastProgressTick = GetTickCount() - 1000;
  TMemoryStream out;
  if (c.write) {
    image.SaveToStream(out);
  } else {
    Fill(in, file);
    image.LoadFromStream(in);
    // The read is over, and this save is there just to obtain bytes. With the handler still
    // attached, the save's own notifications would try the change too, and could supply the
    // refusal the read should have given.
    image.FOnProgress = nullptr;
    image.SaveToStream(out);
  }
  // The starting and ending stages are expected to report too, but running may report for several
  // rows, so the count has a lower bound and no exact value.
  EXPECT_GE(tries, 1);
  EXPECT_EQ(refusal, kBusy);
  // The two saves happen at different moments, so both results pass through WithoutTime before
  // they are compared.
  EXPECT_EQ(WithoutTime(Contents(out)), WithoutTime(Contents(plainOut)));
  // After the operation the same change is allowed again.
  EXPECT_NO_THROW(c.change.apply(image));
}

std::vector<HandlerCase> HandlerCases() {
  std::vector<HandlerCase> cases;
  // Three changes, three stages and two directions make 18 cases. Each case holds its own copy of
  // the Change.
  for (const Change& change : kChanges)
    for (TProgressStage stage : {psStarting, psRunning, psEnding})
      for (bool write : {false, true}) cases.push_back({change, stage, write});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PngHandlerChange, testing::ValuesIn(HandlerCases()), NameOf);

// ---------------------------------------------------------------------------
// Released by its own handler.

class WatchedImage : public TPngImage {
 public:
  // The flag belongs to the test and is held by reference, because it must still be readable once
  // the image is gone. It has to outlive the image.
  explicit WatchedImage(bool& destroyed) : FDestroyed(destroyed) {}
  ~WatchedImage() override { FDestroyed = true; }

 private:
  bool& FDestroyed;
};

struct ReleaseCase {
  const char* name;
  TProgressStage stage;
  bool write;
};

class PngHandlerRelease : public testing::TestWithParam<ReleaseCase> {};

// The handler gives up the one reference the test holds while the operation is still running, so
// the operation must keep the image alive by itself. Once the load or save returns, the pointer
// dangles; from there on the test looks at its local variables alone.
TEST_P(PngHandlerRelease, KeepsTheImageUntilTheOperationEnds) {
  const ReleaseCase& c = GetParam();
  bool destroyed = false;
  auto* image = new WatchedImage(destroyed);
  TMemoryStream in;
  Fill(in, ReadFile(TestData("pngsuite/basn6a08.png")));
  if (c.write) image->LoadFromStream(in);
  std::vector<std::string> seen;
  bool aliveAtEnd = false;
  image->FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                           const std::string& msg) {
    // Leaving out the running messages makes the list hold just the start and the end, hence the
    // expected size of 2. It also makes size 1 mean that the start has been reported and the end
    // has not, so Release is called once.
    if (msg != "Running") seen.push_back(msg);
    if (stage == c.stage && seen.size() == 1) image->Release();
    // Recorded during the last notification, because after the operation the flag must be true and
    // could no longer tell whether the image died too early.
    if (stage == psEnding) aliveAtEnd = !destroyed;
  };
  LastProgressTick = GetTickCount() - 1000;
  TMemoryStream out;
  if (c.write) {
    image->SaveToStream(out);
  } else {
    Fill(in, ReadFile(TestData("pngsuite/basn6a08.png")));
    image->LoadFromStream(in);
  }
  EXPECT_TRUE(aliveAtEnd);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(seen.size(), 2u);
  // After a read the decoded image has been destroyed with its pixels, so just the write leaves
  // bytes to compare with those of an undisturbed save.
  if (c.write) {
    TPngImage plain;
    Fill(in, ReadFile(TestData("pngsuite/basn6a08.png")));
    plain.LoadFromStream(in);
    TMemoryStream plainOut;
    plain.SaveToStream(plainOut);
    EXPECT_EQ(WithoutTime(Contents(out)), WithoutTime(Contents(plainOut)));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PngHandlerRelease,
                         testing::Values(ReleaseCase{"ReadStarting", psStarting, false},
                                         ReleaseCase{"WriteStarting", psStarting, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngHandlerRelease, ReleasedWhileRowsAreReadStillEnds) {
  bool destroyed = false;
  auto* image = new WatchedImage(destroyed);
  bool released = false;
  image->FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                           const std::string&) {
    // Running can be reported again for later rows. Without the released flag a second Release
    // would drop a reference that the handler does not own.
    if (stage == psRunning && !released) {
      released = true;
      image->Release();
    }
  };
  LastProgressTick = GetTickCount() - 1000;
  TMemoryStream in;
  Fill(in, ReadFile(TestData("pngsuite/basn2c08.png")));
  image->LoadFromStream(in);
  EXPECT_TRUE(released);
  EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------------------
// The write follows what the starting handler left.

struct ReplanCase {
  const char* name;
  std::function<void(TPngImage&)> change;
  // True when the save must throw; false when it must succeed and write the image in its changed
  // shape.
  bool refused;
};

class PngHandlerReplan : public testing::TestWithParam<ReplanCase> {};

// Builds a 4 x 3 grey image by hand, one byte per pixel, and lets the starting handler alter its
// fields. A plan made before the notification would describe an image that no longer exists, so
// the save has to judge the fields as they are afterwards.
TEST_P(PngHandlerReplan, TheWritePlanIsCheckedAfterTheStartingNotification) {
  const ReplanCase& c = GetParam();
  TPngImage image;
  image.FWidth = 4;
  image.FHeight = 3;
  image.FColorType = 0;
  image.FBitDepth = 8;
  image.FRowBytes = 4;
  image.AllocateRows();
  // The values run from 0 to 220, fit a byte and are all different, so a shifted row or column
  // shows in the comparison.
  for (int i = 0; i < 12; ++i) image.FPixelData[i] = static_cast<uint8_t>(i * 20);
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage == psStarting) c.change(image);
  };
  TMemoryStream out;
  if (c.refused) {
    EXPECT_THROW(image.SaveToStream(out), EInvalidGraphicOperation);
    return;
  }
  image.SaveToStream(out);
  const Decoded held = PlainDecode(Contents(out));
  ASSERT_TRUE(held.ok);
  // Compared with the fields as the handler left them. For WidthNarrowed the file is 2 wide, and
  // row 1, which holds 80, 100, 120, 140, must come back as 80, 100.
  EXPECT_EQ(held.width, image.FWidth);
  EXPECT_EQ(held.colorType, image.FColorType);
  for (uint32_t y = 0; y < held.height; ++y)
    EXPECT_EQ(held.Row(y), Bytes(image.FRowPointers[y], image.FRowPointers[y] + image.FWidth));
}

// Width 400 would need 400 bytes from rows that have 4, so it is refused. Width 2 fits inside the
// existing rows, so it is written.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngHandlerReplan,
    testing::Values(
        // Rows of 4 bytes cannot hold 4 RGB pixels: read past the rows before.
        ReplanCase{"ColourTypeWidened", [](TPngImage& i) { i.FColorType = 2; }, true},
        ReplanCase{"WidthWidened", [](TPngImage& i) { i.FWidth = 400; }, true},
        ReplanCase{"PixelsDropped",
                   [](TPngImage& i) {
                     delete[] i.FRowPointers;
                     // Cleared after the delete so that the array is not freed a second time and
                     // the save can see that the rows are gone.
                     i.FRowPointers = nullptr;
                   },
                   true},
        ReplanCase{"WidthNarrowed", [](TPngImage& i) { i.FWidth = 2; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The same image in another thread while it is being read.

TEST(PngHandlerThread, AnotherThreadCannotStartAnOperationOnTheBusyImage) {
  TPngImage image;
  std::string refusal;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage != psStarting) return;
    std::thread other([&] {
      TMemoryStream stream;
      Fill(stream, ReadFile(TestData("pngsuite/basn0g08.png")));
      try {
        image.LoadFromStream(stream);
      } catch (const EInvalidGraphicOperation& e) {
        refusal = e.what();
      }
    });
    // Joining inside the handler holds the first read at its start while the second is attempted,
    // and makes refusal readable here without a lock. A second load that waited for the first
    // instead of throwing would hang at this point.
    other.join();
  };
  TMemoryStream in;
  Fill(in, ReadFile(TestData("pngsuite/basn2c08.png")));
  image.LoadFromStream(in);
  EXPECT_EQ(refusal, "A PNG operation is already in progress");
  // The outer file is RGB and the other thread's file is grey, so type 2 shows that the refused
  // load left nothing behind in the image.
  EXPECT_EQ(image.FColorType, 2);
}

// ---------------------------------------------------------------------------
// Drawn by its own handler: a repaint of the picture being read or written.

constexpr uint32_t kDrawWidth = 16;
constexpr uint32_t kDrawHeight = 40;

// RGB rows no two alike and none all zero, written by libpng itself.
std::vector<Bytes> DrawRows() {
  std::vector<Bytes> rows(kDrawHeight, Bytes(kDrawWidth * 3));
  for (uint32_t y = 0; y < kDrawHeight; ++y)
    for (uint32_t i = 0; i < kDrawWidth * 3; ++i)
      rows[y][i] = static_cast<uint8_t>(1 + (y * 7 + i * 5) % 250);
  return rows;
}

const Bytes& DrawFile() {
  static const Bytes file = [] {
    Encoding encoding;
    encoding.width = kDrawWidth;
    encoding.height = kDrawHeight;
    encoding.colorType = 2;
    return LibpngEncode(encoding, DrawRows());
  }();
  return file;
}

// A row of the picture as a 24-bit bitmap holds it: blue, green, red.
Bytes AsBitmapRow(const Bytes& rgb) {
  Bytes bgr(rgb.size());
  // Pixel 1, 6, 11 becomes 11, 6, 1. The bound i + 2 keeps the loop from reading past an
  // incomplete last pixel.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    bgr[i] = rgb[i + 2];
    bgr[i + 1] = rgb[i + 1];
    bgr[i + 2] = rgb[i];
  }
  return bgr;
}

// The three ways a program repaints a PNG image; each gives what it painted.
struct Drawer {
  const char* name;
  std::function<void(TPngImage&, TBitmap&)> draw;
};

// Gives the bitmap its format and size before anything is drawn, since drawing on a canvas needs
// an area to land on. CopyToBitmap is called without this.
TBitmap& Canvas24(TBitmap& target) {
  target.SetPixelFormat(TPixelFormat::pf24bit);
  target.SetSize(static_cast<int>(kDrawWidth), static_cast<int>(kDrawHeight));
  return target;
}

const Drawer kDrawers[] = {
    {"CopyToBitmap", [](TPngImage& image, TBitmap& out) { image.CopyToBitmap(out, 0, 0); }},
    {"DrawOnCanvas",
     [](TPngImage& image, TBitmap& out) { image.DrawOnCanvas(Canvas24(out).Canvas()); }},
    {"GraphicDraw",
     [](TPngImage& image, TBitmap& out) {
       TPngGraphic graphic;
       // The graphic gives up the image it came with and takes a reference of its own to the busy
       // one, separate from the reference the test's local image starts with.
       graphic.FImage->Release();
       graphic.FImage = image.AddRef();
       // The rectangle is empty, yet the test expects all 16 x 40 pixels, so the picture's size
       // must not be taken from it.
       graphic.Draw(Canvas24(out).Canvas(), TRect{0, 0, 0, 0});
     }},
};

enum class DrawnOperation { ReadStream, WriteStream, WriteFile };

struct DrawCase {
  // Points into kDrawers, which lives as long as the program. The test also compares this address
  // to recognise CopyToBitmap.
  const Drawer* drawer;
  TProgressStage stage;
  DrawnOperation operation;
};

std::string DrawName(const testing::TestParamInfo<DrawCase>& info) {
  const DrawCase& c = info.param;
  const char* operation = c.operation == DrawnOperation::ReadStream    ? "ReadStream"
                          : c.operation == DrawnOperation::WriteStream ? "WriteStream"
                                                                       : "WriteFile";
  const char* stage = c.stage == psStarting ? "Starting" : c.stage == psRunning ? "Running" : "Ending";
  return std::string(operation) + stage + c.drawer->name;
}

class PngHandlerDraw : public testing::TestWithParam<DrawCase> {};

TEST_P(PngHandlerDraw, SeesTheRowsAsTheyStandAndTheOperationCompletes) {
  const DrawCase& c = GetParam();
  const bool read = c.operation == DrawnOperation::ReadStream;
  testsupport::TempDir dir;
  const std::string target = dir.File("drawn.png");

  TPngImage image;
  TMemoryStream in;
  if (!read) image.LoadFromStream(Fill(in, DrawFile()));
  int draws = 0;
  std::string failure;
  TBitmap drawn;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    // Just the first notification of the chosen stage repaints. Later running ones would overwrite
    // the bitmap with a fuller picture and hide how the rows stood early in the read.
    if (stage != c.stage || draws > 0) return;
    ++draws;
    try {
      c.drawer->draw(image, drawn);
    } catch (const std::exception& e) {
      // Kept and checked after the operation, so a failed repaint is reported by its message and
      // does not break off the read or write.
      failure = e.what();
    }
  };
  // Running notifications depend on the clock. Moving the last one a second back makes the first
  // row report; otherwise so small a picture could finish without any, and draws would stay 0.
  LastProgressTick = GetTickCount() - 1000;
  Bytes written;
  if (read) {
    image.LoadFromStream(Fill(in, DrawFile()));
  } else if (c.operation == DrawnOperation::WriteStream) {
    TMemoryStream out;
    image.SaveToStream(out);
    written = Contents(out);
  } else {
    image.SaveToFile(target);
    written = ReadFile(target);
  }
  ASSERT_EQ(draws, 1);
  ASSERT_EQ(failure, "");

  // The operation is what it is without the repaint.
  const std::vector<Bytes> rows = DrawRows();
  // A read produces no file, so its result is saved and then decoded by libpng like that of the
  // two writes.
  if (read) {
    image.FOnProgress = nullptr;
    TMemoryStream out;
    image.SaveToStream(out);
    written = Contents(out);
  }
  const Decoded decoded = PlainDecode(written);
  ASSERT_TRUE(decoded.ok) << decoded.error;
  EXPECT_EQ(decoded.Rows(), rows);
  // The target must be the sole name in the directory, so a save that left a second file beside it
  // fails here.
  if (c.operation == DrawnOperation::WriteFile)
    EXPECT_EQ(testsupport::NamesIn(dir.Path()), std::vector<std::string>{"drawn.png"});

  // What the repaint showed: a new image before its read has nothing to show
  // (a canvas keeps what it had, a copy makes no rows); rows a read has not
  // reached are zeros; otherwise the picture.
  if (read && c.stage == psStarting) {
    // The other two drawers size the bitmap themselves through Canvas24, so height 0 can be
    // expected from CopyToBitmap alone.
    if (c.drawer == &kDrawers[0]) EXPECT_EQ(drawn.GetHeight(), 0);
    return;
  }
  ASSERT_EQ(drawn.GetHeight(), static_cast<int>(kDrawHeight));
  ASSERT_EQ(drawn.GetPixelFormat(), TPixelFormat::pf24bit);
  uint32_t decodedRows = 0;
  for (uint32_t y = 0; y < kDrawHeight; ++y) {
    const uint8_t* row = drawn.ScanLine(static_cast<int>(y));
    const Bytes shown(row, row + kDrawWidth * 3);
    if (shown == AsBitmapRow(rows[y])) {
      ++decodedRows;
      continue;
    }
    // Just a read in progress may show rows that differ from the picture, and those must be
    // entirely zero. A half-filled row fails.
    ASSERT_TRUE(read && c.stage == psRunning) << "row " << y;
    EXPECT_EQ(shown, Bytes(kDrawWidth * 3, 0)) << "row " << y << " neither decoded nor empty";
  }
  // A running notification comes after a row.
  EXPECT_GE(decodedRows, 1u);
  // In the other cases the picture is complete at the time of the repaint, during a write as well,
  // so all 40 rows must match.
  if (c.stage != psRunning || !read) EXPECT_EQ(decodedRows, kDrawHeight);
}

std::vector<DrawCase> DrawCases() {
  std::vector<DrawCase> cases;
  // The loop variable must stay a reference, because its address is stored in the case; the
  // address of a copy would dangle. Three drawers, stages and operations make 27 cases.
  for (const Drawer& drawer : kDrawers)
    for (TProgressStage stage : {psStarting, psRunning, psEnding})
      for (DrawnOperation operation :
           {DrawnOperation::ReadStream, DrawnOperation::WriteStream, DrawnOperation::WriteFile})
        cases.push_back({&drawer, stage, operation});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, PngHandlerDraw, testing::ValuesIn(DrawCases()), DrawName);

}  // namespace
