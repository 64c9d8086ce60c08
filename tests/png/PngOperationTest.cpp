// Reads and writes as whole operations: one at a time in the process (a
// handler that starts another is refused), refusals that the image decides
// before a file is opened, a read from the middle of a stream, and the file
// lock a read holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// Runs complete loads and saves and looks at what they leave behind: the stream position, the
// file's bytes, the image and the progress log. The progress handler is the way into a running
// operation, used both to start a second one and to probe the file lock. The nested and refusal
// tests are driven by tables whose entries supply the action, and the tests check the outcome.
// Targets are given known contents beforehand, so that an operation that touched them before
// failing can be seen.
const std::string kInProgress = "A PNG operation is already in progress";

// Binary mode keeps the bytes as given, so they can be compared with ReadFile later. The file is
// closed on return, before an operation under test tries to open it.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// ---------------------------------------------------------------------------
// A progress handler that starts another operation.

// The operation a handler tries to start; it must be refused before it
// touches its stream, its file or its image.
struct NestedCase {
  const char* name;
  // Must let the refusal escape, because the progress handler in the test counts and records it.
  std::function<void(TPngImage& other, const testsupport::TempDir& dir)> start;
  // What the refused operation must have left as it was.
  std::function<void(TPngImage& other, const testsupport::TempDir& dir)> check;
};

// The other image arrives 3 pixels wide while the PNG offered to it is 32 wide, so a width of 3
// afterwards means the load did not replace it.
const NestedCase kNested[] = {
    {"LoadFromStream",
     [](TPngImage& other, const testsupport::TempDir&) {
       TMemoryStream stream;
       Fill(stream, ReadFile(TestData("pngsuite/basn0g08.png")));
       try {
         other.LoadFromStream(stream);
       } catch (...) {
         // The stream is local to this function, so its position has to be checked here, before
         // the exception goes on to the handler.
         EXPECT_EQ(stream.GetPosition(), 0);
         throw;
       }
     },
     [](TPngImage& other, const testsupport::TempDir&) { EXPECT_EQ(other.FWidth, 3u); }},
    {"SaveToStream",
     [](TPngImage& other, const testsupport::TempDir&) {
       TMemoryStream stream;
       try {
         other.SaveToStream(stream);
       } catch (...) {
         // An empty stream shows that not even the PNG signature was written before the refusal.
         EXPECT_EQ(stream.GetSize(), 0);
         throw;
       }
     },
     [](TPngImage&, const testsupport::TempDir&) {}},
    {"LoadFromFile",
     [](TPngImage& other, const testsupport::TempDir&) {
       other.LoadFromFile(TestData("pngsuite/basn0g08.png"));
     },
     [](TPngImage& other, const testsupport::TempDir&) { EXPECT_EQ(other.FWidth, 3u); }},
    {"SaveToFile",
     [](TPngImage& other, const testsupport::TempDir& dir) {
       // The test has already written this file, so a save that opened it before checking would
       // have destroyed its text.
       other.SaveToFile(dir.File("earlier.png"));
     },
     [](TPngImage&, const testsupport::TempDir& dir) {
       EXPECT_EQ(ReadFile(dir.File("earlier.png")), Str("earlier content"));
     }},
};

void PrintTo(const NestedCase& c, std::ostream* os) {
  *os << c.name;
}

enum class Outer { Read, Write };
// With LetsThrough the refusal passes out through the running operation, which must then fail with
// the same message. With Catches the handler swallows it and the outer operation must finish as if
// nothing had happened.
enum class Handler { LetsThrough, Catches };

using NestedParam = std::tuple<NestedCase, Outer, Handler>;

class PngNestedOperationTest : public ::testing::TestWithParam<NestedParam> {};

