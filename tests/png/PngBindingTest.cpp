// The libpng binding: row-status throttling on a fake clock and the limits of
// the data callbacks, seen through real reads and writes.

#include <gtest/gtest.h>
#include <png.h>

#include "PngTestSupport.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// A libpng structure to hand to PngRowStatus, as libpng would.
class RowStatusFixture : public ::testing::Test {
 protected:
  // PngRowStatus finds its image through the global CurrentImage, so the fixture has to set it.
  // With 200 rows, the percentage is half the row number.
  void SetUp() override {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    ASSERT_NE(png, nullptr);
    image.FHeight = 200;
    image.FOnProgress = log.Handler();
    CurrentImage = &image;
  }
  void TearDown() override {
    png_destroy_write_struct(&png, nullptr);
    // The image is a member of the fixture and dies with it, so the global must not keep pointing
    // at it.
    CurrentImage = nullptr;
  }
  png_structp png = nullptr;
  TPngImage image;
  ProgressLog log;
};

struct ThrottleCase {
  const char* name;
  // Value given to LastProgressTick before the first report.
  uint32_t lastTick;
  std::vector<uint32_t> reportTicks;  // one row report at each counter value
  size_t expectedNotifications;
  uint32_t expectedLastTick;  // the counter read after the last notification
};

class ThrottleTest : public RowStatusFixture, public ::testing::WithParamInterface<ThrottleCase> {};

TEST_P(ThrottleTest, RaisesOnlyAfterMoreThan100ms) {
  const ThrottleCase& c = GetParam();
  FakeClock clock(0);
  LastProgressTick = c.lastTick;
  for (uint32_t tick : c.reportTicks) {
    clock.now = tick;
    PngRowStatus(png, 10, 0);
  }
  EXPECT_EQ(log.entries.size(), c.expectedNotifications);
  EXPECT_EQ(LastProgressTick, c.expectedLastTick);
}

// The wrap cases rely on unsigned 32-bit subtraction: 100 - 0xFFFFFFFA is 106, which is over the
// limit, while 94 - 0xFFFFFFFA is exactly 100, which is not. In the last case 500 notifies, 520 to
// 600 are at most 100 later, 601 is 101 later and notifies, and 700 is 99 after that.
INSTANTIATE_TEST_SUITE_P(
    Clock, ThrottleTest,
    ::testing::Values(ThrottleCase{"Apart100msGivesOne", 0, {1000, 1100}, 1, 1000},
                      ThrottleCase{"Apart101msGivesTwo", 0, {1000, 1101}, 2, 1101},
                      ThrottleCase{"FirstNeedsMoreThan100SinceLast", 900, {1000}, 0, 900},
                      ThrottleCase{"WrapAfterSixMsPlus100", 0xFFFFFFFAu, {100}, 1, 100},
                      ThrottleCase{"WrapButOnly100Apart", 0xFFFFFFFAu, {94}, 0, 0xFFFFFFFAu},
                      ThrottleCase{
                          "ManyReportsInOneInterval", 0, {500, 520, 560, 600, 601, 700}, 2, 601}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RowStatusFixture, NotificationCarriesRunningAndThePercentage) {
  FakeClock clock(5000);
  LastProgressTick = 0;
  PngRowStatus(png, 50, 3);
  // Moves well past the 100 ms interval, so the second report is not throttled. Rows 50 and 200 of
  // 200 then give 25 and 100 percent.
  clock.now = 6000;
  PngRowStatus(png, 200, 0);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].sender, &image);
  EXPECT_EQ(log.entries[0].stage, psRunning);
  EXPECT_EQ(log.entries[0].percent, 25);
  EXPECT_FALSE(log.entries[0].redraw);
  EXPECT_EQ(log.entries[0].rect, TRect{});
  EXPECT_EQ(log.entries[0].msg, "Running");
  EXPECT_EQ(log.entries[1].percent, 100);
  EXPECT_EQ(LastProgressTick, 6000u);
}

TEST_F(RowStatusFixture, TheTickAfterTheHandlerCounts) {
  FakeClock clock(1000);
  LastProgressTick = 0;
  image.FOnProgress = [&](TObject*, TProgressStage, uint8_t, bool, const TRect&,
                          const std::string& msg) {
    log.entries.push_back({nullptr, psRunning, 0, false, {}, msg});
    // The clock goes from 1000 to 1500 inside the handler, and 1500 is what gets stored. Hence
    // 1600 is exactly 100 later and stays silent, while 1601 notifies. Were the tick taken before
    // the handler, 1600 would already be 600 later.
    clock.now += 500;  // a slow handler
  };
  PngRowStatus(png, 1, 0);
  EXPECT_EQ(LastProgressTick, 1500u);
  clock.now = 1600;
  PngRowStatus(png, 2, 0);
  EXPECT_EQ(log.entries.size(), 1u);
  clock.now = 1601;
  PngRowStatus(png, 3, 0);
  EXPECT_EQ(log.entries.size(), 2u);
}

TEST_F(RowStatusFixture, NoImageOrNoStructureRaisesNothing) {
  // Far beyond the interval from tick 7, so the silence comes from the missing structure or image
  // and not from throttling. Each call lacks just one of the two.
  FakeClock clock(100000);
  LastProgressTick = 7;
  PngRowStatus(nullptr, 10, 0);
  CurrentImage = nullptr;
  PngRowStatus(png, 10, 0);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(LastProgressTick, 7u);
}

