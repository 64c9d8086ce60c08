// Progress handlers that change or release the image being read or written:
// the change is refused while the operation runs, the image lives until the
// operation ends, and a write follows what the starting handler left.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// Compared in full with the caught message, so a refusal for some other reason does not pass.
const std::string kBusy = "Cannot change a PNG image while it is read or written";

// The change a handler tries on its own image.
struct Change {
  const char* name;
  std::function<void(TPngImage&)> apply;
};

const Change kChanges[] = {
    {"AllocateRows", [](TPngImage& image) { image.AllocateRows(); }},
    {"AssignFromBitmap",
     [](TPngImage& image) {
       // A size unlike that of the picture being read, so a change that got through would alter
       // the resulting bytes.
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

// Builds names such as WriteRunningTakePixelData from all three parts of a case. GoogleTest needs
// them unique within the suite and made of plain identifier characters.
std::string NameOf(const testing::TestParamInfo<HandlerCase>& info) {
  const char* stage = info.param.stage == psStarting  ? "Starting"
                      : info.param.stage == psRunning ? "Running"
                                                      : "Ending";
  return std::string(info.param.write ? "Write" : "Read") + stage + info.param.change.name;
}

class PngHandlerChange : public testing::TestWithParam<HandlerCase> {};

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
  // A write case needs its picture first. It is loaded before the handler is installed, so the
  // notifications of this read do not count as tries.
  if (c.write) image.LoadFromStream(in);
  int tries = 0;
  std::string refusal;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage != c.stage) return;
    ++tries;
    // The refusal is caught inside the handler, so the operation carries on and its result can be
    // compared with the plain one.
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
    // The handler is removed before the saving that only serves the comparison; otherwise it would
    // try its change during that write too.
    image.FOnProgress = nullptr;
    image.SaveToStream(out);
  }
  EXPECT_GE(tries, 1);
  EXPECT_EQ(refusal, kBusy);
  // tIME chunks are dropped from both sides, since the two writes may fall in different seconds.
  EXPECT_EQ(WithoutTime(Contents(out)), WithoutTime(Contents(plainOut)));
  // After the operation the same change is allowed again.
  EXPECT_NO_THROW(c.change.apply(image));
}

// Crosses the 3 changes with 3 stages and both directions, 18 cases in all.
std::vector<HandlerCase> HandlerCases() {
  std::vector<HandlerCase> cases;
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
  explicit WatchedImage(bool& destroyed) : FDestroyed(destroyed) {}
  ~WatchedImage() override { FDestroyed = true; }

 private:
  // A reference to the test's own flag, which can still be read once the image is gone. The flag
  // must outlive the image.
  bool& FDestroyed;
};

struct ReleaseCase {
  const char* name;
  TProgressStage stage;
  bool write;
};

class PngHandlerRelease : public testing::TestWithParam<ReleaseCase> {};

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
    // How many running messages arrive depends on the clock, so they are not recorded. What
    // remains is the starting and the ending message, the 2 expected below.
    if (msg != "Running") seen.push_back(msg);
    // The size is 1 only after the first recorded message, so the creator's single reference is
    // given up once.
    if (stage == c.stage && seen.size() == 1) image->Release();
    // The ending notification comes after the release, so a flag still false here shows that the
    // running operation holds the image.
    if (stage == psEnding) aliveAtEnd = !destroyed;
  };
  // Puts the last report a full second back, so the interval between reports does not hold back
  // the first one.
  LastProgressTick = GetTickCount() - 1000;
  TMemoryStream out;
  if (c.write) {
    image->SaveToStream(out);
  } else {
    Fill(in, ReadFile(TestData("pngsuite/basn6a08.png")));
    image->LoadFromStream(in);
  }
  // Together these bound the lifetime: alive at the ending notification, destroyed once the call
  // has returned. The image pointer must not be used from here on.
  EXPECT_TRUE(aliveAtEnd);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(seen.size(), 2u);
  // Only a write leaves something to compare. After a read the pixels went with the image.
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
    // Running notifications can repeat, and a second Release would give up a reference the test
    // does not own.
    if (stage == psRunning && !released) {
      released = true;
      image->Release();
    }
  };
  LastProgressTick = GetTickCount() - 1000;
  TMemoryStream in;
  Fill(in, ReadFile(TestData("pngsuite/basn2c08.png")));
  image->LoadFromStream(in);
  // Checked so that a read without any running notification, which would never release the image,
  // cannot pass unnoticed.
  EXPECT_TRUE(released);
  EXPECT_TRUE(destroyed);
}

