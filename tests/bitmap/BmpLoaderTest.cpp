// The platform BMP loader: its rules on fixtures built here, the BMP suite's
// good files against Pillow and its bad files against a table of outcomes.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BmpTestUtil.h"
#include "platform/Exceptions.h"

using namespace nivellum;
using namespace bmptest;

namespace {

// Feeds BMP bytes to TBitmap and compares what comes out with expected sizes, formats, palettes
// and colours. Small files are composed in memory: a BmpFixture is altered, turned into bytes by
// BuildBmp, wrapped by StreamOf and loaded. Suite files come from kSuite, the good ones in g and
// the damaged ones in b. Expectations for the damaged files are parsed once into a shared
// BadTable, which supplies test parameters and is itself checked by the BmpSuiteBadList tests.
// Pixels are read back with GetPixelColor, where y = 0 is the top row although most files store
// the bottom row first.
const std::filesystem::path kSuite = std::filesystem::path(NIVELLUM_TESTDATA) / "bmpsuite";

// A table of `count` 4-byte entries, entry i = (red i, green 2i, blue 3i).
Bytes Table(int count) {
  Bytes table;
  for (int i = 0; i < count; ++i) {
    // The file order is blue, green, red, then a spare byte. The casts keep the low 8 bits, so
    // large tables wrap: entry 100 has blue 300 - 256 = 44.
    table.push_back(static_cast<uint8_t>(3 * i));
    table.push_back(static_cast<uint8_t>(2 * i));
    table.push_back(static_cast<uint8_t>(i));
    table.push_back(0);
  }
  return table;
}

// The casts must match those in Table, so that an expected colour equals the stored entry for
// wrapped values too. Index 0 gives black, which is also what the cases expect for pixels that no
// data reached.
TColor TableColor(int i) {
  return RGB(static_cast<uint8_t>(i), static_cast<uint8_t>(2 * i), static_cast<uint8_t>(3 * i));
}

// A 4 x 2 8-bit file: bottom row 1 2 3 4, top row 5 6 7 8, 16-entry table.
BmpFixture Small8() {
  // Rows are 4 bytes wide and so need no padding, which lets the cases below cut or replace Pixels
  // without counting filler. ClrUsed has to agree with the number of entries in Table, since the
  // pixels are looked for straight after the table.
  BmpFixture f;
  f.Width = 4;
  f.Height = 2;
  f.ClrUsed = 16;
  f.Table = Table(16);
  f.Pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  return f;
}

// ReadError is expected where the stream ends before the headers or the colour table are complete,
// Invalid where the header holds values that are refused. Missing pixel data is neither: such
// files load with the rest black.
enum class Kind { Loads, ReadError, Invalid };

// Make is a function so that the bytes are built when the test runs. Width, Height and Colors stay
// at their defaults in the cases that expect a failure.
struct RuleCase {
  const char* Name;
  std::function<Bytes()> Make;
  Kind Outcome;
  // For loads: width, height and the indices (or colours for deep formats)
  // of the top row then the bottom row, read with GetPixelColor.
  int Width = 0;
  int Height = 0;
  std::vector<TColor> Colors = {};
};

// Loads the bytes into a bitmap that already holds a picture and checks one of three outcomes.
// Only the expected exception type is caught; another type leaves the function and fails the test.
void ExpectRule(const RuleCase& c) {
  TBitmap bitmap;
  bitmap.SetSize(3, 3);  // a previous picture that failures must keep
  // An unchanged ImageId after a failed load shows that the old image itself was kept, not
  // replaced by another of the same size.
  const void* before = bitmap.ImageId();
  auto stream = StreamOf(c.Make());
  switch (c.Outcome) {
    case Kind::ReadError:
      try {
        bitmap.LoadFromStream(*stream);
        ADD_FAILURE() << "no exception";
      } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
      }
      EXPECT_EQ(bitmap.ImageId(), before);
      break;
    case Kind::Invalid:
      try {
        bitmap.LoadFromStream(*stream);
        ADD_FAILURE() << "no exception";
      } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Bitmap image is not valid");
      }
      EXPECT_EQ(bitmap.ImageId(), before);
      EXPECT_EQ(bitmap.GetWidth(), 3);
      break;
    case Kind::Loads:
      ASSERT_NO_THROW(bitmap.LoadFromStream(*stream));
      ASSERT_EQ(bitmap.GetWidth(), c.Width);
      ASSERT_EQ(bitmap.GetHeight(), c.Height);
      // Colors runs along the top row first. With width 4, entry 5 is x = 5 % 4 = 1 and y = 5 / 4
      // = 1, the second pixel of the lower row.
      for (size_t k = 0; k < c.Colors.size(); ++k) {
        const int x = static_cast<int>(k % c.Width), y = static_cast<int>(k / c.Width);
        EXPECT_EQ(bitmap.GetPixelColor(x, y), c.Colors[k]) << "pixel " << x << "," << y;
      }
  }
}

