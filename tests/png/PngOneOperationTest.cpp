// One image, one operation: while one operation holds the image, every other
// one from another thread is refused; two threads that start operations on
// the same image at the same moment either run or are refused, never race;
// and an image destroyed during its own operation stops the process with a
// message instead of being used after it was freed.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"
#include "tests/support/Deadline.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

const std::string kOperationRefused = "A PNG operation is already in progress";
const std::string kChangeRefused = "Cannot change a PNG image while it is read or written";
const std::string kDrawRefused = "Cannot draw a PNG image while it is read, written or changed";

constexpr uint32_t kWidth = 24;
constexpr uint32_t kHeight = 16;

// The picture every operation keeps: 8-bit grey, written by libpng itself.
std::vector<Bytes> PictureRows() {
  std::vector<Bytes> rows(kHeight, Bytes(kWidth));
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) rows[y][x] = static_cast<uint8_t>(x * 9 + y * 13);
  return rows;
}

const Bytes& PictureFile() {
  static const Bytes file = [] {
    const std::vector<Bytes> rows = PictureRows();
    std::vector<const uint8_t*> pointers;
    for (const Bytes& row : rows) pointers.push_back(row.data());
    Encoding encoding;
    encoding.width = kWidth;
    encoding.height = kHeight;
    return LibpngEncode(encoding, pointers);
  }();
  return file;
}

// The same picture as an 8-bit bitmap with the identity grey palette.
const TBitmap& PictureBitmap() {
  static const TBitmap* bitmap = [] {
    auto* made = new TBitmap;
    made->SetPixelFormat(TPixelFormat::pf8bit);
    made->SetSize(kWidth, kHeight);
    TLogPalette ramp;
    ramp.palPalEntry.resize(256);
    for (int i = 0; i < 256; ++i) {
      const auto level = static_cast<uint8_t>(i);
      ramp.palPalEntry[static_cast<size_t>(i)] = {level, level, level, 0};
    }
    made->SetPalette(CreatePalette(ramp));
    const std::vector<Bytes> rows = PictureRows();
    for (uint32_t y = 0; y < kHeight; ++y)
      std::copy(rows[y].begin(), rows[y].end(), made->ScanLine(static_cast<int>(y)));
    return made;
  }();
  return *bitmap;
}

// Rows of a grey file, checked by libpng driven directly.
void ExpectPicture(const Bytes& file, const char* what) {
  const Decoded decoded = PlainDecode(file);
  ASSERT_TRUE(decoded.ok) << what << ": " << decoded.error;
  EXPECT_EQ(decoded.Rows(), PictureRows()) << what;
}

void ExpectPicture(const TBitmap& bitmap, const char* what) {
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* row = bitmap.ScanLine(static_cast<int>(y));
    EXPECT_EQ(Bytes(row, row + kWidth), PictureRows()[y]) << what << ", row " << y;
  }
}

struct Operation {
  const char* name;
  // Runs the operation on the image and checks what it produced.
  std::function<void(TPngImage&, const std::string& scratch)> run;
  const std::string& refusal;
};

const Operation kSaveToFile{"SaveToFile",
                            [](TPngImage& image, const std::string& scratch) {
                              image.SaveToFile(scratch);
                              ExpectPicture(ReadFile(scratch), "SaveToFile");
                            },
                            kOperationRefused};
const Operation kSaveToStream{"SaveToStream",
                              [](TPngImage& image, const std::string&) {
                                TMemoryStream out;
                                image.SaveToStream(out);
                                ExpectPicture(Contents(out), "SaveToStream");
                              },
                              kOperationRefused};
const Operation kLoadFromStream{"LoadFromStream",
                                [](TPngImage& image, const std::string&) {
                                  TMemoryStream in;
                                  image.LoadFromStream(Fill(in, PictureFile()));
                                },
                                kOperationRefused};
const Operation kLoadFromFile{"LoadFromFile",
                              [](TPngImage& image, const std::string& scratch) {
                                WriteFile(scratch, PictureFile());
                                image.LoadFromFile(scratch);
                              },
                              kOperationRefused};