// ---------------------------------------------------------------------------
// The write follows what the starting handler left.

struct ReplanCase {
  const char* name;
  std::function<void(TPngImage&)> change;
  // True when the changed fields no longer fit the rows in memory, so that the write must raise;
  // false when the write must go through with the new values.
  bool refused;
};

class PngHandlerReplan : public testing::TestWithParam<ReplanCase> {};

TEST_P(PngHandlerReplan, TheWritePlanIsCheckedAfterTheStartingNotification) {
  const ReplanCase& c = GetParam();
  TPngImage image;
  image.FWidth = 4;
  image.FHeight = 3;
  image.FColorType = 0;
  image.FBitDepth = 8;
  image.FRowBytes = 4;
  image.AllocateRows();
  // The 12 samples run from 0 to 220 in steps of 20, so they are all different and fit a byte.
  for (int i = 0; i < 12; ++i) image.FPixelData[i] = static_cast<uint8_t>(i * 20);
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    // Runs inside SaveToStream, so a plan worked out before this notification would still describe
    // the old picture.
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
  EXPECT_EQ(held.width, image.FWidth);
  EXPECT_EQ(held.colorType, image.FColorType);
  // Narrowing the width to 2 leaves the rows 4 bytes apart, so the comparison goes through the row
  // pointers and takes the first FWidth bytes: row 1 is 80, 100.
  for (uint32_t y = 0; y < held.height; ++y)
    EXPECT_EQ(held.Row(y), Bytes(image.FRowPointers[y], image.FRowPointers[y] + image.FWidth));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngHandlerReplan,
    testing::Values(
        // Rows of 4 bytes cannot hold 4 RGB pixels: read past the rows before.
        ReplanCase{"ColourTypeWidened", [](TPngImage& i) { i.FColorType = 2; }, true},
        ReplanCase{"WidthWidened", [](TPngImage& i) { i.FWidth = 400; }, true},
        ReplanCase{"PixelsDropped",
                   [](TPngImage& i) {
                     // Freed here because the image loses its only pointer to the array. Setting
                     // it to null then keeps the image from freeing it again and shows the write
                     // that there are no rows.
                     delete[] i.FRowPointers;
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
    // One attempt is enough, and at this stage the outer read is already under way.
    if (stage != psStarting) return;
    std::thread other([&] {
      TMemoryStream stream;
      // The second file is grey, colour type 0, while the outer one is RGB, type 2. The last check
      // would therefore notice if this load had replaced the picture.
      Fill(stream, ReadFile(TestData("pngsuite/basn0g08.png")));
      try {
        image.LoadFromStream(stream);
      } catch (const EInvalidGraphicOperation& e) {
        // Caught within the thread, because an exception leaving a thread's function ends the
        // program.
        refusal = e.what();
      }
    });
    // Joining inside the handler holds the outer read until the attempt is over, so the two do
    // overlap. It also makes the refusal text visible to this thread before it is checked. The
    // second load must fail at once: if it waited for the first, neither would finish.
    other.join();
  };
  TMemoryStream in;
  Fill(in, ReadFile(TestData("pngsuite/basn2c08.png")));
  image.LoadFromStream(in);
  EXPECT_EQ(refusal, "A PNG operation is already in progress");
  EXPECT_EQ(image.FColorType, 2);
}

}  // namespace