TEST_P(PngNestedOperationTest, IsRefusedAndTheOuterOneEndsCleanly) {
  const auto& [nested, outer, handler] = GetParam();
  testsupport::TempDir dir;
  WriteText(dir.File("earlier.png"), "earlier content");
  FakeClock clock(1000, 1000);  // every row report passes the throttle
  LastProgressTick = 0;

  TPngImage other;
  MakeImage(other, 3, 3, 8, 0, 1);
  const Bytes file = ReadFile(TestData("pngsuite/basi2c08.png"));
  TPngImage image;
  if (outer == Outer::Write) MakeImage(image, 32, 32, 8, 2, 3);

  int refusals = 0;
  std::string refusal;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    if (stage != psRunning || refusals > 0) return;
    try {
      nested.start(other, dir);
    } catch (const EInvalidGraphicOperation& e) {
      ++refusals;
      refusal = e.what();
      if (handler == Handler::LetsThrough) throw;
    }
  };

  TMemoryStream stream;
  std::string failure;
  try {
    if (outer == Outer::Read)
      image.LoadFromStream(Fill(stream, file));
    else
      image.SaveToStream(stream);
  } catch (const EInvalidGraphicOperation& e) {
    failure = e.what();
  }
  EXPECT_EQ(refusals, 1);
  EXPECT_EQ(refusal, kInProgress);
  EXPECT_EQ(failure, handler == Handler::LetsThrough ? kInProgress : "");
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  nested.check(other, dir);

  // The outer operation went on with its own stream and image.
  if (handler == Handler::Catches && outer == Outer::Read) {
    EXPECT_EQ(ReadMismatches(image, pngref::ExpectRead(pngref::Decode(file), true)), "");
  }
  if (handler == Handler::Catches && outer == Outer::Write) {
    const Decoded written = PlainDecode(Contents(stream));
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_TRUE(std::equal(written.pixels.begin(), written.pixels.end(), image.FPixelData));
  }
  // Nothing is left marked as running.
  image.FOnProgress = nullptr;
  TMemoryStream after;
  EXPECT_NO_THROW(other.SaveToStream(after));
  EXPECT_NO_THROW(Load(other, Contents(after)));
}

// Four nested operations, two outer ones and two handlers give 16 cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, PngNestedOperationTest,
    ::testing::Combine(::testing::ValuesIn(kNested), ::testing::Values(Outer::Read, Outer::Write),
                       ::testing::Values(Handler::LetsThrough, Handler::Catches)),
    [](const auto& info) {
      // Yields names such as SaveToFile_DuringARead_HandlerCatchesIt; GoogleTest needs them unique
      // and made of letters, digits and underscores.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Outer::Read ? "_DuringARead" : "_DuringAWrite") +
             (std::get<2>(info.param) == Handler::LetsThrough ? "_HandlerLetsItThrough"
                                                              : "_HandlerCatchesIt");
    });

// ---------------------------------------------------------------------------
// Refusals that the image alone decides come before the file is opened.