const Operation kAssignFromBitmap{
    "AssignFromBitmap",
    [](TPngImage& image, const std::string&) { image.AssignFromBitmap(PictureBitmap()); },
    kChangeRefused};
const Operation kCopyToBitmap{"CopyToBitmap",
                              [](TPngImage& image, const std::string&) {
                                TBitmap bitmap;
                                image.CopyToBitmap(bitmap, 0, 0);
                                ExpectPicture(bitmap, "CopyToBitmap");
                              },
                              kDrawRefused};
const Operation kDrawOnCanvas{"DrawOnCanvas",
                              [](TPngImage& image, const std::string&) {
                                TBitmap target;
                                target.SetPixelFormat(TPixelFormat::pf24bit);
                                target.SetSize(kWidth, kHeight);
                                image.DrawOnCanvas(target.Canvas());
                                // Grey level g drawn in colour: red = green = blue = g.
                                for (uint32_t y = 0; y < kHeight; ++y)
                                  for (uint32_t x = 0; x < kWidth; ++x)
                                    ASSERT_EQ(target.ScanLine(static_cast<int>(y))[3 * x],
                                              PictureRows()[y][x]);
                              },
                              kDrawRefused};
// A picture's graphic that shares the image, as a window repaints it.
const Operation kGraphicDraw{"GraphicDraw",
                             [](TPngImage& image, const std::string&) {
                               TPngGraphic graphic;
                               graphic.FImage->Release();
                               graphic.FImage = image.AddRef();
                               TBitmap target;
                               target.SetPixelFormat(TPixelFormat::pf24bit);
                               target.SetSize(kWidth, kHeight);
                               graphic.Draw(target.Canvas(), TRect{});
                               for (uint32_t y = 0; y < kHeight; ++y)
                                 for (uint32_t x = 0; x < kWidth; ++x)
                                   ASSERT_EQ(target.ScanLine(static_cast<int>(y))[3 * x],
                                             PictureRows()[y][x]);
                             },
                             kDrawRefused};
const Operation kAllocateRows{"AllocateRows",
                              [](TPngImage& image, const std::string&) { image.AllocateRows(); },
                              kChangeRefused};
const Operation kTakePixelData{
    "TakePixelData", [](TPngImage& image, const std::string&) { (void)image.TakePixelData(); },
    kChangeRefused};

struct RaceCase {
  const char* name;
  const Operation* first;
  const Operation* second;
};

// Runs op, which must either complete or be refused with its own message.
// Returns true when it ran.
bool RunOrRefused(const Operation& op, TPngImage& image, const std::string& scratch,
                  std::string& unexpected) {
  try {
    op.run(image, scratch);
    return true;
  } catch (const EInvalidGraphicOperation& e) {
    if (e.what() != op.refusal) unexpected = std::string(op.name) + ": " + e.what();
  } catch (const std::exception& e) {
    unexpected = std::string(op.name) + ": " + e.what();
  }
  return false;
}

class PngOneImageTwoThreads : public testing::TestWithParam<RaceCase> {};