TEST_F(RowStatusFixture, ImageWithoutRowsRaisesNothing) {
  FakeClock clock(100000);
  LastProgressTick = 0;
  // With no rows there is no total to take a percentage of, and the call has to return without a
  // notification.
  image.FHeight = 0;
  PngRowStatus(png, 10, 0);
  EXPECT_TRUE(log.entries.empty());
}

// ---------------------------------------------------------------------------
// Transfer limits. libpng hands a text chunk to the data callbacks in one
// piece, so its length decides the size of the request.

struct LimitCase {
  const char* name;
  // For writing, the length of the text value alone; for reading, the length of the whole chunk
  // data, key and zero byte included.
  size_t size;
  bool fits;
};

class WriteLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(WriteLimitTest, TextValueIsOneWriteRequest) {
  TPngImage image;
  MakeImage(image, 4, 4, 8, 0, 1);
  image.SetDescription(std::string(GetParam().size, 'd'));
  TMemoryStream stream;
  if (GetParam().fits) {
    image.SaveToStream(stream);
    const Decoded d = PlainDecode(Contents(stream));
    EXPECT_TRUE(d.ok) << d.error;
    bool found = false;
    // The chunk in the fitting case holds 11 + 1 + 8193 = 8205 bytes, more than the limit. It
    // still passes because the value is a request of its own, apart from the key.
    for (const ChunkInfo& c : ParseChunks(Contents(stream)))
      if (c.type == "tEXt")
        found = c.data.size() == std::string("Description").size() + 1 + GetParam().size;
    EXPECT_TRUE(found);
  } else {
    try {
      image.SaveToStream(stream);
      // FAIL returns from the test body and throws nothing here, so the handler below cannot
      // swallow it.
      FAIL() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Buffer override: needed " + std::to_string(GetParam().size));
    }
  }
  // Checked after both outcomes: the libpng pointers must be reset when saving throws as well as
  // when it succeeds.
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
}

// 8193 is the largest request accepted and 8194 the first refused, so the pair pins the boundary
// from both sides.
INSTANTIATE_TEST_SUITE_P(Sizes, WriteLimitTest,
                         ::testing::Values(LimitCase{"Exactly8193", 8193, true},
                                           LimitCase{"Over8193", 8194, false},
                                           LimitCase{"FarOver", 100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

class ReadLimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ReadLimitTest, TextChunkIsOneReadRequest) {
  // Chunk data = key, zero byte, text: sized to the case exactly.
  const std::string key = "Comment";
  // For 8193 the text is 8193 - 7 - 1 = 8185 characters long.
  const std::string text(GetParam().size - key.size() - 1, 't');
  const Bytes file = PngFile({Ihdr(2, 2, 8, 0), Text(key, text), IdatOf({{1, 2}, {3, 4}}), Iend()});
  TPngImage image;
  TMemoryStream stream;
  Fill(stream, file);
  if (GetParam().fits) {
    image.LoadFromStream(stream);
    ASSERT_EQ(image.FTextList->Count(), 1);
    EXPECT_EQ((*image.FTextList)[0], key + "=" + text);
  } else {
    try {
      image.LoadFromStream(stream);
      FAIL() << "no exception";
    } catch (const Exception& e) {
      // The read message differs from the write one: it goes on after the number, with no space
      // before "bytes".
      EXPECT_EQ(std::string(e.what()), "Buffer override: needed " +
                                           std::to_string(GetParam().size) + "bytes for buffer !");
    }
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadLimitTest,
                         ::testing::Values(LimitCase{"Exactly8193", 8193, true},
                                           LimitCase{"Over8193", 8194, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngBinding, ImageDataLargerThanTheLimitStillReads) {
  // One IDAT chunk far beyond 8193 bytes: libpng reads it through its own
  // buffer, in pieces the binding accepts.
  std::vector<Bytes> rows;
  uint32_t seed = 1;
  for (int y = 0; y < 300; ++y) {
    Bytes row(300 * 3);
    // A fixed seed makes the noise the same on every run, and unsigned overflow is part of the
    // generator. The top byte is used because the low bits of such a generator repeat quickly.
    for (uint8_t& b : row) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    rows.push_back(row);
  }
  const Bytes idat = IdatOf(rows);
  // Guards the premise: the 270000 noise bytes must compress badly enough to leave a chunk far
  // over the limit.
  ASSERT_GT(idat.size(), 200000u);
  const Bytes file = PngFile({Ihdr(300, 300, 8, 2), idat, Iend()});
  TPngImage image;
  TMemoryStream stream;
  image.LoadFromStream(Fill(stream, file));
  EXPECT_EQ(ReadMismatches(image, pngref::ExpectRead(pngref::Decode(file), true)), "");
}

TEST(PngBinding, StreamEndingEarlyGivesTheReadError) {
  const Bytes full = PngFile({Ihdr(2, 2, 8, 0), IdatOf({{1, 2}, {3, 4}}), Iend()});
  // 8 signature bytes, 8 for the length and type of IHDR, and 4 of its 13 data bytes: the stream
  // ends right after the width.
  const Bytes cut(full.begin(), full.begin() + 20);
  TPngImage image;
  TMemoryStream stream;
  try {
    image.LoadFromStream(Fill(stream, cut));
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
}

}  // namespace
