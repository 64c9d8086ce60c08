// The PNG reader: the PngSuite corpus against Pillow (the reference decoder of
// PngSuiteTest.cpp among it) and the corrupt files, then small files built in
// code for texts, background, alpha, 16-bit order, time, notifications and
// failures.

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "PngReference.h"
#include "PngTestSupport.h"
#include "platform/SysUtils.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// PngSuite files left out of the comparison with Pillow, each with the reason.
// Every other valid file is compared, and one that is neither fails the test.
// None is left out at present.
const std::map<std::string, std::string> kNotComparedWithPillow = {};

// Pillow's reading of each named file (one per line in names.txt), written
// beside it into `out`, and the name printed once it is done.
//
// Files of up to 8 bits, expanded to RGBA (palette, low-depth grey, tRNS,
// alpha): .straight before gamma, .rgba after the gamma correction computed
// from the gAMA chunk by the gamma formula PNG defines for a 2.2 display,
// level = 255 * (sample / 255) ^ (1 / (2.2 * gamma)), with the reader's default
// gamma of 0.45455 when the file has none.
//
// 16-bit files: Pillow narrows colour to its high byte but keeps grey whole
// (.wide). Its conversion of a 16-bit tRNS key to alpha is of no use (it makes
// every grey pixel transparent, and matches colour by high bytes), so the key
// (.key) and the samples come from Pillow, and PNG's rule, a pixel equal to
// the key is transparent, is applied here (.trns, one byte a pixel). For grey
// that is the outcome itself; for colour only the high bytes can be compared,
// which says where a pixel may equal the key.
const char* const kPillowScript = R"(
import os, sys
sys.path.insert(0, SUPPORT)
import pngfile
from PIL import Image


def save(name, suffix, data):
    with open(os.path.join(OUT, name + suffix), "wb") as f:
        f.write(data)


def wide(name, im):
    key = im.info.pop("transparency", None)
    if im.mode == "I":
        save(name, ".wide", im.tobytes("raw", "I;16B"))
        if key is not None:
            save(name, ".trns", bytes(int(v == key) for v in im.getdata()))
    else:
        save(name, ".wide", im.convert("RGBA").tobytes())
        if key is not None:
            high = tuple(k >> 8 for k in key)
            save(name, ".trns", bytes(int(p == high) for p in im.convert("RGB").getdata()))
    if key is not None:
        keys = key if isinstance(key, tuple) else (key,)
        save(name, ".key", " ".join(str(k) for k in keys).encode())


def narrow(name, im, chunk_list, header):
    gammas = [int.from_bytes(body, "big") / 100000 for kind, body in chunk_list if kind == b"gAMA"]
    g = gammas[0] if gammas else 0.45455
    exact = abs(2.2 * g - 1) < 0.05  # too close to 1 for any correction
    table = bytes(v if exact else int(255 * (v / 255) ** (1 / (2.2 * g)) + 0.5)
                  for v in range(256))
    depth = header["bit_depth"]
    if header["color_type"] == 0 and depth < 8 and "transparency" in im.info:
        # Pillow 9.4 holds a low-depth grey tRNS value against the samples
        # scaled to 8 bits; PNG holds it against the sample itself.
        key = im.info["transparency"] * (255 // ((1 << depth) - 1))
        im = im.convert("L")
        im.info["transparency"] = key
    rgba = im.convert("RGBA").tobytes()
    save(name, ".straight", rgba)
    pixels = bytearray(rgba)
    for i in range(0, len(pixels), 4):
        pixels[i:i + 3] = bytes(table[v] for v in pixels[i:i + 3])
    save(name, ".rgba", bytes(pixels))


for name in open(os.path.join(OUT, "names.txt")).read().split():
    path = os.path.join(SRC, name)
    chunk_list = pngfile.read_chunks(path)
    header = pngfile.ihdr(chunk_list)
    with Image.open(path) as im:
        im.load()
        if header["bit_depth"] == 16:
            wide(name, im)
        else:
            narrow(name, im, chunk_list, header)
    print(name)
)";

std::string PythonString(const std::string& s) {
  return "\"" + s + "\"";
}

// The reader against Pillow, gamma included, and the reference decoder against
// Pillow before gamma, exactly. libpng builds its gamma table in fixed point,
// hence a tolerance of one level on colour; alpha, never corrected, is exact,
// and stored inverted (0 opaque).
void CheckAgainstPillow8(const std::string& name, const Bytes& file, const std::string& out) {
  const std::string expectedPath = out + "/" + name + ".rgba";
  ASSERT_TRUE(std::filesystem::exists(expectedPath)) << "Pillow gave nothing";
  const Bytes expected = ReadFile(expectedPath);
  TPngImage image;
  image.FExpandToRgb = true;
  Load(image, file);
  ASSERT_EQ(image.FBitDepth <= 8, true);
  ASSERT_EQ(expected.size(), size_t{image.FWidth} * image.FHeight * 4);
  const int channels = image.FChannels;
  ASSERT_TRUE(channels == 3 || channels == 4) << channels;
  int colourOff = 0, alphaOff = 0;
  for (uint32_t y = 0; y < image.FHeight; ++y) {
    const uint8_t* row = image.FRowPointers[y];
    for (uint32_t x = 0; x < image.FWidth; ++x) {
      const uint8_t* want = &expected[(size_t{y} * image.FWidth + x) * 4];
      const uint8_t* got = row + size_t{x} * channels;
      for (int i = 0; i < 3; ++i) colourOff += std::abs(got[i] - want[i]) > 1;
      const int alpha = channels == 4 ? 255 - got[3] : 255;
      alphaOff += alpha != want[3];
    }
  }
  EXPECT_EQ(colourOff, 0) << "colour samples more than one level off";
  EXPECT_EQ(alphaOff, 0) << "alpha samples off";
  const Bytes reference = pngref::StraightRgba8(pngref::Decode(file));
  EXPECT_TRUE(reference == ReadFile(out + "/" + name + ".straight"))
      << "the reference decoder disagrees with Pillow";
}

