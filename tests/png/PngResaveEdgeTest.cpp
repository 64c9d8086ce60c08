// Saving a picture that was read, at its edges: keys libpng cannot write, a
// palette shorter than its indices, keys with '=', the background colour,
// member texts changed after the read, a failed read, and header members or
// rows changed by hand. Expected values come from the file format and from
// libpng reading the result directly.

#include <gtest/gtest.h>
#include <png.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// A 3 x 2 8-bit RGB picture with the given chunks before its image data.
Bytes RgbFile(const std::vector<Bytes>& extra) {
  std::vector<Bytes> chunks = {Ihdr(3, 2, 8, 2)};
  chunks.insert(chunks.end(), extra.begin(), extra.end());
  chunks.push_back(IdatOf({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1}}));
  chunks.push_back(Iend());
  return PngFile(chunks);
}

Bytes Resaved(const Bytes& file, bool expand = true,
              const std::function<void(TPngImage&)>& change = nullptr) {
  TPngImage image;
  image.FExpandToRgb = expand;
  TMemoryStream stream;
  Fill(stream, file);
  image.LoadFromStream(stream);
  if (change) change(image);
  TMemoryStream out;
  image.SaveToStream(out);
  return Contents(out);
}

// ---------------------------------------------------------------------------
// Keys of blanks and control characters.

TEST(PngResaveEdges, KeysLibpngCannotWriteAreLeftOutBeforeTheFileOpens) {
  const Bytes file = RgbFile({Text("   ", "blank"), Text("Title", "kept"),
                              Text(std::string("\x01\x02", 2), "control"),
                              Text(std::string("\x7f\x90 ", 3), "not Latin-1 text")});
  // libpng itself reads all four.
  ASSERT_EQ(PlainDecode(file).texts.size(), 4u);

  testsupport::TempDir dir;
  const std::string path = dir.File("out.png");
  WriteFile(path, {'o', 't', 'h', 'e', 'r'});
  TPngImage image;
  TMemoryStream stream;
  Fill(stream, file);
  image.LoadFromStream(stream);
  ASSERT_NO_THROW(image.SaveToFile(path));
  const Decoded held = PlainDecode(ReadFile(path));
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.texts, (Texts{{"Title", "kept"}}));
}

// ---------------------------------------------------------------------------
// Palette indices past the PLTE chunk.

TEST(PngResaveEdges, APaletteShorterThanItsIndicesIsPaddedWithBlack) {
  // Two entries; the rows use indices 0, 1, 5 and 3.
  const Bytes plte = Chunk("PLTE", {200, 0, 0, 0, 200, 0});
  const Bytes file = PngFile({Ihdr(2, 2, 8, 3), plte, IdatOf({{0, 1}, {5, 3}}), Iend()});

  testsupport::TempDir dir;
  const std::string path = dir.File("out.png");
  WriteFile(path, {'o', 't', 'h', 'e', 'r'});
  TPngImage image;
  image.FExpandToRgb = false;
  TMemoryStream stream;
  Fill(stream, file);
  image.LoadFromStream(stream);
  ASSERT_EQ(image.FPaletteCount, 2);
  ASSERT_NO_THROW(image.SaveToFile(path));

  const Decoded held = PlainDecode(ReadFile(path));
  ASSERT_TRUE(held.ok);
  ASSERT_EQ(held.palette.size(), 6u);
  EXPECT_EQ(held.palette[0].red, 200);
  EXPECT_EQ(held.palette[1].green, 200);
  for (size_t i = 2; i < 6; ++i)
    EXPECT_EQ(held.palette[i].red + held.palette[i].green + held.palette[i].blue, 0) << i;
  EXPECT_EQ(held.Rows(), (std::vector<Bytes>{{0, 1}, {5, 3}}));
  // What a reader shows, pixel for pixel, is what it showed of the original.
  const Decoded before = ViewerDecode(file);
  const Decoded after = ViewerDecode(ReadFile(path));
  ASSERT_FALSE(before.pixels.empty());
  EXPECT_EQ(after.pixels, before.pixels);
}

