// The PNG writer: chunk order and contents, settings visible in the file,
// notifications and failure paths. Files are checked with our own chunk walk
// plus libpng driven directly, and once with Pillow.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "PngTestSupport.h"
#include "platform/SysUtils.h"
#include "png/PngImage.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// Keeps the zero byte that separates keyword and text, because the string is built from the whole
// range. Expected values therefore need an explicit length or an added '\0'.
std::string TextOf(const ChunkInfo& c) {
  return std::string(c.data.begin(), c.data.end());
}

// Checks the raw bytes first (signature, chunk order, text contents) and then decodes the same
// file, so that a well-formed file with wrong pixels fails as well.
TEST(PngWriter, GreyWithFourTextsHasTheChunkOrder) {
  TPngImage image;
  MakeImage(image, 40, 30, 8, 0, 1);
  image.FPaletteCount = 256;  // as taken from an identity grey palette: no PLTE
  image.SetAuthor("Velmorin");
  image.SetDescription("Nivellum testcard");
  image.SetSoftware("https://example/");
  image.SetTitle("Nivellum");
  const Bytes file = Write(image);

  const Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), signature);
  const std::vector<ChunkInfo> chunks = ParseChunks(file);
  std::vector<std::string> types;
  for (const ChunkInfo& c : chunks) {
    EXPECT_TRUE(c.crcOk) << c.type;
    // A run of IDAT chunks counts as one entry, so the expected list does not depend on how the
    // compressed data is split. Other types are pushed every time, which is why tEXt must show up
    // four times.
    if (types.empty() || types.back() != c.type || c.type != "IDAT") types.push_back(c.type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "tEXt", "tEXt", "tEXt", "tEXt", "IDAT", "tIME",
                                             "IEND"}));
  // The indexed checks below would read past the vector if chunks were absent, so this one has to
  // stop the test.
  ASSERT_GE(chunks.size(), 8u);
  // The length counts the zero byte: 6 for "Author", 1 for the separator and 8 for "Velmorin" make
  // 15. Without it the literal would end at the separator.
  EXPECT_EQ(TextOf(chunks[1]), std::string("Author\0Velmorin", 15));
  EXPECT_EQ(TextOf(chunks[2]), std::string("Description\0Nivellum testcard", 29));
  EXPECT_EQ(TextOf(chunks[3]), std::string("Software\0https://example/", 25));
  EXPECT_EQ(TextOf(chunks[4]), std::string("Title\0Nivellum", 14));
  // IHDR: width, height, depth 8, grey, compression 0, filter 0, no interlace.
  EXPECT_EQ(chunks[0].data, Cat({Be32(40), Be32(30), Bytes{8, 0, 0, 0, 0}}));
  // The whole stream ends with IEND: nothing after it.
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), Iend());

  const Decoded d = PlainDecode(file);
  ASSERT_TRUE(d.ok) << d.error;
  // 8-bit grey takes one byte per pixel, so the image's buffer is compared as 40 * 30 = 1200
  // bytes.
  EXPECT_EQ(d.pixels, Bytes(image.FPixelData, image.FPixelData + 40 * 30));
}

// A title and whether it should reach the file. When written is true, the chunk must hold the
// title unchanged, not trimmed.
struct BlankCase {
  const char* name;
  std::string title;
  bool written;
};

class BlankTextTest : public ::testing::TestWithParam<BlankCase> {};

// Only the title is set, so the list holds at most one text, and an empty list means that the
// title was dropped.
TEST_P(BlankTextTest, BlankValuesWriteNoChunk) {
  TPngImage image;
  MakeImage(image, 4, 4, 8, 0, 1);
  image.SetTitle(GetParam().title);
  std::vector<std::string> texts;
  for (const ChunkInfo& c : ParseChunks(Write(image)))
    if (c.type == "tEXt") texts.push_back(TextOf(c));
  if (GetParam().written) {
    // The '\0' is appended as a character, since a zero inside the literal "Title" would end it
    // early. For " x " the expected chunk is the keyword, the zero byte and three characters,
    // spaces included.
    EXPECT_EQ(texts, std::vector<std::string>{std::string("Title") + '\0' + GetParam().title});
  } else {
    EXPECT_TRUE(texts.empty());
  }
}