// The straight alpha (0 transparent) the reader gives a pixel of a 16-bit
// file; 65535 without an alpha channel.
int ReaderAlpha16(const TPngImage& image, uint32_t x, uint32_t y) {
  if (image.FChannels != 2 && image.FChannels != 4) return 65535;
  const auto channels = static_cast<size_t>(image.FChannels);
  return 65535 - static_cast<int>(StoredSample(image, y, x * channels + channels - 1));
}

// The reference decoder's grey samples whole and the high bytes of its colour
// and alpha channels; the alpha of the reference decoder and of the reader,
// from an alpha channel or from the tRNS key.
void CheckAgainstPillow16(const std::string& name, const Bytes& file, const std::string& out) {
  const std::string pillowPath = out + "/" + name + ".wide";
  ASSERT_TRUE(std::filesystem::exists(pillowPath)) << "Pillow gave nothing";
  const Bytes pillow = ReadFile(pillowPath);
  const pngref::Picture ref = pngref::Decode(file);
  const bool grey = ref.colorType == 0;
  const bool alphaChannel = (ref.colorType & 4) != 0;
  ASSERT_EQ(pillow.size(), size_t{ref.width} * ref.height * (grey ? 2 : 4));

  TPngImage image;
  image.FExpandToRgb = true;
  Load(image, file);
  ASSERT_EQ(image.FBitDepth, 16);
  ASSERT_EQ(image.FChannels, alphaChannel || ref.hasKey ? 4 : 3);

  const std::string trnsPath = out + "/" + name + ".trns";
  ASSERT_EQ(std::filesystem::exists(trnsPath), ref.hasKey)
      << "Pillow and the reference decoder disagree about the tRNS key";
  Bytes trns;
  if (ref.hasKey) {
    trns = ReadFile(trnsPath);
    ASSERT_EQ(trns.size(), size_t{ref.width} * ref.height);
    std::vector<int> key;
    for (int c = 0; c < ref.channels; ++c) key.push_back(ref.key[c]);
    std::vector<int> pillowKey;
    const Bytes keyBytes = ReadFile(out + "/" + name + ".key");
    std::istringstream keyText(std::string(keyBytes.begin(), keyBytes.end()));
    for (int k; keyText >> k;) pillowKey.push_back(k);
    EXPECT_EQ(key, pillowKey) << "the tRNS key";
  }

  int sampleOff = 0, referenceAlphaOff = 0, readerAlphaOff = 0, keyed = 0;
  for (uint32_t y = 0; y < ref.height; ++y)
    for (uint32_t x = 0; x < ref.width; ++x) {
      const size_t pixel = size_t{y} * ref.width + x;
      const uint8_t* want = &pillow[pixel * (grey ? 2 : 4)];
      const int alpha = pngref::AlphaOf(ref, x, y);
      const int readerAlpha = ReaderAlpha16(image, x, y);
      if (grey) {
        sampleOff += ref.Sample(x, y, 0) != (want[0] << 8 | want[1]);
      } else {
        const bool colour = (ref.colorType & 2) != 0;
        for (int c = 0; c < 3; ++c) sampleOff += ref.Sample(x, y, colour ? c : 0) >> 8 != want[c];
      }
      if (alphaChannel) {
        referenceAlphaOff += alpha >> 8 != want[3];
        readerAlphaOff += readerAlpha >> 8 != want[3];
      }
      if (!ref.hasKey) continue;
      keyed += alpha == 0;
      if (grey) {
        const int expected = trns[pixel] != 0 ? 0 : 65535;
        referenceAlphaOff += alpha != expected;
        readerAlphaOff += readerAlpha != expected;
      } else {
        // A pixel equals the key only where Pillow's high bytes equal the
        // key's; the whole samples are the reference decoder's.
        referenceAlphaOff += alpha == 0 && trns[pixel] == 0;
        readerAlphaOff += readerAlpha != alpha;
      }
    }
  EXPECT_EQ(sampleOff, 0) << "the reference decoder's samples disagree with Pillow";
  EXPECT_EQ(referenceAlphaOff, 0) << "the reference decoder's alpha disagrees with Pillow";
  EXPECT_EQ(readerAlphaOff, 0) << "the reader's alpha is off";
  if (ref.hasKey) {
    EXPECT_GT(keyed, 0) << "no pixel equals the key, so the key went unchecked";
  }
}