// ---------------------------------------------------------------------------
// Keys with '='.

TEST(PngResaveEdges, AKeyWithAnEqualsSignComesBackAsItWas) {
  const Bytes file = RgbFile({Text("a=b", "c=d"), Text("Title", "x=y")});
  const Decoded held = PlainDecode(Resaved(file));
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.texts, (Texts{{"a=b", "c=d"}, {"Title", "x=y"}}));
}

// ---------------------------------------------------------------------------
// The background colour.

// The bKGD colour as 8-bit red, green, blue, by the format's rules for each
// colour type; {-1} without bKGD.
std::vector<int> BackgroundOf(const Decoded& held) {
  if (!held.hasBackground) return {-1};
  const Background& b = held.background;
  if (held.colorType == PNG_COLOR_TYPE_PALETTE) {
    const PaletteEntry& c = held.palette.at(b.index);
    return {c.red, c.green, c.blue};
  }
  if ((held.colorType & PNG_COLOR_MASK_COLOR) == 0) {
    // 16-bit samples come down to their high byte, as libpng strips them.
    const int top = (1 << held.bitDepth) - 1;
    const int level = held.bitDepth == 16 ? b.gray >> 8 : b.gray * 255 / top;
    return {level, level, level};
  }
  const int shift = held.bitDepth == 16 ? 8 : 0;
  return {b.red >> shift, b.green >> shift, b.blue >> shift};
}

struct BackgroundCase {
  const char* name;
  std::string file;  // under tests/data/pngsuite, or empty for the palette fixture
  bool expand;
};

class PngResaveBackground : public testing::TestWithParam<BackgroundCase> {};