TEST_P(PngOneImageTwoThreads, EachOperationRunsOrIsRefused) {
  const RaceCase& c = GetParam();
  testsupport::TempDir dir;
  int ran[2] = {0, 0};
  for (int round = 0; round < 1000; ++round) {
    TPngImage image;
    image.FExpandToRgb = false;
    Load(image, PictureFile());

    std::atomic<int> ready{0};
    std::string unexpected[2];
    bool done[2] = {false, false};
    auto body = [&](int which) {
      const Operation& op = which == 0 ? *c.first : *c.second;
      // Both threads start together, so that the claims really meet.
      ready.fetch_add(1);
      testsupport::SpinUntil([&ready] { return ready.load() == 2; }, "the other thread to start");
      done[which] =
          RunOrRefused(op, image, dir.File(std::string("scratch") + std::to_string(which) + ".png"),
                       unexpected[which]);
    };
    std::thread other(body, 1);
    body(0);
    other.join();
    ASSERT_EQ(unexpected[0], "") << "round " << round;
    ASSERT_EQ(unexpected[1], "") << "round " << round;
    ran[0] += done[0];
    ran[1] += done[1];
    // Whatever ran, the image still holds the picture, laid out as a read
    // or an assignment of it leaves it (AllocateRows alone replaces the rows).
    if (c.first != &kAllocateRows && c.second != &kAllocateRows) {
      TMemoryStream out;
      image.SaveToStream(out);
      ExpectPicture(Contents(out), "afterwards");
    }
    if (HasFatalFailure()) return;
  }
  // Refusals only when the other operation held the image: at least one of
  // the two ran in every round.
  EXPECT_GE(ran[0] + ran[1], 1000);
  RecordProperty("first_ran", ran[0]);
  RecordProperty("second_ran", ran[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, PngOneImageTwoThreads,
    testing::Values(RaceCase{"SaveToFileAndRead", &kSaveToFile, &kLoadFromStream},
                    RaceCase{"SaveToStreamAndReadFile", &kSaveToStream, &kLoadFromFile},
                    RaceCase{"SaveToStreamAndAssign", &kSaveToStream, &kAssignFromBitmap},
                    RaceCase{"CopyToBitmapAndRead", &kCopyToBitmap, &kLoadFromStream},
                    RaceCase{"DrawOnCanvasAndRead", &kDrawOnCanvas, &kLoadFromStream},
                    RaceCase{"GraphicDrawAndAssign", &kGraphicDraw, &kAssignFromBitmap},
                    RaceCase{"AllocateRowsAndReadFile", &kAllocateRows, &kLoadFromFile},
                    RaceCase{"TwoSavesToFile", &kSaveToFile, &kSaveToFile}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// One operation held in progress: its handler waits at a stage until the test
// lets it go, and meanwhile another thread tries each operation in turn.

// The held handler's side and the test's side of the wait: no time decides
// anything but the limit after which the test gives up.
class Gate {
 public:
  // In the handler: says it is there, then waits to be let go. A handler
  // that comes here while another one holds belongs to the operation that
  // should have been refused; it goes on at once, so that the test fails on
  // that operation's outcome instead of waiting for a release that only comes
  // after it.
  void Hold() {
    std::unique_lock lock(FMutex);
    if (FHeld) return;
    FHeld = true;
    FChanged.notify_all();
    testsupport::WaitUntil(
        FChanged, lock, [this] { return FReleased; }, "the test to let the held handler go");
  }
  // In the operation's thread once it has returned, held or not.
  void Finished() {
    const std::lock_guard lock(FMutex);
    FFinished = true;
    FChanged.notify_all();
  }
  // True once the handler holds; false when the operation ended without
  // reaching it, or the limit passed.
  bool WaitHeld() {
    std::unique_lock lock(FMutex);
    testsupport::WaitUntil(
        FChanged, lock, [this] { return FHeld || FFinished; },
        "the first operation's handler to hold");
    return FHeld;
  }
  void Release() {
    const std::lock_guard lock(FMutex);
    FReleased = true;
    FChanged.notify_all();
  }

 private:
  std::mutex FMutex;
  std::condition_variable FChanged;
  bool FHeld = false;
  bool FFinished = false;
  bool FReleased = false;
};

struct Holder {
  const char* name;
  const Operation* operation;  // a read or a write, which have handlers
  TProgressStage stage;        // where its handler waits
};

const Holder kHolders[] = {
    {"LoadFromStreamAtStart", &kLoadFromStream, psStarting},
    {"LoadFromStreamAtEnd", &kLoadFromStream, psEnding},
    {"LoadFromFileAtStart", &kLoadFromFile, psStarting},
    {"LoadFromFileAtEnd", &kLoadFromFile, psEnding},
    {"SaveToStreamAtStart", &kSaveToStream, psStarting},
    {"SaveToStreamAtEnd", &kSaveToStream, psEnding},
    {"SaveToFileAtStart", &kSaveToFile, psStarting},
    {"SaveToFileAtEnd", &kSaveToFile, psEnding},
};

const Operation* const kAttempts[] = {&kSaveToFile,   &kSaveToStream,     &kLoadFromStream,
                                      &kLoadFromFile, &kAssignFromBitmap, &kAllocateRows,
                                      &kCopyToBitmap, &kDrawOnCanvas,     &kGraphicDraw,
                                      &kTakePixelData};

class PngOneOperationHeld
    : public testing::TestWithParam<std::tuple<const Holder*, const Operation*>> {};

TEST_P(PngOneOperationHeld, AnotherThreadIsRefusedAndTheFirstCompletes) {
  const Holder& holder = *std::get<0>(GetParam());
  const Operation& attempt = *std::get<1>(GetParam());
  testsupport::TempDir dir;
  TPngImage image;
  image.FExpandToRgb = false;
  Load(image, PictureFile());
  Gate gate;
  const TProgressStage stage = holder.stage;
  image.FOnProgress = [&gate, stage](TObject*, TProgressStage now, uint8_t, bool, const TRect&,
                                     const std::string&) {
    if (now == stage) gate.Hold();
  };

  std::string holderError;
  std::thread first([&] {
    RunOrRefused(*holder.operation, image, dir.File("held.png"), holderError);
    gate.Finished();
  });
  const bool held = gate.WaitHeld();
  std::string refusal = "(not refused)";
  const std::string scratch = dir.File("attempt.png");
  if (held) {
    try {
      attempt.run(image, scratch);
    } catch (const std::exception& e) {
      refusal = e.what();
    }
  }
  gate.Release();
  first.join();
  ASSERT_TRUE(held) << holder.name << " never reached its handler: " << holderError;
  EXPECT_EQ(refusal, attempt.refusal);
  // The refused save made no file of its own; the held operation completed.
  if (&attempt == &kSaveToFile) EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_EQ(holderError, "");
  image.FOnProgress = nullptr;
  TMemoryStream out;
  image.SaveToStream(out);
  ExpectPicture(Contents(out), "afterwards");
}

INSTANTIATE_TEST_SUITE_P(Operations, PngOneOperationHeld,
                         testing::Combine(testing::ValuesIn([] {
                                            std::vector<const Holder*> holders;
                                            for (const Holder& h : kHolders) holders.push_back(&h);
                                            return holders;
                                          }()),
                                          testing::ValuesIn(kAttempts)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)->name) + "_" +
                                  std::get<1>(info.param)->name;
                         });

// ---------------------------------------------------------------------------
// Destroyed by its own handler.

struct DeleteCase {
  const char* name;
  TProgressStage stage;
  bool write;
};

// Deletes the image from its own handler at the case's stage.
void DeleteFromHandler(const DeleteCase& c) {
  auto* image = new TPngImage;
  image->FExpandToRgb = false;
  if (c.write) Load(*image, PictureFile());
  const TProgressStage when = c.stage;
  image->FOnProgress = [image, when](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                                     const std::string&) {
    if (stage == when) delete image;
  };
  TMemoryStream stream;
  if (c.write)
    image->SaveToStream(stream);
  else
    image->LoadFromStream(Fill(stream, PictureFile()));
}

class PngDeletedByItsHandler : public testing::TestWithParam<DeleteCase> {};

TEST_P(PngDeletedByItsHandler, StopsTheProcessWithAMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(DeleteFromHandler(GetParam()),
               "TPngImage destroyed while it is read, written or changed; use Release");
}

INSTANTIATE_TEST_SUITE_P(Cases, PngDeletedByItsHandler,
                         testing::Values(DeleteCase{"ReadStarting", psStarting, false},
                                         DeleteCase{"ReadEnding", psEnding, false},
                                         DeleteCase{"WriteStarting", psStarting, true},
                                         DeleteCase{"WriteEnding", psEnding, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