// The decisions the reader asks libpng to carry out, checked without libpng,
// for every valid PngSuite file: Pillow's reading, and for 8 bits and less the
// gamma correction too. The reference decoder that PngSuiteTest.cpp checks
// every file against must itself give Pillow's levels, exactly.
TEST(PngSuiteAgainstPillow, ReaderAndReferenceDecoderGivePillowsLevels) {
  const std::string out = TempDir() + "/pillow";
  std::filesystem::create_directories(out);
  std::vector<std::string> compared;
  std::string names;
  for (const std::string& name : PngSuiteFiles(false)) {
    const auto skipped = kNotComparedWithPillow.find(name);
    if (skipped != kNotComparedWithPillow.end()) {
      EXPECT_NE(skipped->second, "") << name << " is left out without a reason";
      continue;
    }
    compared.push_back(name);
    names += name + "\n";
  }
  for (const auto& [name, reason] : kNotComparedWithPillow)
    EXPECT_TRUE(std::filesystem::exists(TestData("pngsuite/" + name)))
        << name << " is left out but not in the suite";
  {
    std::ofstream list(out + "/names.txt");
    list << names;
  }
  const std::string script =
      "SUPPORT = " + PythonString(std::string(NIVELLUM_SOURCE_DIR) + "/tests/support") +
      "\nSRC = " + PythonString(TestData("pngsuite")) + "\nOUT = " + PythonString(out) + "\n" +
      kPillowScript;
  int exitCode = -1;
  const std::string output = RunPython(script, exitCode);
  ASSERT_EQ(exitCode, 0) << output;
  ASSERT_EQ(output, names) << "Pillow did not read every file";
  ASSERT_GT(compared.size(), 0u);

  for (const std::string& name : compared) {
    SCOPED_TRACE(name);
    const Bytes file = ReadFile(TestData("pngsuite/" + name));
    if (file[24] == 16)
      CheckAgainstPillow16(name, file, out);
    else
      CheckAgainstPillow8(name, file, out);
  }
}

// What the reader says about each corrupt PngSuite file. The reader itself
// checks the first four signature bytes; everything else is libpng's verdict,
// in libpng's words, which libpng driven directly must give as well.
struct CorruptCase {
  const char* defect;
  const char* message;
  bool libpngsOwn;
};

const std::map<std::string, CorruptCase> kCorruptFiles = {
    {"xc1n0g08.png", {"colour type 1", "Invalid IHDR data", true}},
    {"xc9n2c08.png", {"colour type 9", "Invalid IHDR data", true}},
    {"xcrn0g04.png",
     {"signature with an added CR", "PNG file corrupted by ASCII conversion", true}},
    {"xcsn0g01.png", {"IDAT checksum wrong", "IDAT: CRC error", true}},
    {"xd0n2c08.png", {"bit depth 0", "Invalid IHDR data", true}},
    {"xd3n2c08.png", {"bit depth 3", "Invalid IHDR data", true}},
    {"xd9n2c08.png", {"bit depth 99", "Invalid IHDR data", true}},
    {"xdtn0g01.png", {"no IDAT chunk", "IEND: out of place", true}},
    {"xhdn0g08.png", {"IHDR checksum wrong", "IHDR: CRC error", true}},
    {"xlfn0g04.png",
     {"signature with an added LF", "PNG file corrupted by ASCII conversion", true}},
    {"xs1n0g01.png", {"signature byte 1 wrong", "Is not a valid PNG !", false}},
    {"xs2n0g01.png", {"signature byte 2 wrong", "Is not a valid PNG !", false}},
    {"xs4n0g01.png", {"signature byte 4 wrong", "Is not a valid PNG !", false}},
    {"xs7n0g01.png", {"signature byte 7 wrong", "PNG file corrupted by ASCII conversion", true}},
};

class CorruptSuiteTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CorruptSuiteTest, IsRefusedWithItsMessage) {
  const auto known = kCorruptFiles.find(GetParam());
  ASSERT_NE(known, kCorruptFiles.end()) << "a corrupt file without its expected message";
  const CorruptCase& c = known->second;
  SCOPED_TRACE(c.defect);
  const Bytes file = ReadFile(TestData("pngsuite/" + GetParam()));
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  try {
    Load(image, file);
    FAIL() << "read without failure";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  const std::vector<std::string> messages = log.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Ended PNG read"), 0);
  const Decoded libpng = PlainDecode(file);
  EXPECT_FALSE(libpng.ok) << "libpng itself takes this file";
  if (c.libpngsOwn) {
    EXPECT_EQ(libpng.error, c.message);
  }
}

// File names contain a dot, which GoogleTest does not accept in a test name, so CaseName supplies
// the name.
INSTANTIATE_TEST_SUITE_P(Files, CorruptSuiteTest, ::testing::ValuesIn(PngSuiteFiles(true)),
                         [](const auto& info) { return CaseName(info.param); });

// ---------------------------------------------------------------------------
// Texts.

Bytes GreyFile(std::initializer_list<Bytes> before, std::initializer_list<Bytes> after = {}) {
  // Builds a 2 x 2 grey picture of 8 bits with the samples 10, 20, 30 and 40. The `before` chunks
  // stand between IHDR and IDAT, the `after` chunks between IDAT and IEND; they are appended as
  // finished bytes, which is why IEND is added last and not passed to PngFile.
  Bytes file = PngFile({Ihdr(2, 2, 8, 0)});
  for (const Bytes& c : before) file.insert(file.end(), c.begin(), c.end());
  const Bytes idat = IdatOf({{10, 20}, {30, 40}});
  file.insert(file.end(), idat.begin(), idat.end());
  for (const Bytes& c : after) file.insert(file.end(), c.begin(), c.end());
  const Bytes iend = Iend();
  file.insert(file.end(), iend.begin(), iend.end());
  return file;
}

// Keywords are matched without regard to case when the properties are filled, but the list keeps
// them as written. "title=a" and "TITLE=c" therefore both stay listed, and the later one decides
// FTitle. An empty text still gets its line, "DESCRIPTION=".
TEST(PngReader, TextsKeepOrderAndCaseAndTheLastTitleWins) {
  TPngImage image;
  // Set before the read to show that the file's Software text goes into the list but does not
  // replace the property.
  image.SetSoftware("ours");
  Load(image, GreyFile({Text("title", "a"), Text("Software", "b"), Text("TITLE", "c"),
                        Text("author", "d"), Text("DESCRIPTION", "")}));
  EXPECT_EQ(Lines(*image.FTextList), (std::vector<std::string>{"title=a", "Software=b", "TITLE=c",
                                                               "author=d", "DESCRIPTION="}));
  EXPECT_EQ(image.FTitle, "c");
  EXPECT_EQ(image.FAuthor, "d");
  EXPECT_EQ(image.FDescription, "");
  EXPECT_EQ(image.FSoftware, "ours");
}

TEST(PngReader, TextAfterTheImageDataIsNotListedButTimeIs) {
  TPngImage image;
  // Here the title after the image data reaches neither the list nor FTitle, while the tIME chunk
  // beside it does set FModifiedTime.
  Load(image, GreyFile({Text("Title", "before")},
                       {Text("Title", "after"), Time(2007, 12, 31, 23, 59, 59)}));
  EXPECT_EQ(Lines(*image.FTextList), std::vector<std::string>{"Title=before"});
  EXPECT_EQ(image.FTitle, "before");
  EXPECT_DOUBLE_EQ(image.FModifiedTime, EncodeDate(2007, 12, 31) + EncodeTime(23, 59, 59, 0));
}

// The list describes the latest file, whereas FTitle and FAuthor change when a file brings such a
// text. The second file has neither, so the values of the first remain; a caller reusing an image
// has to expect that.
TEST(PngReader, SecondReadKeepsTitleButReplacesTheList) {
  TPngImage image;
  Load(image, GreyFile({Text("Title", "first"), Text("Author", "me")}));
  Load(image, GreyFile({Text("Comment", "second")}));
  EXPECT_EQ(image.FTitle, "first");
  EXPECT_EQ(image.FAuthor, "me");
  EXPECT_EQ(Lines(*image.FTextList), std::vector<std::string>{"Comment=second"});
}

// ---------------------------------------------------------------------------
// Background.

struct BackgroundCase {
  // Serves both as the suffix of the test's name and as the text PrintTo shows.
  const char* name;
  Bytes file;
  TColor expected;
};

// GoogleTest finds this overload by argument type and uses it to show the parameter; without it a
// failure would print the raw bytes of the struct.
void PrintTo(const BackgroundCase& c, std::ostream* os) {
  *os << c.name;
}

class BackgroundTest : public ::testing::TestWithParam<BackgroundCase> {};

// The presence of a bKGD chunk also turns FTransparent on, whatever the colour is.
TEST_P(BackgroundTest, ColourFollowsTheDepth) {
  TPngImage image;
  Load(image, GetParam().file);
  EXPECT_EQ(image.FBackgroundColor, GetParam().expected);
  EXPECT_TRUE(image.FTransparent);
}

Bytes GreyBackgroundFile(int depth, uint16_t level) {
  // Two pixels rounded up to whole bytes: 1 bit gives (2 + 7) / 8 = 1, 8 bits give (16 + 7) / 8 =
  // 2 and 16 bits give (32 + 7) / 8 = 4.
  const Bytes row(static_cast<size_t>((2 * depth + 7) / 8), 0);
  return PngFile({Ihdr(2, 1, depth, 0), Chunk("bKGD", Be16(level)), IdatOf({row}), Iend()});
}

// Low depths are scaled to 0..255: level 2 of 2 bits is 2 * 85 = 170 and level 5 of 4 bits is 5 *
// 17 = 85. Sixteen-bit levels are cut, not rounded, which 0x00FF giving 0x00 shows. For a palette
// the chunk holds an index, and index 1 is the second PLTE entry, 200, 100, 50.
INSTANTIATE_TEST_SUITE_P(
    Depths, BackgroundTest,
    ::testing::Values(
        BackgroundCase{"OneBitGreyOneIsWhite", GreyBackgroundFile(1, 1), 0xFFFFFF},
        BackgroundCase{"TwoBitGreyTwoIs170", GreyBackgroundFile(2, 2), RGB(170, 170, 170)},
        BackgroundCase{"FourBitGreyFiveIs85", GreyBackgroundFile(4, 5), RGB(85, 85, 85)},
        BackgroundCase{"EightBitGreyIsTheLevel", GreyBackgroundFile(8, 7), RGB(7, 7, 7)},
        BackgroundCase{"SixteenBitGreyTakesTheHighByte", GreyBackgroundFile(16, 0x8001),
                       RGB(0x80, 0x80, 0x80)},
        BackgroundCase{"SixteenBitRgbTakesHighBytes",
                       PngFile({Ihdr(1, 1, 16, 2),
                                Chunk("bKGD", Cat({Be16(0x1234), Be16(0xABCD), Be16(0x00FF)})),
                                IdatOf({Bytes(6, 0)}), Iend()}),
                       RGB(0x12, 0xAB, 0x00)},
        BackgroundCase{"PaletteIndexNamesTheColour",
                       PngFile({Ihdr(1, 1, 8, 3), Chunk("PLTE", {1, 2, 3, 200, 100, 50}),
                                Chunk("bKGD", {1}), IdatOf({{0}}), Iend()}),
                       RGB(200, 100, 50)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngReader, NoBackgroundChunkGivesZeroAndNotTransparent) {
  TPngImage image;
  // Both fields start with values a read without bKGD must clear, so leftovers of an earlier
  // picture would be noticed.
  image.FBackgroundColor = 0x123456;
  image.FTransparent = true;
  Load(image, GreyFile({}));
  EXPECT_EQ(image.FBackgroundColor, 0u);
  EXPECT_FALSE(image.FTransparent);
}

// ---------------------------------------------------------------------------
// Layout details.

TEST(PngReader, AlphaIsStoredInverted) {
  // The colour bytes pass unchanged, while alpha 255 is stored as 0 and alpha 0 as 255. Without a
  // gAMA chunk the default gamma leaves the levels alone, so the bytes can be compared exactly.
  TPngImage image;
  Load(image, PngFile({Ihdr(2, 1, 8, 6), IdatOf({{1, 2, 3, 255, 4, 5, 6, 0}}), Iend()}));
  ASSERT_EQ(image.FChannels, 4);
  EXPECT_EQ(Bytes(image.FPixelData, image.FPixelData + 8), (Bytes{1, 2, 3, 0, 4, 5, 6, 255}));
}

// PNG stores the high byte first, and the reader swaps each pair: 0x12 0x34 in the file becomes
// 0x34 0x12 in memory. A row takes 2 pixels * 3 channels * 2 bytes = 12 bytes.
TEST(PngReader, SixteenBitSamplesComeLeastSignificantByteFirst) {
  TPngImage image;
  Load(image,
       PngFile({Ihdr(2, 1, 16, 2),
                IdatOf({{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0, 1, 0, 2, 0xFF, 0xFE}}), Iend()}));
  EXPECT_EQ(image.FChannels, 3);
  EXPECT_EQ(image.FRowBytes, 12);
  EXPECT_EQ(Bytes(image.FPixelData, image.FPixelData + 12),
            (Bytes{0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 1, 0, 2, 0, 0xFE, 0xFF}));
}

// The test leaves FExpandToRgb at its default and still gets three channels, so expansion is what
// a caller gets unasked. The four samples become twelve bytes, each repeated three times.
TEST(PngReader, GreyExpandsToEqualRgb) {
  TPngImage image;
  Load(image, GreyFile({}));
  ASSERT_EQ(image.FChannels, 3);
  EXPECT_EQ(Bytes(image.FPixelData, image.FPixelData + 12),
            (Bytes{10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}));
}

// FPasses keeps the 7 of the interlaced file although the second file has no interlacing.
// FInterlaceMethod is the field that tells how the latest file was stored.
TEST(PngReader, PassesStayAfterANonInterlacedRead) {
  TPngImage image;
  image.LoadFromFile(TestData("pngsuite/basi0g08.png"));
  EXPECT_EQ(image.FPasses, 7);
  image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  EXPECT_EQ(image.FInterlaceMethod, 0);
  EXPECT_EQ(image.FPasses, 7);
}

// ---------------------------------------------------------------------------
// Gamma: from the gAMA chunk alone. An sRGB chunk brings none of its own.

Bytes Gama(uint32_t gamma) {
  // The chunk holds the gamma times 100000, so Gama(100000) means 1.0.
  return Chunk("gAMA", Be32(gamma));
}

Bytes Srgb() {
  return Chunk("sRGB", {0});  // perceptual
}

// Grey levels where a gamma of 1.0 shows clearly.
Bytes GreyLevelsFile(std::initializer_list<Bytes> before) {
  // One row of four pixels; the given chunks go between IHDR and IDAT because gAMA and sRGB have
  // to precede the image data.
  Bytes file = PngFile({Ihdr(4, 1, 8, 0)});
  for (const Bytes& c : before) file = Cat({file, c});
  return Cat({file, IdatOf({{0, 64, 128, 255}}), Iend()});
}

// The levels 0, 64, 128 and 255 decoded for a 2.2 display,
// 255 * (v / 255) ^ (1 / (2.2 * gamma)):
// - gamma 1.0: 64 -> 255 * 0.25098 ^ 0.45455 = 136.04, 128 -> 255 * 0.50196 ^
//   0.45455 = 186.41, 0 and 255 stay;
// - without gAMA the reader's default 0.45455, and 2.2 * 0.45455 = 1.00001:
//   every level stays.
const Bytes kLevelsAtGammaOne = {0, 136, 186, 255};
const Bytes kLevelsUnchanged = {0, 64, 128, 255};

struct GammaCase {
  const char* name;
  Bytes file;
  // The value expected in FFileGamma. Without a gAMA chunk that is 0.0 and not the 0.45455 used
  // for decoding, so zero means that the file named no gamma.
  double fileGamma;
  Bytes levels;
};

void PrintTo(const GammaCase& c, std::ostream* os) {
  *os << c.name;
}

class GammaTest : public ::testing::TestWithParam<GammaCase> {};

// sRGB beside gAMA changes nothing: the gamma comes from gAMA alone, in
// whichever order the chunks stand.
TEST_P(GammaTest, ComesFromGamaAloneAndDecodesWithIt) {
  const GammaCase& c = GetParam();
  TPngImage image;
  // Unexpanded grey keeps one byte per pixel, so FPixelData[i] lines up with levels[i] and a row
  // is 4 bytes long.
  image.FExpandToRgb = false;
  Load(image, c.file);
  // An exact comparison of doubles works here because 0.0 and 1.0 have exact representations.
  EXPECT_EQ(image.FFileGamma, c.fileGamma);
  ASSERT_EQ(image.FRowBytes, 4);
  // libpng's tables are in fixed point: one level either way.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(image.FPixelData[i], c.levels[i], 1) << "level " << i;
}

// The two files holding both chunks differ in their order alone and expect the same result. The
// file with sRGB alone shows that this chunk does not fill FFileGamma either.
INSTANTIATE_TEST_SUITE_P(
    Files, GammaTest,
    ::testing::Values(
        GammaCase{"png_srgb_without_gama", GreyLevelsFile({Srgb()}), 0.0, kLevelsUnchanged},
        GammaCase{"png_gama_1_before_srgb", GreyLevelsFile({Gama(100000), Srgb()}), 1.0,
                  kLevelsAtGammaOne},
        GammaCase{"png_gama_1_after_srgb", GreyLevelsFile({Srgb(), Gama(100000)}), 1.0,
                  kLevelsAtGammaOne},
        GammaCase{"png_gama_1_alone", GreyLevelsFile({Gama(100000)}), 1.0, kLevelsAtGammaOne}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Time.

struct TimeCase {
  const char* name;
  Bytes time;
  // False means that the read must keep the time set beforehand. The date fields after it are then
  // left out of the initialiser, are zero, and are not looked at.
  bool changes;
  uint16_t year, month, day, hour, minute, second;
};

void PrintTo(const TimeCase& c, std::ostream* os) {
  *os << c.name;
}

class TimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(TimeTest, TimeIsTakenAsStoredOrLeftAlone) {
  const TimeCase& c = GetParam();
  TPngImage image;
  // A value that none of the cases stores, so it shows whether the read wrote to the field.
  image.FModifiedTime = 1234.5;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  Load(image, GreyFile({c.time}));
  // An unusable time must not fail the read: the closing notification is expected in each case,
  // before the time itself is examined.
  EXPECT_EQ(log.Messages().back(), "Ended PNG read");
  if (!c.changes) {
    EXPECT_EQ(image.FModifiedTime, 1234.5);
    return;
  }
  uint16_t y, mo, d, h, mi, s, ms;
  // The stored number is taken apart again, so a mismatch shows as date and time fields.
  // Milliseconds must be 0 because tIME holds whole seconds.
  DecodeDate(image.FModifiedTime, y, mo, d);
  DecodeTime(image.FModifiedTime, h, mi, s, ms);
  EXPECT_EQ(std::vector<uint16_t>({y, mo, d, h, mi, s, ms}),
            std::vector<uint16_t>({c.year, c.month, c.day, c.hour, c.minute, c.second, 0}));
}

// PNG allows second 60 for a leap second, and the reader takes it as 59. Hour 24 and 31 February
// both leave the old time in place. The date in 1800 checks that the time of day survives in a
// date before the epoch.
INSTANTIATE_TEST_SUITE_P(
    Values, TimeTest,
    ::testing::Values(TimeCase{"LastSecondOf2007", Time(2007, 12, 31, 23, 59, 59), true, 2007, 12,
                               31, 23, 59, 59},
                      TimeCase{"LeapSecondIsTakenAs59", Time(2008, 12, 31, 23, 59, 60), true, 2008,
                               12, 31, 23, 59, 59},
                      TimeCase{"ThirtyFirstFebruaryLeavesTheOldTime", Time(2008, 2, 31, 1, 2, 3),
                               false},
                      TimeCase{"YearZeroLeavesTheOldTime", Time(0, 1, 1, 0, 0, 0), false},
                      TimeCase{"InvalidHourIsIgnoredByLibpng", Time(2008, 1, 1, 24, 0, 0), false},
                      TimeCase{"BeforeTheEpochOfTheDateType", Time(1800, 6, 15, 10, 30, 0), true,
                               1800, 6, 15, 10, 30, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngReader, SuiteTimes) {
  struct {
    const char* file;
    TDateTime expected;
  } cases[] = {{"cm7n0g04.png", EncodeDate(1970, 1, 1)},
               {"cm9n0g04.png", EncodeDate(1999, 12, 31) + EncodeTime(23, 59, 59, 0)},
               {"cm0n0g04.png", EncodeDate(2000, 1, 1) + EncodeTime(12, 34, 56, 0)}};
  for (const auto& c : cases) {
    TPngImage image;
    image.LoadFromFile(TestData(std::string("pngsuite/") + c.file));
    // The expected values are sums of a day number and a fraction of a day, hence a comparison
    // that forgives the last bits.
    EXPECT_DOUBLE_EQ(image.FModifiedTime, c.expected) << c.file;
  }
}

// ---------------------------------------------------------------------------
// Notifications and callbacks.

TEST(PngReader, NotificationsStartRunAndEnd) {
  FakeClock clock(1000, 1000);
  // LastProgressTick lives outside the image, so an earlier test's value would carry over and
  // could hold back notifications here.
  LastProgressTick = 0;
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  // One start, 32 rows and one end make 34. The size is asserted because front() and back() below
  // need a filled list.
  ASSERT_EQ(log.entries.size(), 34u);  // 32 rows, every one through the gate
  EXPECT_EQ(log.entries.front().msg, "Start PNG read");
  EXPECT_EQ(log.entries.front().stage, psStarting);
  EXPECT_EQ(log.entries.front().percent, 0);
  EXPECT_EQ(log.entries.back().msg, "Ended PNG read");
  EXPECT_EQ(log.entries.back().stage, psEnding);
  EXPECT_EQ(log.entries.back().percent, 100);
  // Runs from the second entry to the last but one, leaving out the start and end checked above.
  for (size_t i = 1; i + 1 < log.entries.size(); ++i) {
    EXPECT_EQ(log.entries[i].msg, "Running");
    EXPECT_EQ(log.entries[i].stage, psRunning);
  }
  for (const Notification& n : log.entries) {
    EXPECT_EQ(n.sender, &image);
    EXPECT_FALSE(n.redraw);
    EXPECT_EQ(n.rect, TRect{});
  }
}

// Checks the percentage of an interlaced read, which restarts with each pass. A handler must
// therefore not assume that the number keeps growing.
TEST(PngReader, InterlacedPercentageClimbsOncePerPass) {
  FakeClock clock(1000, 1000);
  LastProgressTick = 0;
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  image.LoadFromFile(TestData("pngsuite/basi0g08.png"));
  // libpng numbers the rows of each pass from 0 again; it reports the last row
  // of a pass as row 0, after it has moved on. So each pass ends in one drop.
  int drops = 0;
  // Below any percentage, so the first running notification cannot count as a drop.
  int previous = -1;
  for (const Notification& n : log.entries) {
    // The start at 0 and the end at 100 lie outside the passes and would disturb the count.
    if (n.stage != psRunning) continue;
    if (n.percent < previous) ++drops;
    previous = n.percent;
  }
  EXPECT_EQ(drops, 7);
}

// Kept outside the tests because the callback is a plain function that receives no pointer to
// caller data. Each test using it sets it back to 0 first.
int rowCallbackCalls = 0;
void CountRows(png_struct_def*, uint32_t, int) {
  ++rowCallbackCalls;
}
// Throws a type of the tests' own, which makes the caller's failure distinguishable from one
// raised by the reader.
void ThrowingRowCallback(png_struct_def*, uint32_t, int) {
  throw HandlerFailure("row refused");
}

// The file has 32 rows and no interlacing, so one call per row makes 32.
TEST(PngReader, CallersRowCallbackSeesEveryRow) {
  rowCallbackCalls = 0;
  TPngImage image;
  image.FReadRowCallback = CountRows;
  image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  EXPECT_EQ(rowCallbackCalls, 32);
}

// With both set, FOnProgress wins and the row callback is not called at all, so a caller cannot
// combine the two.
TEST(PngReader, ProgressHandlerTakesThePlaceOfTheRowCallback) {
  rowCallbackCalls = 0;
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  image.FReadRowCallback = CountRows;
  image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
  EXPECT_EQ(rowCallbackCalls, 0);
}

// The exception starts inside a callback that libpng invokes, and has to reach the caller with its
// type and text intact. Both libpng structures must be gone by then.
TEST(PngReader, RowCallbackFailureComesOutUnchanged) {
  TPngImage image;
  image.FReadRowCallback = ThrowingRowCallback;
  try {
    image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
    FAIL() << "no exception";
  } catch (const HandlerFailure& e) {
    EXPECT_STREQ(e.what(), "row refused");
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
}

class ReadHandlerFailureTest : public ::testing::TestWithParam<TProgressStage> {};

// A handler may throw at the start, during the rows or at the end. In each of these stages the
// same exception must come out and the libpng pointers must be null, so the cleanup cannot depend
// on how far the read got.
TEST_P(ReadHandlerFailureTest, FailureComesOutUnchangedAndReleasesLibpng) {
  FakeClock clock(1000, 1000);
  // The running case needs at least one row notification to get through, or the handler would have
  // nothing to throw from.
  LastProgressTick = 0;
  TPngImage image;
  const TProgressStage failAt = GetParam();
  image.FOnProgress = [failAt](TObject*, TProgressStage stage, uint8_t, bool, const TRect&,
                               const std::string&) {
    if (stage == failAt) throw HandlerFailure("stop");
  };
  try {
    image.LoadFromFile(TestData("pngsuite/basi2c08.png"));
    FAIL() << "no exception";
  } catch (const HandlerFailure& e) {
    EXPECT_STREQ(e.what(), "stop");
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stages, ReadHandlerFailureTest,
                         ::testing::Values(psStarting, psRunning, psEnding), [](const auto& info) {
                           return std::string(info.param == psStarting  ? "Starting"
                                              : info.param == psRunning ? "Running"
                                                                        : "Ending");
                         });

// ---------------------------------------------------------------------------
// Failures.

TEST(PngReader, NotAPngRaisesNoProgressAndChangesNothing) {
  TPngImage image;
  MakeImage(image, 3, 3, 8, 0, 1);
  // Remembered so that the check below proves the old buffer itself is still in place, not just
  // one of the same size.
  uint8_t* const pixels = image.FPixelData;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  try {
    Load(image, Str("GIF89a, not a PNG at all"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Is not a valid PNG !");
  }
  // The signature is examined before the first notification, so not even "Start PNG read" appears.
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(image.FWidth, 3u);
  EXPECT_EQ(image.FPixelData, pixels);
  EXPECT_EQ(image.FPngPtr, nullptr);
}

TEST(PngReader, StreamShorterThanFourBytes) {
  TPngImage image;
  // The data ends inside the signature, so reading it fails with EReadError before it can be
  // judged as PNG or not.
  EXPECT_THROW(Load(image, Bytes{0x89, 'P', 'N'}), EReadError);
  EXPECT_EQ(image.FWidth, 0u);
}

TEST(PngReader, LibpngErrorBecomesAnExceptionWithItsMessage) {
  Bytes file = GreyFile({});
  file[file.size() - 13] ^= 0xFF;  // last byte of the IDAT CRC
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  try {
    Load(image, file);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // libpng's chunk error: the chunk's name before its text.
    EXPECT_STREQ(e.what(), "IDAT: CRC error");
    EXPECT_EQ(PlainDecode(file).error, e.what());
  }
  const std::vector<std::string> messages = log.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "Start PNG read");
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Ended PNG read"), 0);
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
}

TEST(PngReader, BufferThatCannotBeHeldIsRefused) {
  // At libpng's own size limits, but 8 MB rows times a million rows.
  const Bytes file = PngFile({Ihdr(1000000, 1000000, 16, 6), IdatOf({{0}}), Iend()});
  TPngImage image;
  // A row takes 1000000 * 4 channels * 2 bytes = 8000000 bytes, and a million of them 8 * 10^12.
  // The refusal must leave neither a pixel buffer nor a libpng structure behind.
  EXPECT_THROW(Load(image, file), EInvalidGraphic);
  EXPECT_EQ(image.FPixelData, nullptr);
  EXPECT_EQ(image.FPngPtr, nullptr);
}

TEST(PngReader, LoadFromFileOfAMissingFile) {
  TPngImage image;
  // Opening fails before the image is touched, so its width stays 0.
  EXPECT_THROW(image.LoadFromFile(TempDir() + "/no-such.png"), EFOpenError);
  EXPECT_EQ(image.FWidth, 0u);
}

TEST(PngReader, WriteThenReadGivesTheSameImage) {
  TPngImage written;
  MakeImage(written, 300, 200, 8, 2, 3);
  // Interlaced writing makes the round trip cover the passes in both directions.
  written.FInterlaceMethod = 1;
  written.SetAuthor("a");
  TMemoryStream stream;
  written.SaveToStream(stream);
  // Saving leaves the position behind the written data; reading has to start from the beginning.
  stream.SetPosition(0);
  TPngImage read;
  read.LoadFromStream(stream);
  // The reader must consume the PNG up to its last byte, so that a caller could go on with
  // whatever follows in a stream.
  EXPECT_EQ(stream.GetPosition(), stream.GetSize());
  ASSERT_EQ(read.FRowBytes, written.FRowBytes);
  // Compares 300 * 200 * 3 = 180000 bytes; the assertion on FRowBytes above makes sure that both
  // buffers have the same row layout.
  EXPECT_TRUE(std::equal(written.FPixelData, written.FPixelData + 300 * 200 * 3, read.FPixelData));
  EXPECT_EQ(read.FAuthor, "a");
}

}  // namespace
