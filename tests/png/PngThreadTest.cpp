// Reads and writes in several threads at once: the binding's state belongs to
// the thread that runs the operation, so distinct images in distinct threads
// give the same bytes and notifications as one thread does.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// What one round trip gives: the resaved bytes (without tIME, which follows
// the clock for files that have none) and the notifications' messages.
struct RoundTrip {
  Bytes saved;
  std::vector<std::string> messages;
  bool foreignSender = false;
};

// Reads the file (from disk or from memory), saves it into memory and,
// optionally, into a file as well, which must hold the same bytes.
RoundTrip RoundTripOf(const std::string& path, bool fromMemory, const std::string& savePath) {
  RoundTrip result;
  auto* image = new TPngImage;
  image->FOnProgress = [&](TObject* sender, TProgressStage, uint8_t, bool, const TRect&,
                           const std::string& msg) {
    if (sender != image) result.foreignSender = true;
    // Running notifications depend on the clock; the stages do not.
    if (msg != "Running") result.messages.push_back(msg);
  };
  if (fromMemory) {
    TMemoryStream in;
    Fill(in, ReadFile(path));
    image->LoadFromStream(in);
  } else {
    image->LoadFromFile(path);
  }
  TMemoryStream out;
  image->SaveToStream(out);
  result.saved = WithoutTime(Contents(out));
  if (!savePath.empty()) {
    image->FOnProgress = nullptr;
    image->SaveToFile(savePath);
    if (WithoutTime(ReadFile(savePath)) != result.saved) result.saved.clear();
  }
  image->Release();
  return result;
}

TEST(PngThreads, DistinctImagesInDistinctThreadsGiveTheBytesOfOneThread) {
  const std::vector<std::string> files = PngSuiteFiles(false);
  ASSERT_GT(files.size(), 100u);
  std::vector<RoundTrip> expected;
  for (const std::string& name : files)
    expected.push_back(RoundTripOf(TestData("pngsuite/" + name), false, ""));

  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  testsupport::TempDir dir;
  std::latch start(kThreads);
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the files from its own place, so different
        // files and kinds of stream are in flight together.
        for (size_t k = 0; k < files.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(t) * files.size() / kThreads) % files.size();
          const bool fromMemory = (i + t + round) % 2 == 0;
          const std::string save = dir.File("t" + std::to_string(t) + ".png");
          try {
            const RoundTrip got =
                RoundTripOf(TestData("pngsuite/" + files[i]), fromMemory, k % 5 == 0 ? save : "");
            if (got.saved != expected[i].saved || got.messages != expected[i].messages ||
                got.foreignSender)
              failures[t].push_back(files[i] + ": differs");
          } catch (const std::exception& e) {
            failures[t].push_back(files[i] + ": " + e.what());
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].size()
                                     << " failures, first " << failures[t].front();
}

TEST(PngThreads, AnotherThreadRunsItsOwnOperationWhileAHandlerWaits) {
  const Bytes original = ReadFile(TestData("pngsuite/basn2c08.png"));
  const RoundTrip alone = RoundTripOf(TestData("pngsuite/basn0g08.png"), true, "");
  ASSERT_FALSE(alone.saved.empty());

  // The handler of the first read waits, at each stage, for a whole read and
  // write of another image in another thread.
  TPngImage image;
  RoundTrip other;
  std::string otherError;
  int handled = 0;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage == psRunning) return;
    ++handled;
    std::thread worker([&] {
      try {
        other = RoundTripOf(TestData("pngsuite/basn0g08.png"), true, "");
      } catch (const std::exception& e) {
        otherError = e.what();
      }
    });
    worker.join();
    EXPECT_EQ(otherError, "");
    EXPECT_EQ(other.saved, alone.saved);
    EXPECT_EQ(other.messages, alone.messages);
  };
  TMemoryStream in;
  Fill(in, original);
  image.LoadFromStream(in);
  TMemoryStream out;
  image.SaveToStream(out);
  EXPECT_EQ(handled, 4);

  TPngImage plain;
  Fill(in, original);
  plain.LoadFromStream(in);
  TMemoryStream plainOut;
  plain.SaveToStream(plainOut);
  EXPECT_EQ(WithoutTime(Contents(out)), WithoutTime(Contents(plainOut)));
}

TEST(PngThreads, ANestedOperationInTheSameThreadIsStillRefused) {
  TPngImage image;
  TPngImage other;
  std::string refusal;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage != psStarting) return;
    try {
      other.LoadFromFile(TestData("pngsuite/basn0g08.png"));
    } catch (const EInvalidGraphicOperation& e) {
      refusal = e.what();
    }
  };
  image.LoadFromFile(TestData("pngsuite/basn2c08.png"));
  EXPECT_EQ(refusal, "A PNG operation is already in progress");
  EXPECT_EQ(other.FWidth, 0u);
}

}  // namespace