struct RefusalCase {
  const char* name;
  std::function<void(TPngImage&)> make;
  const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

// Each entry spoils one thing in an image and names the message that must result. The width of
// 1000001 is one more than libpng's default limit of a million.
const RefusalCase kRefusals[] = {
    {"NoPixels", [](TPngImage&) {}, "Cannot write a PNG image without pixels"},
    {"RowsShorterThanTheHeader",
     [](TPngImage& image) {
       MakeImage(image, 10, 4, 8, 0, 1);
       // The rows were made for one byte per pixel, 10 in all, but colour type 2 at 8 bits needs
       // 10 * 3 = 30.
       image.FColorType = 2;
     },
     "Pixel rows are shorter than the PNG header needs"},
    {"PaletteTypeWithoutEntries", [](TPngImage& image) { MakeImage(image, 4, 4, 8, 3, 1); },
     "PNG palette image without palette entries"},
    {"ReadPaletteWithItsEntriesCleared",
     [](TPngImage& image) {
       // Without this the palette file would be expanded to RGB on loading and clearing the entry
       // count would not matter.
       image.FExpandToRgb = false;
       image.LoadFromFile(TestData("pngsuite/basn3p04.png"));
       image.FPaletteCount = 0;
     },
     "PNG palette image without palette entries"},
    {"MorePaletteEntriesThanFourBitsIndex",
     [](TPngImage& image) {
       MakeImage(image, 4, 4, 4, 3, 1);
       // Four bits can index 16 entries, so 17 is the smallest count that is too large.
       image.FPaletteCount = 17;
     },
     "More palette entries than the bit depth can index"},
    {"RgbAtFourBits",
     [](TPngImage& image) {
       MakeImage(image, 4, 4, 8, 2, 3);
       // PNG allows colour type 2 only with 8 or 16 bits per channel.
       image.FBitDepth = 4;
     },
     "Unsupported PNG bit depth and colour type"},
    {"ColourTypeFive", [](TPngImage& image) { MakeImage(image, 4, 4, 8, 5, 3); },
     "Unsupported PNG bit depth and colour type"},
    {"InterlaceMethodTwo",
     [](TPngImage& image) {
       MakeImage(image, 4, 4, 8, 0, 1);
       // PNG defines just 0 for no interlacing and 1 for Adam7.
       image.FInterlaceMethod = 2;
     },
     "Unsupported PNG interlace, compression or filter method"},
    {"WiderThanLibpngWrites", [](TPngImage& image) { MakeImage(image, 1000001, 1, 8, 0, 1); },
     "Image size outside the PNG writer's limits"},
    {"TitleLongerThanOneTransfer",
     [](TPngImage& image) {
       MakeImage(image, 4, 4, 8, 0, 1);
       image.SetTitle(std::string(9000, 'x'));
     },
     "Buffer override: needed 9000"},
};

class PngWriteRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(PngWriteRefusalTest, LeavesAnExistingFileAndTheStreamAlone) {
  testsupport::TempDir dir;
  const std::string path = dir.File("earlier.png");
  WriteText(path, "earlier content");
  TPngImage image;
  GetParam().make(image);
  ProgressLog log;
  // Attached after the image is prepared, since one case loads a file to do so; the log then
  // covers the refused saves alone.
  image.FOnProgress = log.Handler();
  try {
    image.SaveToFile(path);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  EXPECT_EQ(ReadFile(path), Str("earlier content"));
  TMemoryStream stream;
  EXPECT_THROW(image.SaveToStream(stream), Exception);
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_TRUE(log.entries.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, PngWriteRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Streams and files as the reader uses them.

// The read starts at the stream's position and stops right after IEND; the
// bytes around the PNG are not the reader's.
TEST(PngOperation, ReadFromTheMiddleOfAStreamStopsAfterIend) {
  const Bytes png = ReadFile(TestData("pngsuite/basn2c08.png"));
  const Bytes before = Str("header of a container, 37 bytes long.");
  ASSERT_EQ(before.size(), 37u);
  const Bytes after = Cat({Str("more data after IEND"), Bytes(5000, 0xAB)});
  TMemoryStream stream;
  Fill(stream, Cat({before, png, after}));
  stream.SetPosition(static_cast<int64_t>(before.size()));
  TPngImage image;
  image.LoadFromStream(stream);
  EXPECT_EQ(stream.GetPosition(), static_cast<int64_t>(before.size() + png.size()));
  EXPECT_EQ(ReadMismatches(image, pngref::ExpectRead(pngref::Decode(png), true)), "");
  // A second PNG right behind the first is read by a second call.
  Fill(stream, Cat({png, png}));
  image.LoadFromStream(stream);
  image.LoadFromStream(stream);
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
}

// While LoadFromFile reads, the file is open for reading with writers denied:
// another opener that asks to write is refused and the file stays whole;
// readers are let in; afterwards the lock is gone.
TEST(PngOperation, LoadFromFileDeniesWritersWhileItReads) {
  testsupport::TempDir dir;
  const std::string path = dir.File("read.png");
  const Bytes png = ReadFile(TestData("pngsuite/basn0g08.png"));
  {
    // Closed at the end of this block; still open, it would stand in the way of the load below.
    TFileStream out(path, fmCreate);
    out.WriteBuffer(png.data(), static_cast<int64_t>(png.size()));
  }
  std::vector<std::string> seen;
  TPngImage image;
  image.FOnProgress = [&](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                          const std::string&) {
    // The file is already open when the start is reported, so the lock can be probed here before
    // any row is read.
    if (stage != psStarting) return;
    try {
      // Creating truncates an existing file, so the refusal has to come before that happens; the
      // comparison with the original bytes below confirms it.
      TFileStream writer(path, fmCreate);
      seen.push_back("create allowed");
    } catch (const EFCreateError&) {
      seen.push_back("create refused");
    }
    try {
      TFileStream writer(path, fmOpenReadWrite | fmShareExclusive);
      seen.push_back("exclusive write allowed");
    } catch (const EFOpenError&) {
      seen.push_back("exclusive write refused");
    }
    // Not caught on purpose of the check: a refusal here would escape through LoadFromFile and
    // fail the test.
    TFileStream reader(path, fmOpenRead | fmShareDenyWrite);
    seen.push_back("reader allowed");
  };
  image.LoadFromFile(path);
  // Three entries in this order also show that the start was reported once.
  EXPECT_EQ(seen, (std::vector<std::string>{"create refused", "exclusive write refused",
                                            "reader allowed"}));
  EXPECT_EQ(ReadFile(path), png);
  EXPECT_EQ(image.FWidth, 32u);
  // Comes last because creating the file empties it; the temporary stream closes again at once.
  EXPECT_NO_THROW(TFileStream(path, fmCreate));
}

}  // namespace