class BmpLoaderRules : public ::testing::TestWithParam<RuleCase> {};
TEST_P(BmpLoaderRules, Outcome) {
  ExpectRule(GetParam());
}

// Turns table indices into the colours GetPixelColor should return, so the expected rows can be
// written with the same numbers as the pixel bytes.
std::vector<TColor> Colors(std::initializer_list<int> indices) {
  std::vector<TColor> out;
  for (int i : indices) out.push_back(TableColor(i));
  return out;
}

// Most cases change one property of Small8, so a failure points at a single rule. The expected
// indices are listed top row first, hence 5 6 7 8 before 1 2 3 4 for an unchanged bottom-up file.
const RuleCase kRuleCases[] = {
    {"WellFormed", [] { return BuildBmp(Small8()); }, Kind::Loads, 4, 2,
     Colors({5, 6, 7, 8, 1, 2, 3, 4})},
    {"ShortFileHeader", [] { return Bytes{'B', 'M', 0, 0, 0, 0}; }, Kind::ReadError},
    {"NotBM",
     [] {
       BmpFixture f = Small8();
       f.Type[1] = 'A';
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"TwoPlanes",
     [] {
       BmpFixture f = Small8();
       f.Planes = 2;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"ShortColourTable",
     [] {
       BmpFixture f = Small8();
       f.ClrUsed = 0;  // 256 entries expected, 16 stored + 8 pixel bytes
       return BuildBmp(f);
     },
     Kind::ReadError},
    {"HugeColourCount",
     [] {
       BmpFixture f = Small8();
       // The count claims over 305 million entries, far more than the stream holds. The result
       // must be the ordinary read error, as for a table that is only a little short.
       f.ClrUsed = 0x12345678;
       return BuildBmp(f);
     },
     Kind::ReadError},
    {"OffBitsIgnored",
     [] {
       BmpFixture f = Small8();
       // The offset points far beyond the file, yet the picture loads whole, because the pixels
       // are taken from behind the colour table and not from this field.
       f.OffBits = 9999;
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({5, 6, 7, 8, 1, 2, 3, 4})},
    {"TruncatedPixelsCut",
     [] {
       BmpFixture f = Small8();
       // Six of the eight bytes remain. The bottom row 1 2 3 4 is complete, the top row has 5 6,
       // and its last two pixels become index 0.
       f.Pixels.resize(6);
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({5, 6, 0, 0, 1, 2, 3, 4})},
    {"SizeImageIgnoredUncompressed",
     [] {
       BmpFixture f = Small8();
       // A stated size of 2 bytes would cut the picture if it were honoured. For uncompressed data
       // the length follows from the row size and height instead; compare
       // Rle8SizeImageCutsTheData, where the field does count.
       f.SizeImage = 2;
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({5, 6, 7, 8, 1, 2, 3, 4})},
    {"IndexPastTheTableIsBlack",
     [] {
       BmpFixture f = Small8();
       // Only indices 0 to 3 have entries. Pixels 4 to 8 fall outside the table and must come out
       // black, leaving 1 2 3 in the bottom row as the only colours.
       f.ClrUsed = 4;
       f.Table = Table(4);
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({0, 0, 0, 0, 1, 2, 3, 0})},
    {"TopDown",
     [] {
       BmpFixture f = Small8();
       // A negative height means the first stored row is the top one, so 1 2 3 4 is expected
       // first. The loaded bitmap still reports a height of 2.
       f.Height = -2;
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({1, 2, 3, 4, 5, 6, 7, 8})},
    {"CoreHeader",
     [] {
       Bytes table;
       for (int i = 0; i < 16; ++i) {
         // Entries of this older header have three bytes, without the spare fourth one that Table
         // adds, so Table cannot be used here.
         table.push_back(static_cast<uint8_t>(3 * i));
         table.push_back(static_cast<uint8_t>(2 * i));
         table.push_back(static_cast<uint8_t>(i));
       }
       // 4 bits: 16 entries of 3 bytes, rows of 4 bytes.
       return BuildCoreBmp(3, 2, 4, table, {0x12, 0x30, 0, 0, 0x45, 0x60, 0, 0});
     },
     Kind::Loads, 3, 2, Colors({4, 5, 6, 1, 2, 3})},
    {"V5Header",
     [] {
       BmpFixture f = Small8();
       // The longer header pushes the colour table back. Correct colours show that the table is
       // looked for after the stated header size, not after a fixed 40 bytes.
       f.HeaderSize = 124;
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({5, 6, 7, 8, 1, 2, 3, 4})},
    {"HeaderLongerThanStream",
     [] {
       Bytes file = BuildBmp(Small8());
       // Offset 14 is the header's own size field, right behind the 14-byte file header. It is
       // patched after building, so the file keeps its real layout while claiming a header of
       // 100,000 bytes.
       PutLe32(file, 14, 100000);
       return file;
     },
     Kind::ReadError},
    {"HeaderSizeBelowForty",
     [] {
       BmpFixture f = Small8();
       f.HeaderSize = 20;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"BitCountTwo",
     [] {
       BmpFixture f = Small8();
       f.BitCount = 2;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"ZeroWidth",
     [] {
       BmpFixture f = Small8();
       f.Width = 0;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"ZeroHeight",
     [] {
       BmpFixture f = Small8();
       f.Height = 0;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"HugeDimensions",
     [] {
       BmpFixture f = Small8();
       // 70000 x 70000 at one byte a pixel is 4,900,000,000 bytes, which does not fit in 32 bits.
       // The dimensions are refused as invalid, not reported as a read error for the missing
       // pixels.
       f.Width = 70000;
       f.Height = 70000;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"JpegCompression",
     [] {
       BmpFixture f = Small8();
       f.Compression = 4;
       return BuildBmp(f);
     },
     Kind::Invalid},
    {"Rle8WithDeltaAndEnd",
     [] {
       BmpFixture f = Small8();
       f.Compression = 1;
       // Bottom row: run of 2 x index 9, runs of 1 x 3 and 1 x 4, end of line;
       // top row: delta (1, 0), run of 1 x 5, end of bitmap.
       f.Pixels = {2, 9, 1, 3, 1, 4, 0, 0, 0, 2, 1, 0, 1, 5, 0, 1};
       f.SizeImage = static_cast<uint32_t>(f.Pixels.size());
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({0, 5, 0, 0, 9, 9, 3, 4})},
    {"Rle8AbsoluteRunsPadded",
     [] {
       BmpFixture f = Small8();
       f.Compression = 1;
       // The absolute run 0, 3 holds 1 2 3 and a filler byte, because such runs end on an even
       // count. Taking the filler as data would shift all that follows. The run 0, 4 holds 5 6 7 8
       // and needs no filler.
       f.Pixels = {0, 3, 1, 2, 3, 0, 1, 4, 0, 0, 0, 4, 5, 6, 7, 8, 0, 1};
       f.SizeImage = static_cast<uint32_t>(f.Pixels.size());
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({5, 6, 7, 8, 1, 2, 3, 4})},
    {"Rle8RunPastTheRowIsClipped",
     [] {
       BmpFixture f = Small8();
       f.Compression = 1;
       // The run of 200 fills the four pixels of the bottom row and the other 196 are dropped, not
       // carried into the next row. The end of line then moves up once, where three 8s leave the
       // last pixel at 0.
       f.Pixels = {200, 7, 0, 0, 3, 8, 0, 1};
       f.SizeImage = static_cast<uint32_t>(f.Pixels.size());
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({8, 8, 8, 0, 7, 7, 7, 7})},
    {"Rle8DeltaPastTheLastRowStops",
     [] {
       BmpFixture f = Small8();
       f.Compression = 1;
       // One pixel of 6 is drawn, then the delta 0, 200 moves up 200 rows in a picture of two.
       // Decoding stops there without an error, so the run of two 9s that follows leaves no trace.
       f.Pixels = {1, 6, 0, 2, 0, 200, 2, 9, 0, 1};
       f.SizeImage = static_cast<uint32_t>(f.Pixels.size());
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({0, 0, 0, 0, 6, 0, 0, 0})},
    {"Rle8AbsoluteRunCutByTheData",
     [] {
       BmpFixture f = Small8();
       f.Compression = 1;
       // The run announces 250 pixels but only the bytes 3 and 4 follow. Those two are drawn and
       // the load still succeeds.
       f.Pixels = {0, 250, 3, 4};
       f.SizeImage = 0;  // length from the rows: 8 bytes, cut to the 4 there are
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({0, 0, 0, 0, 3, 4, 0, 0})},
    {"Rle8SizeImageCutsTheData",
     [] {
       BmpFixture f = Small8();
       f.Compression = 1;
       f.Pixels = {4, 1, 0, 0, 4, 2, 0, 1};
       // Four bytes cover the run of four 1s and the end of line. The run of four 2s lies beyond
       // the stated size, so the top row stays black although its bytes are in the stream.
       f.SizeImage = 4;
       return BuildBmp(f);
     },
     Kind::Loads, 4, 2, Colors({0, 0, 0, 0, 1, 1, 1, 1})},
    {"Rle4",
     [] {
       BmpFixture f = Small8();
       f.BitCount = 4;
       f.Width = 5;
       f.Compression = 2;
       // Bottom: run of 5 alternating 1, 2; top: absolute 3 pixels 4 5 6, run 2 x 7.
       f.Pixels = {5, 0x12, 0, 0, 0, 3, 0x45, 0x60, 2, 0x77, 0, 1};
       f.SizeImage = static_cast<uint32_t>(f.Pixels.size());
       return BuildBmp(f);
     },
     Kind::Loads, 5, 2, Colors({4, 5, 6, 7, 7, 1, 2, 1, 2, 1})},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, BmpLoaderRules, ::testing::ValuesIn(kRuleCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// Writes each value low byte first. Two values make 4 bytes, exactly one padded row of the
// two-pixel pictures used with it.
Bytes Le16Pixels(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

// The three masks are stored as 32-bit values in the order red, green, blue. They go into the
// fixture's Table because they sit between the 40-byte header and the pixels.
Bytes Masks(uint32_t r, uint32_t g, uint32_t b) {
  Bytes out(12);
  PutLe32(out, 0, r);
  PutLe32(out, 4, g);
  PutLe32(out, 8, b);
  return out;
}

// Table carries the masks, or nothing when the default layout applies. Colors must hold two
// entries, as the test reads both without checking the size.
struct MaskCase {
  const char* Name;
  uint16_t BitCount;
  uint32_t Compression;
  Bytes Table;
  Bytes Pixels;
  TPixelFormat Format;
  std::vector<TColor> Colors;
};

class BmpLoaderMasks : public ::testing::TestWithParam<MaskCase> {};

// Builds a picture of 2 x 1, so row order plays no part and a wrong colour can only come from the
// mask handling or the byte order.
TEST_P(BmpLoaderMasks, DecodesToTheExpectedFormatAndColours) {
  const MaskCase& c = GetParam();
  BmpFixture f;
  f.Width = 2;
  f.Height = 1;
  f.BitCount = c.BitCount;
  f.Compression = c.Compression;
  f.Table = c.Table;
  f.Pixels = c.Pixels;
  TBitmap bitmap;
  auto stream = StreamOf(BuildBmp(f));
  bitmap.LoadFromStream(*stream);
  EXPECT_EQ(bitmap.GetPixelFormat(), c.Format);
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), c.Colors[0]);
  EXPECT_EQ(bitmap.GetPixelColor(1, 0), c.Colors[1]);
}

// A field of n bits is scaled by value * 255 / (2^n - 1), rounded down: 0x0400 under the green
// mask 0x07E0 is 32, giving 32 * 255 / 63 = 129. The 16-bit layouts 555 and 565 keep their own
// format, while others widen to 24 bits. In Masks32Shifted the bytes 10 02 03 04 form 0x04030210,
// so red is 0x04, blue 0x03 and green 0x210 >> 4 = 0x21. A zero mask leaves its channel at 0.
const MaskCase kMaskCases[] = {
    {"Default16Is555",
     16,
     0,
     {},
     Le16Pixels({0x7C00, 0x03FF}),
     TPixelFormat::pf15bit,
     {RGB(255, 0, 0), RGB(0, 255, 255)}},
    {"Masks565",
     16,
     3,
     Masks(0xF800, 0x07E0, 0x001F),
     Le16Pixels({0xF800, 0x0400}),
     TPixelFormat::pf16bit,
     {RGB(255, 0, 0), RGB(0, 32 * 255 / 63, 0)}},
    {"Masks555",
     16,
     3,
     Masks(0x7C00, 0x03E0, 0x001F),
     Le16Pixels({0x001F, 0x0200}),
     TPixelFormat::pf15bit,
     {RGB(0, 0, 255), RGB(0, 16 * 255 / 31, 0)}},
    {"Masks880To24",
     16,
     3,
     Masks(0xFF00, 0x00FF, 0),
     Le16Pixels({0x1234, 0xFF00}),
     TPixelFormat::pf24bit,
     {RGB(0x12, 0x34, 0), RGB(255, 0, 0)}},
    {"Masks4444To24",
     16,
     3,
     Masks(0x0F00, 0x00F0, 0x000F),
     Le16Pixels({0x0F80, 0x0001}),
     TPixelFormat::pf24bit,
     {RGB(255, 8 * 255 / 15, 0), RGB(0, 0, 17)}},
    {"Masks32Shifted",
     32,
     3,
     Masks(0xFF000000, 0x00000FF0, 0x00FF0000),
     {0x10, 0x02, 0x03, 0x04, 0xF0, 0x0F, 0x00, 0x00},
     TPixelFormat::pf32bit,
     {RGB(0x04, 0x21, 0x03), RGB(0, 0xFF, 0)}},
    {"Masks32Standard",
     32,
     3,
     Masks(0xFF0000, 0xFF00, 0xFF),
     {0x10, 0x20, 0x30, 0, 1, 2, 3, 0},
     TPixelFormat::pf32bit,
     {RGB(0x30, 0x20, 0x10), RGB(3, 2, 1)}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, BmpLoaderMasks, ::testing::ValuesIn(kMaskCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(BmpLoader, TableOfMoreThan256EntriesKeepsTheFirst256) {
  BmpFixture f;
  f.Width = 1;
  f.BitCount = 24;
  // All 300 entries must be passed over although only 256 are kept. Were the pixels read after
  // entry 255, the wrapped entry 256 would give black and not RGB(3, 2, 1).
  f.ClrUsed = 300;
  f.Table = Table(300);
  f.Pixels = {1, 2, 3, 0};
  TBitmap bitmap;
  auto stream = StreamOf(BuildBmp(f));
  bitmap.LoadFromStream(*stream);
  EXPECT_EQ(PaletteEntries(bitmap.GetPalette()).size(), 256u);
  EXPECT_EQ(bitmap.GetPixelColor(0, 0), RGB(3, 2, 1));
}

TEST(BmpLoader, NonContiguousMaskIsRefused) {
  BmpFixture f;
  f.Width = 1;
  f.BitCount = 16;
  f.Compression = 3;
  // The red mask has bits 12 to 15 and 0 to 3 set with a gap between them, so no single shift can
  // extract the channel.
  f.Table = Masks(0xF00F, 0x07E0, 0x001F);
  f.Pixels = {0, 0, 0, 0};
  TBitmap bitmap;
  auto stream = StreamOf(BuildBmp(f));
  EXPECT_THROW(bitmap.LoadFromStream(*stream), EInvalidGraphic);
}

// A stream with no bytes at all clears the bitmap quietly, in contrast to the ShortFileHeader
// case, where a few bytes are present and the load fails.
TEST(BmpLoader, EmptyStreamGivesAnEmptyBitmap) {
  TBitmap bitmap;
  bitmap.SetSize(5, 5);
  TMemoryStream empty;
  EXPECT_NO_THROW(bitmap.LoadFromStream(empty));
  EXPECT_TRUE(bitmap.GetEmpty());
}

TEST(BmpLoader, ReadsFromTheStreamsPositionAndKeepsTheColourCount) {
  Bytes data = {'j', 'u', 'n', 'k'};
  const Bytes bmp = BuildBmp(Small8());
  data.insert(data.end(), bmp.begin(), bmp.end());
  auto stream = StreamOf(data);
  // The four junk bytes are skipped by the caller, so offsets inside the file have to be taken
  // relative to this position. Afterwards the stream must stand right behind the picture, which
  // here is the end of the data.
  stream->SetPosition(4);
  TBitmap bitmap;
  bitmap.LoadFromStream(*stream);
  EXPECT_EQ(bitmap.GetPixelColor(0, 1), TableColor(1));
  EXPECT_EQ(PaletteEntries(bitmap.GetPalette()).size(), 16u);
  EXPECT_EQ(stream->GetPosition(), static_cast<int64_t>(data.size()));
  // Written back, the table keeps its 16 entries.
  const Bytes saved = SaveToBytes(bitmap);
  // Offset 46 is the colour count and offset 10 the start of the pixels: 14 + 40 bytes of headers
  // and 16 * 4 = 64 bytes of table.
  EXPECT_EQ(Le32(saved, 46), 16u);
  EXPECT_EQ(Le32(saved, 10), 54u + 64u);
}

// One load must raise one notification, however many steps it takes inside, and mark the bitmap as
// modified.
TEST(BmpLoader, LoadRaisesTheChangeNotification) {
  TBitmap bitmap;
  int changes = 0;
  bitmap.OnChange = [&](TObject*) { ++changes; };
  auto stream = StreamOf(BuildBmp(Small8()));
  bitmap.LoadFromStream(*stream);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(bitmap.GetModified());
}

// ---------------------------------------------------------------------------
// The BMP suite's good files, pixel by pixel against Pillow.

struct SuiteCase {
  const char* File;
  TPixelFormat Format;
  const char* Reference;  // the file Pillow reads, when it cannot read File itself
};

class BmpSuiteGood : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(BmpSuiteGood, MatchesPillow) {
  const SuiteCase& c = GetParam();
  const auto path = kSuite / "g" / c.File;
  const PilImage pil = DecodeWithPil(kSuite / "g" / (c.Reference ? c.Reference : c.File));
  ASSERT_TRUE(pil.Ok) << "Pillow could not read the reference";
  TBitmap bitmap;
  bitmap.LoadFromFile(path.string());
  EXPECT_EQ(bitmap.GetPixelFormat(), c.Format);
  ASSERT_EQ(bitmap.GetWidth(), pil.Width);
  ASSERT_EQ(bitmap.GetHeight(), pil.Height);
  // Each differing pixel is counted, since the increment comes after the comparison in the
  // condition, but only the first five are printed. The total is checked at the end.
  int wrong = 0;
  for (int y = 0; y < pil.Height; ++y)
    for (int x = 0; x < pil.Width; ++x)
      if (bitmap.GetPixelColor(x, y) != pil.Pixel(x, y) && ++wrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << bitmap.GetPixelColor(x, y)
                      << " vs " << pil.Pixel(x, y);
  EXPECT_EQ(wrong, 0);
}

constexpr auto pf1 = TPixelFormat::pf1bit, pf4 = TPixelFormat::pf4bit, pf8 = TPixelFormat::pf8bit,
               pf15 = TPixelFormat::pf15bit, pf16 = TPixelFormat::pf16bit,
               pf24 = TPixelFormat::pf24bit, pf32 = TPixelFormat::pf32bit;

const SuiteCase kGood[] = {
    {"pal1.bmp", pf1, nullptr},
    {"pal1bg.bmp", pf1, nullptr},
    {"pal1wb.bmp", pf1, nullptr},
    {"pal4.bmp", pf4, nullptr},
    {"pal4gs.bmp", pf4, nullptr},
    // This Pillow misreads the odd pixels of RLE4 runs here (black where
    // pal4.bmp, the same picture uncompressed, has colour).
    {"pal4rle.bmp", pf4, "pal4.bmp"},
    {"pal8-0.bmp", pf8, nullptr},
    {"pal8.bmp", pf8, nullptr},
    {"pal8gs.bmp", pf8, nullptr},
    {"pal8nonsquare.bmp", pf8, nullptr},
    {"pal8os2.bmp", pf8, nullptr},
    {"pal8rle.bmp", pf8, nullptr},
    {"pal8topdown.bmp", pf8, nullptr},
    {"pal8v4.bmp", pf8, nullptr},
    {"pal8v5.bmp", pf8, nullptr},
    {"pal8w124.bmp", pf8, nullptr},
    {"pal8w125.bmp", pf8, nullptr},
    {"pal8w126.bmp", pf8, nullptr},
    {"rgb16-565.bmp", pf16, nullptr},
    {"rgb16-565pal.bmp", pf16, nullptr},
    {"rgb16.bmp", pf15, nullptr},
    {"rgb16bfdef.bmp", pf15, nullptr},
    {"rgb24.bmp", pf24, nullptr},
    {"rgb24pal.bmp", pf24, nullptr},
    {"rgb32.bmp", pf32, nullptr},
    {"rgb32bfdef.bmp", pf32, nullptr},
    // Pillow refuses these masks; the picture is the same as rgb32.bmp's.
    {"rgb32bf.bmp", pf32, "rgb32.bmp"},
};

// GoogleTest accepts only letters, digits and underscores in these names, so pal8-0.bmp becomes
// pal8_0. The name stops at the first dot, and two files that reduce to the same text would clash.
std::string FileTestName(const char* file) {
  std::string name;
  for (const char* p = file; *p && *p != '.'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Files, BmpSuiteGood, ::testing::ValuesIn(kGood),
                         [](const auto& info) { return FileTestName(info.param.File); });

// Guards against a suite file being added without a row, which would otherwise go untested
// unnoticed.
TEST(BmpSuiteGoodList, EveryGoodFileIsInTheTable) {
  std::set<std::string> listed;
  for (const SuiteCase& c : kGood) listed.insert(c.File);
  for (const auto& entry : std::filesystem::directory_iterator(kSuite / "g"))
    EXPECT_TRUE(listed.count(entry.path().filename().string()))
        << entry.path().filename() << " has no row";
}

// ---------------------------------------------------------------------------
// The BMP suite's bad files: refused or loaded partly, never a crash. What
// each gives, and the pixels of those that load, comes from
// tests/support/bmpsuite_bad.txt, worked out there from the files' bytes; the
// converter's tests read the same table.

enum class Bad { Invalid, ReadError, Loads };

// One colour over a rectangle, edges included.
struct BadFill {
  int X0, Y0, X1, Y1;
  TColor Color;
};

// A rectangle as Pillow reads another file of the suite.
struct BadLike {
  // The path is relative to kSuite and so includes the g or b folder, unlike SuiteCase::Reference.
  std::string Reference;
  int X0, Y0, X1, Y1;
};

// The fields after Outcome have a meaning only for Bad::Loads; the reader accepts fills and likes
// for no other outcome.
struct BadFile {
  std::string File;
  Bad Outcome = Bad::Invalid;
  TPixelFormat Format = TPixelFormat::pf8bit;
  int Width = 0;
  int Height = 0;
  std::vector<BadFill> Fills;
  std::vector<BadLike> Likes;
};

// Problems are collected in Errors and not thrown, because the table is needed to list the tests,
// before a test could report them. EveryBadFileIsInTheTable requires Errors to be empty.
struct BadTable {
  std::vector<BadFile> Files;
  std::vector<std::string> Errors;
};

// Reads one record a line, with # starting a comment. A "file" line opens an entry, and the
// "pixel", "fill" and "like" lines after it add checks to that entry. Faulty lines are noted with
// their number and reading goes on, so one run shows them all.
BadTable ReadBadTable() {
  BadTable table;
  const auto path = std::filesystem::path(NIVELLUM_SOURCE_DIR) / "tests/support/bmpsuite_bad.txt";
  std::ifstream in(path);
  if (!in) table.Errors.push_back("cannot read " + path.string());
  const std::map<std::string, TPixelFormat> formats = {
      {"pf1", TPixelFormat::pf1bit},   {"pf4", TPixelFormat::pf4bit},
      {"pf8", TPixelFormat::pf8bit},   {"pf15", TPixelFormat::pf15bit},
      {"pf16", TPixelFormat::pf16bit}, {"pf24", TPixelFormat::pf24bit},
      {"pf32", TPixelFormat::pf32bit}};
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string kind;
    if (!(words >> kind)) continue;
    const std::string where = "line " + std::to_string(number) + ": ";
    // Fetched again for each line, since adding a file can move the vector's elements and leave an
    // older pointer dangling.
    BadFile* current = table.Files.empty() ? nullptr : &table.Files.back();
    bool ok = true;
    if (kind == "file") {
      BadFile file;
      std::string outcome;
      words >> file.File >> outcome;
      if (outcome == "invalid") {
        file.Outcome = Bad::Invalid;
      } else if (outcome == "readerror") {
        file.Outcome = Bad::ReadError;
      } else if (outcome == "loads") {
        file.Outcome = Bad::Loads;
        std::string format;
        words >> format >> file.Width >> file.Height;
        ok = formats.count(format) != 0;
        if (ok) file.Format = formats.at(format);
      } else {
        ok = false;
      }
      // Added even when the line is faulty, so the lines below it are not credited to the file
      // before.
      table.Files.push_back(file);
    } else if (current == nullptr || current->Outcome != Bad::Loads) {
      ok = false;
    } else if (kind == "pixel" || kind == "fill") {
      BadFill fill{};
      std::string colour;
      words >> fill.X0 >> fill.Y0;
      if (kind == "fill") {
        words >> fill.X1 >> fill.Y1;
      } else {
        // A pixel is kept as a rectangle of one, so the tests need only one kind of loop.
        fill.X1 = fill.X0;
        fill.Y1 = fill.Y0;
      }
      words >> colour;
      // Checked before the conversion because std::stoul throws on text without digits. For ff8000
      // the shifts then give red 255, green 128 and blue 0.
      ok = colour.size() == 6 && colour.find_first_not_of("0123456789abcdefABCDEF") == colour.npos;
      if (ok) {
        const unsigned long rgb = std::stoul(colour, nullptr, 16);
        fill.Color = RGB(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8),
                         static_cast<uint8_t>(rgb));
      }
      current->Fills.push_back(fill);
    } else if (kind == "like") {
      BadLike like{};
      words >> like.Reference >> like.X0 >> like.Y0 >> like.X1 >> like.Y1;
      current->Likes.push_back(like);
    } else {
      ok = false;
    }
    std::string extra;
    // The stream has failed if a field was missing or not a number. That has to be tested before
    // looking for extra words, because on a correct line the search for one more word fails by
    // design.
    if (!ok || words.fail() || (words >> extra)) table.Errors.push_back(where + line);
  }
  return table;
}

// The table is parsed at the first call, whichever test or instantiation makes it, and shared from
// then on. This avoids depending on the order in which globals are initialised.
const BadTable& TheBadTable() {
  static const BadTable table = ReadBadTable();
  return table;
}

std::vector<BadFile> BadFilesWithLikes() {
  std::vector<BadFile> files;
  for (const BadFile& f : TheBadTable().Files)
    if (!f.Likes.empty()) files.push_back(f);
  return files;
}

class BmpSuiteBad : public ::testing::TestWithParam<BadFile> {};

// Refusals are checked and returned from inside the switch; only files that load reach the size,
// format and colour checks below it.
TEST_P(BmpSuiteBad, Outcome) {
  const BadFile& c = GetParam();
  const auto path = kSuite / "b" / c.File;
  TBitmap bitmap;
  bitmap.SetSize(2, 2);
  const void* before = bitmap.ImageId();
  switch (c.Outcome) {
    case Bad::Invalid:
      try {
        bitmap.LoadFromFile(path.string());
        ADD_FAILURE() << "loaded";
      } catch (const EInvalidGraphic& e) {
        EXPECT_STREQ(e.what(), "Bitmap image is not valid");
      }
      EXPECT_EQ(bitmap.ImageId(), before);
      return;
    case Bad::ReadError:
      try {
        bitmap.LoadFromFile(path.string());
        ADD_FAILURE() << "loaded";
      } catch (const EReadError& e) {
        EXPECT_STREQ(e.what(), "Stream read error");
      }
      EXPECT_EQ(bitmap.ImageId(), before);
      return;
    case Bad::Loads:
      break;
  }
  ASSERT_NO_THROW(bitmap.LoadFromFile(path.string()));
  ASSERT_EQ(bitmap.GetWidth(), c.Width);
  ASSERT_EQ(bitmap.GetHeight(), c.Height);
  EXPECT_EQ(bitmap.GetPixelFormat(), c.Format);
  for (const BadFill& fill : c.Fills) {
    int wrong = 0;
    // Both edges belong to the rectangle, hence <=. At most three differences are printed for each
    // rectangle, while the count covers them all.
    for (int y = fill.Y0; y <= fill.Y1; ++y)
      for (int x = fill.X0; x <= fill.X1; ++x)
        if (bitmap.GetPixelColor(x, y) != fill.Color && ++wrong <= 3)
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex
                        << bitmap.GetPixelColor(x, y) << ", the table says " << fill.Color;
    EXPECT_EQ(wrong, 0) << "in " << fill.X0 << "," << fill.Y0 << " to " << fill.X1 << ","
                        << fill.Y1;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BmpSuiteBad, ::testing::ValuesIn(TheBadTable().Files),
                         [](const auto& info) { return FileTestName(info.param.File.c_str()); });

// The rectangles the table gives as Pillow reads a file: the damaged file
// itself where Pillow reads it, or a good file with the same rows.
class BmpSuiteBadAsPillowReads : public ::testing::TestWithParam<BadFile> {};

TEST_P(BmpSuiteBadAsPillowReads, Pixels) {
  const BadFile& c = GetParam();
  TBitmap bitmap;
  ASSERT_NO_THROW(bitmap.LoadFromFile((kSuite / "b" / c.File).string()));
  ASSERT_EQ(bitmap.GetWidth(), c.Width);
  ASSERT_EQ(bitmap.GetHeight(), c.Height);
  for (const BadLike& like : c.Likes) {
    const PilImage pil = DecodeWithPil(kSuite / like.Reference);
    ASSERT_TRUE(pil.Ok) << "Pillow could not read " << like.Reference;
    // X1 and Y1 are included in the loops, so they must lie below the reference's size before its
    // pixels are read. The reference may have other dimensions than the damaged file.
    ASSERT_LT(like.X1, pil.Width);
    ASSERT_LT(like.Y1, pil.Height);
    for (int y = like.Y0; y <= like.Y1; ++y)
      for (int x = like.X0; x <= like.X1; ++x)
        ASSERT_EQ(bitmap.GetPixelColor(x, y), pil.Pixel(x, y))
            << x << "," << y << " against " << like.Reference;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BmpSuiteBadAsPillowReads, ::testing::ValuesIn(BadFilesWithLikes()),
                         [](const auto& info) { return FileTestName(info.param.File.c_str()); });

TEST(BmpSuiteBadList, EveryBadFileIsInTheTable) {
  const BadTable& table = TheBadTable();
  EXPECT_EQ(table.Errors, std::vector<std::string>{});
  std::set<std::string> listed;
  // The insertion reports false for a name that is already there, which catches a file listed
  // twice. The loops below compare table and folder in both directions.
  for (const BadFile& c : table.Files) EXPECT_TRUE(listed.insert(c.File).second) << c.File;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite / "b"))
    EXPECT_TRUE(listed.count(entry.path().filename().string()))
        << entry.path().filename() << " has no row";
  for (const std::string& file : listed)
    EXPECT_TRUE(std::filesystem::is_regular_file(kSuite / "b" / file)) << file << " is not there";
}

TEST(BmpSuiteBadList, EveryFileThatLoadsHasItsPixelsCheckedWithinThePicture) {
  for (const BadFile& c : TheBadTable().Files) {
    if (c.Outcome != Bad::Loads) continue;
    EXPECT_FALSE(c.Fills.empty() && c.Likes.empty()) << c.File << " has no pixel check";
    // Beyond the picture's bounds this also refuses reversed corners: with x0 = 5 and x1 = 3 the
    // comparison loops would not run at all and the check would pass without looking at a pixel.
    auto inside = [&c](int x0, int y0, int x1, int y1) {
      return 0 <= x0 && x0 <= x1 && x1 < c.Width && 0 <= y0 && y0 <= y1 && y1 < c.Height;
    };
    for (const BadFill& f : c.Fills)
      EXPECT_TRUE(inside(f.X0, f.Y0, f.X1, f.Y1))
          << c.File << ": " << f.X0 << "," << f.Y0 << " to " << f.X1 << "," << f.Y1;
    for (const BadLike& l : c.Likes)
      EXPECT_TRUE(inside(l.X0, l.Y0, l.X1, l.Y1)) << c.File << ": like " << l.Reference;
  }
}
}  // namespace
