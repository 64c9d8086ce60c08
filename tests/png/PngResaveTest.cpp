// Saving a picture that was read: Pillow reads the saved PngSuite files, each
// way a program saves a loaded picture gives the picture back, and texts and
// the modification time survive. Images made from bitmaps keep being written
// as before, even after a read. (Each PngSuite file's resave against the
// reference decoder is in PngSuiteTest.cpp.)

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "PngTestSupport.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "png/PngImage.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

Bytes PixelsOf(const TPngImage& image) {
  return Bytes(image.FPixelData,
               image.FPixelData + static_cast<size_t>(image.FHeight) * image.FRowBytes);
}

// Such a pixel takes the image's background colour when drawn, and a saved
// file carries no background chunk.
bool FullyTransparent(const TPngImage& image, uint32_t x, uint32_t y) {
  if (image.FChannels != 2 && image.FChannels != 4) return false;
  const size_t sampleBytes = image.FBitDepth == 16 ? 2 : 1;
  const uint8_t* pixel = image.FRowPointers[y] + x * image.FChannels * sampleBytes;
  // Alpha is stored inverted, least significant byte first.
  return pixel[image.FChannels * sampleBytes - 1] == 255;
}

// Where the two drawings differ, apart from the fully transparent pixels of
// the first image; at most a few places.
std::vector<std::string> DrawingDifferences(TPngImage& read, TPngImage& reread) {
  TBitmap first;
  TBitmap second;
  read.CopyToBitmap(first, 0, 0);
  reread.CopyToBitmap(second, 0, 0);
  if (first.GetWidth() != second.GetWidth() || first.GetHeight() != second.GetHeight())
    return {"sizes differ"};
  std::vector<std::string> differences;
  for (uint32_t y = 0; y < read.FHeight && differences.size() < 5; ++y)
    for (uint32_t x = 0; x < read.FWidth && differences.size() < 5; ++x)
      if (!FullyTransparent(read, x, y) &&
          first.GetPixelColor(static_cast<int>(x), static_cast<int>(y)) !=
              second.GetPixelColor(static_cast<int>(x), static_cast<int>(y)))
        differences.push_back(std::to_string(x) + "," + std::to_string(y));
  return differences;
}

// Reads `saved` as `read` was read and checks that it gives the same rows,
// the same drawing and the same texts.
void ExpectSamePicture(TPngImage& read, const Bytes& saved) {
  TPngImage reread;
  reread.FExpandToRgb = read.FExpandToRgb;
  Load(reread, saved);
  ASSERT_EQ(reread.FWidth, read.FWidth);
  ASSERT_EQ(reread.FHeight, read.FHeight);
  ASSERT_EQ(reread.FChannels, read.FChannels);
  ASSERT_EQ(reread.FRowBytes, read.FRowBytes);
  EXPECT_TRUE(PixelsOf(reread) == PixelsOf(read)) << "rows differ";
  EXPECT_EQ(DrawingDifferences(read, reread), std::vector<std::string>{});
  EXPECT_EQ(Lines(*reread.FTextList), Lines(*read.FTextList));
  EXPECT_EQ(reread.FTitle, read.FTitle);
  EXPECT_EQ(reread.FAuthor, read.FAuthor);
  EXPECT_EQ(reread.FDescription, read.FDescription);
}