// The control character case passes the length 4 so that its trailing zero byte belongs to the
// value. The 0xE9 case matters where char is signed: there it is negative, and a plain comparison
// with the space character would take it for blank.
INSTANTIATE_TEST_SUITE_P(Values, BlankTextTest,
                         ::testing::Values(BlankCase{"SpacesAroundAreKept", " x ", true},
                                           BlankCase{"TabAndNewlineOnlyIsBlank", "\t\n", false},
                                           BlankCase{"EmptyIsBlank", "", false},
                                           BlankCase{"ControlCharactersOnlyAreBlank",
                                                     std::string("\x01\x1f \x00", 4), false},
                                           BlankCase{"HighBytesAreNotBlank", "\xE9", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of the four properties gets a different kind of blank, so a check missing for just one of
// them would leave a tEXt chunk in the list.
TEST(PngWriter, AllTextsBlankWritesNoTextChunk) {
  TPngImage image;
  MakeImage(image, 4, 4, 8, 0, 1);
  image.SetAuthor(" ");
  image.SetDescription("\r\n");
  image.SetSoftware("");
  image.SetTitle("\t");
  EXPECT_EQ(ChunkTypes(Write(image)), (std::vector<std::string>{"IHDR", "IDAT", "tIME", "IEND"}));
}

TEST(PngWriter, PaletteImageWritesPlteBeforeTheTexts) {
  TPngImage image;
  MakeImage(image, 8, 8, 8, 3, 1);
  // The indices become x + y, at most 7 + 7 = 14, so every pixel refers to one of the 16 palette
  // entries set below.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) image.FRowPointers[y][x] = static_cast<uint8_t>((x + y) % 16);
  Bytes expectedPlte;
  for (int i = 0; i < 16; ++i) {
    image.FPalette[i][0] = static_cast<uint8_t>(i * 16);
    image.FPalette[i][1] = static_cast<uint8_t>(255 - i);
    image.FPalette[i][2] = static_cast<uint8_t>(i);
    expectedPlte.insert(expectedPlte.end(), image.FPalette[i], image.FPalette[i] + 3);
  }
  image.FPaletteCount = 16;
  image.SetAuthor("a");
  const Bytes file = Write(image);
  const std::vector<ChunkInfo> chunks = ParseChunks(file);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "PLTE");
  // 16 entries of three bytes make 48. The chunk follows FPaletteCount and is not padded to 256
  // entries.
  EXPECT_EQ(chunks[1].data.size(), 48u);
  EXPECT_EQ(chunks[1].data, expectedPlte);
  EXPECT_EQ(chunks[2].type, "tEXt");
  const Decoded d = PlainDecode(file);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.colorType, 3);
  EXPECT_EQ(d.pixels, Bytes(image.FPixelData, image.FPixelData + 64));
}

// The PNG format allows a suggested palette in an RGB file, so libpng would accept one. The test
// pins that a leftover FPaletteCount does not bring one in.
TEST(PngWriter, RgbImageWritesNoPaletteWhateverTheCount) {
  TPngImage image;
  MakeImage(image, 5, 5, 8, 2, 3);
  image.FPaletteCount = 16;
  const std::vector<std::string> types = ChunkTypes(Write(image));
  EXPECT_EQ(std::count(types.begin(), types.end(), "PLTE"), 0);
}

// In memory the low byte of a sample comes first: 0x1234 is held as 34 12 and must be 12 34 in the
// file. The comparison therefore crosses the two bytes of each pair; 3 * 2 samples give the 12
// bytes.
TEST(PngWriter, SixteenBitSamplesAreStoredLeastSignificantByteFirst) {
  TPngImage image;
  MakeImage(image, 3, 2, 16, 0, 1);
  const Decoded d = PlainDecode(Write(image));
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.pixels.size(), 12u);
  // The file (and libpng without transformations) holds the high byte first.
  for (size_t i = 0; i < 12; i += 2) {
    EXPECT_EQ(d.pixels[i], image.FPixelData[i + 1]) << i;
    EXPECT_EQ(d.pixels[i + 1], image.FPixelData[i]) << i;
  }
}