TEST_P(PngResaveBackground, KeepsTheBackgroundColour) {
  const BackgroundCase& c = GetParam();
  const Bytes file =
      c.file.empty()
          ? PngFile({Ihdr(2, 1, 8, 3), Chunk("PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90}),
                     Chunk("bKGD", {2}), IdatOf({{0, 1}}), Iend()})
          : ReadFile(TestData("pngsuite/" + c.file));
  const Decoded original = PlainDecode(file);
  ASSERT_TRUE(original.hasBackground);
  const Decoded resaved = PlainDecode(Resaved(file, c.expand));
  ASSERT_TRUE(resaved.ok);
  EXPECT_EQ(BackgroundOf(resaved), BackgroundOf(original));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngResaveBackground,
    testing::Values(BackgroundCase{"GreyAlpha8", "bgbn4a08.png", true},
                    BackgroundCase{"GreyAlpha16", "bggn4a16.png", true},
                    BackgroundCase{"GreyAlpha8Unexpanded", "bgbn4a08.png", false},
                    BackgroundCase{"Rgba8", "bgwn6a08.png", true},
                    BackgroundCase{"Rgba16", "bgyn6a16.png", true},
                    BackgroundCase{"PaletteWithTransparency", "tbbn3p08.png", true},
                    BackgroundCase{"Grey4", "tbbn0g04.png", false},
                    BackgroundCase{"PaletteUnexpanded", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Member texts after the read.

struct MemberCase {
  const char* name;
  std::function<void(TPngImage&)> change;
  Texts expected;
};

class PngResaveMembers : public testing::TestWithParam<MemberCase> {};

TEST_P(PngResaveMembers, AMemberTextReplacesTheReadsTextOfItsKeyword) {
  const MemberCase& c = GetParam();
  const Bytes file = RgbFile({Text("Title", "old"), Text("Author", "a"), Text("Comment", "c")});
  const Decoded held = PlainDecode(Resaved(file, true, c.change));
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.texts, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngResaveMembers,
    testing::Values(
        MemberCase{"Unchanged", nullptr, {{"Title", "old"}, {"Author", "a"}, {"Comment", "c"}}},
        MemberCase{"TitleSet",
                   [](TPngImage& i) { i.SetTitle("new"); },
                   {{"Title", "new"}, {"Author", "a"}, {"Comment", "c"}}},
        MemberCase{"AuthorEmptied",
                   [](TPngImage& i) { i.SetAuthor(""); },
                   {{"Title", "old"}, {"Comment", "c"}}},
        MemberCase{"DescriptionAdded",
                   [](TPngImage& i) { i.SetDescription("d"); },
                   {{"Title", "old"}, {"Author", "a"}, {"Comment", "c"}, {"Description", "d"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A read that fails once its rows were reserved.

TEST(PngResaveEdges, AFailedReadLeavesNoRowsToSave) {
  Bytes file = ReadFile(TestData("pngsuite/basn2c08.png"));
  // Cut inside the image data: the header is read, the rows are not.
  const std::vector<ChunkInfo> chunks = ParseChunks(file);
  size_t idatEnd = 8;
  for (const ChunkInfo& chunk : chunks) {
    idatEnd += 12 + chunk.data.size();
    if (chunk.type == "IDAT") break;
  }
  file.resize(idatEnd - 40);
  TPngImage image;
  TMemoryStream stream;
  Fill(stream, file);
  EXPECT_ANY_THROW(image.LoadFromStream(stream));
  EXPECT_EQ(image.FPixelData, nullptr);
  EXPECT_EQ(image.FRowPointers, nullptr);
  TMemoryStream out;
  EXPECT_THROW(image.SaveToStream(out), EInvalidGraphicOperation);
  EXPECT_EQ(out.GetSize(), 0);
}

// ---------------------------------------------------------------------------
// Header members or rows changed by hand after the read.

TEST(PngResaveEdges, AChangedBitDepthIsWrittenAsTheMembersDescribeTheRows) {
  // 8-bit grey, 32 x 32, read without expansion: one byte a pixel. Declared
  // 4-bit, each row's first 16 bytes hold 32 packed pixels.
  TPngImage image;
  image.FExpandToRgb = false;
  image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  ASSERT_EQ(image.FChannels, 1);
  image.FBitDepth = 4;
  TMemoryStream out;
  image.SaveToStream(out);
  const Decoded held = PlainDecode(Contents(out));
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.bitDepth, 4);
  EXPECT_EQ(held.colorType, PNG_COLOR_TYPE_GRAY);
  for (uint32_t y = 0; y < image.FHeight; ++y)
    EXPECT_EQ(held.Row(y), Bytes(image.FRowPointers[y], image.FRowPointers[y] + 16)) << y;
}

TEST(PngResaveEdges, RowsOfTheCallersOwnAreWrittenAsGiven) {
  // Read RGBA rows keep alpha inverted for the renderer; rows a caller puts in
  // their place mean what the header members say, alpha included.
  TPngImage image;
  image.LoadFromFile(TestData("pngsuite/basn6a08.png"));
  ASSERT_EQ(image.FChannels, 4);
  const size_t size = static_cast<size_t>(image.FHeight) * image.FRowBytes;
  auto* mine = new uint8_t[size];
  for (size_t i = 0; i < size; ++i) mine[i] = static_cast<uint8_t>(i * 7);
  // The read's buffer is a new[] block; the caller that replaces it frees it.
  delete[] image.FPixelData;
  image.FPixelData = mine;
  for (uint32_t y = 0; y < image.FHeight; ++y)
    image.FRowPointers[y] = mine + static_cast<size_t>(y) * image.FRowBytes;
  TMemoryStream out;
  image.SaveToStream(out);
  const Decoded held = PlainDecode(Contents(out));
  ASSERT_TRUE(held.ok);
  EXPECT_EQ(held.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
  for (uint32_t y = 0; y < image.FHeight; ++y)
    EXPECT_EQ(held.Row(y), Bytes(mine + y * image.FRowBytes, mine + (y + 1) * image.FRowBytes));
}

}  // namespace