// Pillow reads every saved file; its 8-bit view of the pixels is ours, with
// alpha the normal way round, and it finds the same texts.
TEST(PngResave, PillowReadsTheSavedFiles) {
  testsupport::TempDir dir;
  std::string script =
      "from PIL import Image, PngImagePlugin\n"
      "def show(path):\n"
      "    im = Image.open(path)\n"
      "    im.load()\n"
      "    open(path + '.raw', 'wb').write(im.tobytes())\n"
      "    print(path.rsplit('/', 1)[1], im.mode)\n"
      "    for key, value in sorted(im.text.items()):\n"
      "        international = isinstance(value, PngImagePlugin.iTXt)\n"
      "        data = value.encode('utf-8' if international else 'latin-1')\n"
      "        print(' ', key, data.hex())\n";
  std::string expectedOutput;
  std::map<std::string, Bytes> expectedRaw;
  static const char* digits = "0123456789abcdef";
  for (const std::string& name : PngSuiteFiles(false)) {
    TPngImage image;
    image.LoadFromFile(TestData("pngsuite/" + name));
    const std::string path = dir.File(name);
    image.SaveToFile(path);
    script += "show('" + path + "')\n";
    expectedOutput += name + (image.FChannels == 4 ? " RGBA\n" : " RGB\n");
    std::map<std::string, std::string> texts;
    for (const std::string& line : *image.FTextList) {
      const size_t eq = line.find('=');
      texts[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const auto& [key, value] : texts) {
      expectedOutput += "  " + key + " ";
      for (unsigned char ch : value) {
        expectedOutput += digits[ch >> 4];
        expectedOutput += digits[ch & 15];
      }
      expectedOutput += "\n";
    }
    // Pillow keeps the most significant byte of 16-bit samples.
    const size_t sampleBytes = image.FBitDepth == 16 ? 2 : 1;
    Bytes& raw = expectedRaw[path];
    for (size_t i = sampleBytes - 1; i < PixelsOf(image).size(); i += sampleBytes) {
      const bool alpha = image.FChannels == 4 && (i / sampleBytes) % 4 == 3;
      const uint8_t sample = image.FPixelData[i];
      raw.push_back(alpha ? static_cast<uint8_t>(255 - sample) : sample);
    }
  }
  int exitCode = -1;
  const std::string output = RunPython(script, exitCode);
  ASSERT_EQ(exitCode, 0) << output;
  EXPECT_EQ(output, expectedOutput);
  for (const auto& [path, raw] : expectedRaw)
    EXPECT_TRUE(ReadFile(path + ".raw") == raw) << "Pillow sees other pixels in " << path;
}

// The ways a program saves a picture it loaded: the picture object, the
// graphic's stream save and the image's file save.
struct RouteCase {
  const char* name;
  std::function<Bytes(const std::string& original, const std::string& target)> save;
};

const RouteCase kRoutes[] = {
    {"PictureLoadFromFileSaveToFile",
     [](const std::string& original, const std::string& target) {
       TPicture picture;
       picture.LoadFromFile(original);
       picture.SaveToFile(target);
       return ReadFile(target);
     }},
    {"GraphicSaveToStream",
     [](const std::string& original, const std::string&) {
       TPngGraphic graphic;
       graphic.LoadFromFile(original);
       TMemoryStream stream;
       graphic.SaveToStream(stream);
       return Contents(stream);
     }},
    {"ImageSaveToFile", [](const std::string& original, const std::string& target) {
       TPngImage image;
       image.LoadFromFile(original);
       image.SaveToFile(target);
       return ReadFile(target);
     }}};

// Palette at 4 bits, 16-bit RGBA, grey with tRNS, interlaced 1-bit grey,
// texts, time.
const char* const kRouteFiles[] = {"basn3p04.png", "basn6a16.png", "tbbn0g04.png",
                                   "basi0g01.png", "ctzn0g04.png", "cm9n0g04.png"};

class PngResaveRouteTest : public ::testing::TestWithParam<std::tuple<RouteCase, const char*>> {};

TEST_P(PngResaveRouteTest, SavesThePictureThatWasLoaded) {
  const auto& [route, file] = GetParam();
  testsupport::TempDir dir;
  const std::string original = TestData(std::string("pngsuite/") + file);
  const Bytes saved = route.save(original, dir.File("saved.png"));
  TPngImage read;
  read.LoadFromFile(original);
  ExpectSamePicture(read, saved);
}

INSTANTIATE_TEST_SUITE_P(Routes, PngResaveRouteTest,
                         ::testing::Combine(::testing::ValuesIn(kRoutes),
                                            ::testing::ValuesIn(kRouteFiles)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  CaseName(std::get<1>(info.param));
                         });

void SetFourTexts(TPngImage& image) {
  image.SetAuthor("a");
  image.SetDescription("d");
  image.SetSoftware("s");
  image.SetTitle("t");
}

// A bitmap assigned to an image that has read a file is written as by a new
// image: its header, the four texts and the clock's time, none of the read's.
TEST(PngResave, BitmapAssignedAfterAReadIsWrittenAsByANewImage) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(7, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 21; ++x) bitmap.ScanLine(y)[x] = static_cast<uint8_t>(x * 11 + y * 3);
  TPngImage fresh;
  fresh.AssignFromBitmap(bitmap);
  SetFourTexts(fresh);
  TPngImage reused;
  reused.LoadFromFile(TestData("pngsuite/cm0n0g04.png"));  // texts none, time 2000
  reused.FTextList->Add("Comment=from the read");
  reused.AssignFromBitmap(bitmap);
  SetFourTexts(reused);

  const Bytes written = Write(reused);
  EXPECT_EQ(WithoutTime(written), WithoutTime(Write(fresh)));
  const std::vector<ChunkInfo> chunks = ParseChunks(written);
  const ChunkInfo* time = pngref::Find(chunks, "tIME");
  ASSERT_NE(time, nullptr);
  EXPECT_NE(time->data[0] << 8 | time->data[1], 2000);
}

// Texts a caller sets after the read are written beside the read's own.
TEST(PngResave, TextsSetAfterTheReadAreWritten) {
  TPngImage read;
  read.LoadFromFile(TestData("pngsuite/ct1n0g04.png"));
  const std::vector<std::string> readTexts = Lines(*read.FTextList);
  read.SetTitle("New title");
  read.SetSoftware("ours");
  TPngImage reread;
  Load(reread, Write(read));
  EXPECT_EQ(reread.FTitle, "New title");
  // A member text set after the read takes the place of the read's text of its keyword.
  std::vector<std::string> expected = {"Title=New title", readTexts[1],    readTexts[2],
                                       readTexts[3],      "Software=ours", readTexts[5]};
  EXPECT_EQ(Lines(*reread.FTextList), expected);
}

// A text set after the read that one transfer cannot carry is compressed, as
// the read's own long texts are, instead of failing halfway through the file.
TEST(PngResave, ALongTextSetAfterTheReadIsCompressed) {
  TPngImage read;
  read.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  const std::string longTitle(9000, 'x');
  read.SetTitle(longTitle);
  const Bytes written = Write(read);
  EXPECT_NE(pngref::Find(ParseChunks(written), "zTXt"), nullptr);
  TPngImage reread;
  Load(reread, written);
  EXPECT_EQ(reread.FTitle, longTitle);
}

}  // namespace