// Both sides are one more than a multiple of 8 (33 = 4 * 8 + 1, 17 = 2 * 8 + 1), so the last Adam7
// tiles are cut off and the passes have uneven sizes. The decoded rows must still equal the
// image's ordinary top-to-bottom rows.
TEST(PngWriter, InterlacedFromTheSameRows) {
  TPngImage image;
  MakeImage(image, 33, 17, 8, 2, 3);
  image.FInterlaceMethod = 1;
  const Bytes file = Write(image);
  const Decoded d = PlainDecode(file);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.interlace, 1);
  EXPECT_EQ(d.pixels, Bytes(image.FPixelData, image.FPixelData + 33 * 17 * 3));
}

// The local clock, as broken-down values, for comparison with tIME.
using Stamp = std::tuple<int, int, int, int, int, int>;
// The fields run from year to second, so the tuple's ordinary comparison is also the order in
// time. tm counts years from 1900 and months from 0, hence the additions; a leap second of 60 is
// lowered to 59.
Stamp LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     std::min(local.tm_sec, 59)};
}

TEST(PngWriter, TimeIsTheLocalClockAtWriting) {
  // Fourteen hours east of UTC, so a UTC stamp could not pass for local time.
  const char* oldTz = std::getenv("TZ");
  // The value is copied because the setenv below may invalidate the pointer from getenv. Later
  // oldTz is only tested for null, which tells an unset variable from an empty one.
  const std::string saved = oldTz != nullptr ? oldTz : "";
  // POSIX reverses the sign: "XYZ-14" means fourteen hours ahead of UTC. tzset makes the C library
  // take up the new value.
  setenv("TZ", "XYZ-14", 1);
  tzset();
  TPngImage image;
  MakeImage(image, 2, 2, 8, 0, 1);
  // The write is enclosed between two readings of the clock, both taken while the changed zone is
  // in force.
  const Stamp before = LocalNow();
  const Bytes file = Write(image);
  const Stamp after = LocalNow();
  // The zone is put back before the first ASSERT, since a failing ASSERT returns from the test at
  // once and would leave later tests in the wrong zone.
  if (oldTz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  const ChunkInfo* time = nullptr;
  // time will point into this vector, so the chunks need a name that lives to the end of the test;
  // looping over a temporary would leave the pointer dangling.
  const std::vector<ChunkInfo> chunks = ParseChunks(file);
  for (const ChunkInfo& c : chunks)
    if (c.type == "tIME") time = &c;
  ASSERT_NE(time, nullptr);
  ASSERT_EQ(time->data.size(), 7u);
  // tIME stores the year in two bytes, high byte first: 07 E8 gives 7 * 256 + 232 = 2024. The
  // remaining five fields take one byte each.
  const Stamp written{time->data[0] << 8 | time->data[1],
                      time->data[2],
                      time->data[3],
                      time->data[4],
                      time->data[5],
                      time->data[6]};
  // Both bounds are inclusive, because the stamp counts whole seconds and the write usually ends
  // within the second in which it began.
  EXPECT_LE(before, written);
  EXPECT_LE(written, after);
}

// filters is a sum of libpng's filter flags, while allowed holds the type bytes found in the rows.
// For example 56 = 8 + 16 + 32 permits None, Sub and Up, which appear as 0, 1 and 2.
struct FilterCase {
  const char* name;
  int filters;
  std::set<int> allowed;  // filter type bytes in the rows
};

class RowFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(RowFilterTest, EveryRowUsesAFilterOfTheSet) {
  TPngImage image;
  MakeImage(image, 64, 40, 8, 0, 1);
  image.FRowFilters = GetParam().filters;
  const Bytes raw = InflateIdat(Write(image));
  // Every row is inflated to one filter byte plus 64 pixels, so row r begins at r * 65. A
  // different size would make the loop below read pixels as filter types.
  ASSERT_EQ(raw.size(), 40u * 65u);
  std::set<int> used;
  for (size_t row = 0; row < 40; ++row) used.insert(raw[row * 65]);
  // Only membership is asked: the encoder picks a filter for each row and need not use the whole
  // set.
  for (int f : used) EXPECT_TRUE(GetParam().allowed.count(f)) << "filter " << f;
}

INSTANTIATE_TEST_SUITE_P(Sets, RowFilterTest,
                         ::testing::Values(FilterCase{"NoneOnly", 8, {0}},
                                           FilterCase{"SubOnly", 16, {1}},
                                           FilterCase{"AverageOnly", 64, {3}},
                                           FilterCase{"DefaultNoneSubUp", 56, {0, 1, 2}},
                                           FilterCase{"TestCardNoneSubPaeth", 152, {0, 1, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

// The compression level set on the image and the two-bit level hint that zlib is expected to leave
// in its stream header. Several levels share a hint, for example 3 and 4.
struct LevelCase {
  const char* name;
  int level;
  int zlibLevelField;  // FLEVEL of the zlib header
};

class CompressionLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(CompressionLevelTest, LevelShowsInTheZlibHeader) {
  TPngImage image;
  MakeImage(image, 64, 64, 8, 2, 3);
  image.FCompressionLevel = GetParam().level;
  const Bytes file = Write(image);
  for (const ChunkInfo& c : ParseChunks(file)) {
    if (c.type != "IDAT") continue;
    ASSERT_GE(c.data.size(), 2u);
    // The hint sits in the top two bits of the second header byte: 0x5E >> 6 is 1 and 0xDA >> 6 is
    // 3.
    EXPECT_EQ(c.data[1] >> 6, GetParam().zlibLevelField);
    // The zlib header stands only at the start of the stream. Further IDAT chunks continue the
    // same stream, and their second byte means nothing here.
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CompressionLevelTest,
                         ::testing::Values(LevelCase{"Stored", 0, 0}, LevelCase{"Fast", 1, 0},
                                           LevelCase{"DefaultThree", 3, 1},
                                           LevelCase{"TestCardFour", 4, 1},
                                           LevelCase{"Best", 9, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PngWriter, LevelZeroStoresAndLevelNineCompresses) {
  TPngImage image;
  MakeImage(image, 128, 128, 8, 0, 1);
  // The gradient reaches 127 + 127 = 254, so no value wraps. Each row is the one above shifted by
  // a pixel, which gives level 9 long repeats to find.
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 0; x < 128; ++x) image.FRowPointers[y][x] = static_cast<uint8_t>(x + y);
  // With None as the only filter, both files compress the same raw rows, and the sizes differ
  // through the level alone.
  image.FRowFilters = 8;
  image.FCompressionLevel = 0;
  const size_t stored = Write(image).size();
  image.FCompressionLevel = 9;
  const size_t best = Write(image).size();
  // Stored data cannot be smaller than its input: 128 rows of one filter byte and 128 pixels,
  // 16512 bytes.
  EXPECT_GE(stored, 128u * 129u);
  EXPECT_LT(best, stored / 2);
}

// Every level's file, read by Debian's libpng and by Pillow: the pixels the
// image holds. Small pictures get a small window from libpng, large ones the
// whole 32 KiB; whichever compressor writes a level, its stream is plain
// zlib data to them.
TEST(PngWriter, EveryLevelsFileDecodesToItsPixelsInLibpngAndPillow) {
  struct Picture {
    const char* name;
    uint32_t w, h;
    int type, channels;
  };
  const Picture pictures[] = {
      {"rgb", 160, 120, 2, 3}, {"grey", 13, 5, 0, 1}, {"rgba", 70, 90, 6, 4}};
  // The script grows by one print per file and runs once after the loops, so Python starts once
  // for all 30 files. The expected text must grow in the same order.
  std::string script = "from PIL import Image\n";
  std::string expected;
  static const char* digits = "0123456789abcdef";
  for (int level = 0; level <= 9; ++level) {
    for (const Picture& p : pictures) {
      SCOPED_TRACE(std::string(p.name) + " at level " + std::to_string(level));
      TPngImage image;
      MakeImage(image, p.w, p.h, 8, p.type, p.channels);
      image.FCompressionLevel = level;
      const std::string path =
          TempDir() + "/level-" + std::to_string(level) + "-" + p.name + ".png";
      image.SaveToFile(path);
      const Decoded png = PlainDecode(ReadFile(path));
      ASSERT_TRUE(png.ok) << png.error;
      const Bytes want(image.FPixelData, image.FPixelData + image.FRowBytes * p.h);
      EXPECT_EQ(png.pixels, want);
      script += "print(Image.open('" + path + "').tobytes().hex())\n";
      for (const uint8_t b : want) {
        // Matches Python's hex(): two lowercase digits per byte, high half first, so 0xAB becomes
        // "ab".
        expected += digits[b >> 4];
        expected += digits[b & 15];
      }
      expected += "\n";
    }
  }
  int exitCode = -1;
  const std::string output = RunPython(script, exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  // EXPECT_TRUE keeps the two texts out of a failure report; they run to about 1.7 million
  // characters each.
  EXPECT_TRUE(output == expected) << "Pillow read other pixels";
}

// ---------------------------------------------------------------------------
// Notifications.

class CountingImage : public TPngImage {
 public:
  // Notes the message before handing the call to the base class, so seen also shows calls made
  // while no handler is set. The base call has to stay, or FOnProgress would not be reached.
  void Progress(TObject* Sender, TProgressStage Stage, uint8_t PercentDone, bool RedrawNow,
                const TRect& R, const std::string& Msg) override {
    seen.push_back(Msg);
    TPngImage::Progress(Sender, Stage, PercentDone, RedrawNow, R, Msg);
  }
  std::vector<std::string> seen;
};

TEST(PngWriter, WithoutHandlerOnlyStartAndEndReachProgress) {
  FakeClock clock(1000, 1000);  // every row report would pass the throttle
  // The tick is not part of the image and outlives a test, so it is reset to keep an earlier write
  // from influencing the throttle here.
  LastProgressTick = 0;
  CountingImage image;
  MakeImage(image, 4, 50, 8, 0, 1);
  Write(image);
  // Since the clock would let row reports through, their absence shows that they depend on a
  // handler being set and not on timing.
  EXPECT_EQ(image.seen, (std::vector<std::string>{"Starting PNG write", "Ended PNG write"}));
}

// The image's own record and the handler's log must agree in length. Fifty rows are few enough for
// each to have its own whole percentage, so strict growth can be demanded together with one report
// per row: 50 and the two ends make 52.
TEST(PngWriter, WithHandlerRunningComesBetweenStartAndEnd) {
  FakeClock clock(1000, 1000);
  LastProgressTick = 0;
  CountingImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  MakeImage(image, 4, 50, 8, 0, 1);
  Write(image);
  ASSERT_GE(log.entries.size(), 3u);
  EXPECT_EQ(image.seen.size(), log.entries.size());
  const Notification& first = log.entries.front();
  EXPECT_EQ(first.msg, "Starting PNG write");
  EXPECT_EQ(first.stage, psStarting);
  EXPECT_EQ(first.percent, 0);
  const Notification& last = log.entries.back();
  EXPECT_EQ(last.msg, "Ended PNG write");
  EXPECT_EQ(last.stage, psEnding);
  EXPECT_EQ(last.percent, 100);
  int previous = -1;
  // Skips the first and last entries. Writing i + 1 < size avoids subtracting from an unsigned
  // size, and previous starts at -1 so that a first report of 0 percent passes.
  for (size_t i = 1; i + 1 < log.entries.size(); ++i) {
    const Notification& n = log.entries[i];
    EXPECT_EQ(n.msg, "Running");
    EXPECT_EQ(n.stage, psRunning);
    EXPECT_GT(n.percent, previous);
    EXPECT_LE(n.percent, 100);
    previous = n.percent;
  }
  for (const Notification& n : log.entries) {
    EXPECT_EQ(n.sender, &image);
    EXPECT_FALSE(n.redraw);
    EXPECT_EQ(n.rect, TRect{});
  }
  // This clock lets every row report through the gate: one per row.
  EXPECT_EQ(log.entries.size(), 52u);
}

// ---------------------------------------------------------------------------
// Failures. Each leaves no libpng structure behind (ASan reports leaks).

enum class FailAt { StreamRefuses, Starting, Running, Ending };

// Where the write is made to fail, the message the caller must receive, and whether the ending
// notification was sent by then.
struct FailureCase {
  const char* name;
  FailAt where;
  std::string message;
  bool endingSeen;
};

class WriteFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailureTest, FailureReachesTheCallerUnchanged) {
  const FailureCase& c = GetParam();
  FakeClock clock(1000, 1000);
  LastProgressTick = 0;
  TPngImage image;
  MakeImage(image, 16, 16, 8, 0, 1);
  std::vector<std::string> seen;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string& msg) {
    // Recorded before the throw, so the message counts as seen even when its own handler fails.
    // That is why the case failing at the end expects one "Ended PNG write".
    seen.push_back(msg);
    if ((c.where == FailAt::Starting && stage == psStarting) ||
        (c.where == FailAt::Running && stage == psRunning) ||
        (c.where == FailAt::Ending && stage == psEnding))
      throw HandlerFailure("handler says no");
  };
  // 40 bytes hold the signature and IHDR, 33 bytes, but not the chunk after them. The other cases
  // get 1 MiB, far more than a 16 by 16 image needs, so only the handler can stop them.
  LimitedStream stream(c.where == FailAt::StreamRefuses ? 40 : 1 << 20);

  bool caught = false;
  try {
    image.SaveToStream(stream);
  } catch (const HandlerFailure& e) {
    // The exception's type must fit the case: a stream error arriving where the handler threw
    // leaves caught false.
    caught = c.where == FailAt::Starting || c.where == FailAt::Running || c.where == FailAt::Ending;
    EXPECT_STREQ(e.what(), c.message.c_str());
  } catch (const EWriteError& e) {
    caught = c.where == FailAt::StreamRefuses;
    EXPECT_STREQ(e.what(), c.message.c_str());
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "Ended PNG write"), c.endingSeen ? 1 : 0);
  // The libpng pointers must be cleared even though an exception ended the write, while the pixels
  // must survive it: a failed save does not cost the caller the image.
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  EXPECT_NE(image.FPixelData, nullptr);
  // The clock had moved past 0 when the handler threw, yet the throttle's tick must read 0
  // afterwards.
  if (c.where == FailAt::Running) EXPECT_EQ(LastProgressTick, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, WriteFailureTest,
    ::testing::Values(
        FailureCase{"StreamRefusesWrites", FailAt::StreamRefuses, "Stream write error", false},
        FailureCase{"HandlerThrowsAtStart", FailAt::Starting, "handler says no", false},
        FailureCase{"HandlerThrowsWhileRunning", FailAt::Running, "handler says no", false},
        FailureCase{"HandlerThrowsAtEnd", FailAt::Ending, "handler says no", true}),
    [](const auto& info) { return std::string(info.param.name); });

// SaveToStream does not take back what it has written. The lower bound is 8 bytes of signature
// plus 25 of IHDR: length, type, 13 data bytes and checksum.
TEST(PngWriter, BytesBeforeAStreamFailureStay) {
  TPngImage image;
  MakeImage(image, 16, 16, 8, 0, 1);
  LimitedStream stream(40);
  EXPECT_THROW(image.SaveToStream(stream), EWriteError);
  EXPECT_LE(stream.GetSize(), 40);
  EXPECT_GE(stream.GetSize(), 33);  // signature and IHDR
}

struct EmptyCase {
  const char* name;
  uint32_t width, height;
};

class EmptyImageTest : public ::testing::TestWithParam<EmptyCase> {};

// The fields are set by hand, with one byte per pixel, to describe a valid 8-bit grey image apart
// from its zero side. The empty log shows that the refusal comes before even the starting
// notification.
TEST_P(EmptyImageTest, IsRefusedBeforeAnyByte) {
  TPngImage image;
  image.FWidth = GetParam().width;
  image.FHeight = GetParam().height;
  image.FColorType = 0;
  image.FBitDepth = 8;
  image.FChannels = 1;
  image.FRowBytes = static_cast<int32_t>(GetParam().width);
  image.AllocateRows();
  ProgressLog log;
  image.FOnProgress = log.Handler();
  TMemoryStream stream;
  EXPECT_THROW(image.SaveToStream(stream), EInvalidGraphicOperation);
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_TRUE(log.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, EmptyImageTest,
                         ::testing::Values(EmptyCase{"NeverFilled", 0, 0},
                                           EmptyCase{"WidthZero", 0, 5},
                                           EmptyCase{"HeightZero", 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files.

TEST(PngWriter, SaveToFileReplacesALongerFile) {
  // An 8 by 8 image takes far less than 100000 bytes, so if the old contents were merely
  // overwritten from the start, a tail of 'z' would remain where IEND is expected.
  const std::string path = TempDir() + "/replace.png";
  {
    // The inner block closes the stream, so its bytes are in the file before the image is saved
    // over it.
    std::ofstream out(path, std::ios::binary);
    out << std::string(100000, 'z');
  }
  TPngImage image;
  MakeImage(image, 8, 8, 8, 0, 1);
  image.SaveToFile(path);
  const Bytes file = ReadFile(path);
  ASSERT_LT(file.size(), 100000u);
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), Iend());
  EXPECT_TRUE(PlainDecode(file).ok);
}

// The refusal has to come before the target is opened for writing, since truncating it would
// already lose the old contents.
TEST(PngWriter, SaveToFileOfAnEmptyImageLeavesTheFileAlone) {
  const std::string path = TempDir() + "/keep.png";
  {
    std::ofstream out(path, std::ios::binary);
    out << "precious";
  }
  TPngImage image;
  EXPECT_THROW(image.SaveToFile(path), EInvalidGraphicOperation);
  EXPECT_EQ(ReadFile(path), Str("precious"));
}

// The starting notification's handler may still refuse or change the image:
// until it has returned, nothing is created beside the target.
TEST(PngWriter, SaveToFileCreatesNothingBeforeTheStartingNotification) {
  // A directory of the test's own, so the listing can be compared whole, without files left by
  // other tests.
  testsupport::TempDir dir;
  const std::string path = dir.File("out.png");
  {
    std::ofstream out(path, std::ios::binary);
    out << "earlier";
  }
  TPngImage image;
  MakeImage(image, 8, 8, 8, 0, 1);
  std::vector<std::string> names;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage != psStarting) return;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      names.push_back(entry.path().filename().string());
  };
  image.SaveToFile(path);
  // The comparison waits until after the save: had the handler not run, names would be empty and
  // the test would fail.
  EXPECT_EQ(names, std::vector<std::string>{"out.png"});
}

TEST(PngWriter, SaveToFileThatCannotBeCreated) {
  const std::string path = TempDir() + "/a-directory.png";
  // A directory occupies the target's name, so no file can take its place. The call also succeeds
  // if an earlier run left the directory behind.
  std::filesystem::create_directories(path);
  TPngImage image;
  MakeImage(image, 8, 8, 8, 0, 1);
  try {
    image.SaveToFile(path);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    // Only the presence of the path is checked, which leaves the rest of the message free to
    // change.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------
// Pillow as an independent reader.

TEST(PngWriter, PillowReadsWhatWeWrite) {
  struct Case {
    const char* file;
    uint32_t w, h;
    int depth, type, channels;
    int interlace;
  };
  const Case cases[] = {{"grey.png", 17, 9, 8, 0, 1, 0},
                        {"rgb.png", 13, 7, 8, 2, 3, 0},
                        {"rgb-interlaced.png", 13, 7, 8, 2, 3, 1},
                        {"palette.png", 11, 5, 8, 3, 1, 0}};
  std::string script = "from PIL import Image\nimport sys\n";
  std::string expected;
  for (const Case& c : cases) {
    TPngImage image;
    MakeImage(image, c.w, c.h, c.depth, c.type, c.channels);
    image.FInterlaceMethod = c.interlace;
    // All 256 entries are filled, so any 8-bit index that MakeImage stores has a colour.
    if (c.type == 3) {
      image.FPaletteCount = 256;
      for (int i = 0; i < 256; ++i) {
        image.FPalette[i][0] = static_cast<uint8_t>(i);
        image.FPalette[i][1] = static_cast<uint8_t>(255 - i);
        image.FPalette[i][2] = static_cast<uint8_t>(i / 2);
      }
    }
    image.SetTitle("T");
    const std::string path = TempDir() + "/" + c.file;
    image.SaveToFile(path);
    script += "im = Image.open('" + path + "')\n";
    // For a palette image tobytes gives the stored indices, not colours, so FPixelData can be
    // compared as it is in all three modes.
    script += "print(im.mode, im.size[0], im.size[1], im.text.get('Title'), im.tobytes().hex())\n";
    std::string hex;
    static const char* digits = "0123456789abcdef";
    for (int32_t i = 0; i < image.FRowBytes * static_cast<int32_t>(c.h); ++i) {
      hex += digits[image.FPixelData[i] >> 4];
      hex += digits[image.FPixelData[i] & 15];
    }
    const char* mode = c.type == 0 ? "L" : c.type == 2 ? "RGB" : "P";
    // Must match the print in the script character for character: print puts one space between its
    // values and a newline at the end.
    expected += std::string(mode) + " " + std::to_string(c.w) + " " + std::to_string(c.h) + " T " +
                hex + "\n";
  }
  // Starts at -1, so the check for 0 passes only if RunPython has reported success.
  int exitCode = -1;
  const std::string output = RunPython(script, exitCode);
  EXPECT_EQ(exitCode, 0) << output;
  EXPECT_EQ(output, expected);
}

}  // namespace
