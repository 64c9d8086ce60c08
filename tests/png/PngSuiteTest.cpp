// Every well-formed PngSuite file, read, rendered into a bitmap and saved
// again, each step checked against the reference decoder (PngReference.h),
// which knows the PNG format but not libpng. One case per file, and a second
// one in the file's own layout for grey, palette and grey-alpha files, where
// turning expansion to RGB off changes the outcome.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "PngReference.h"
#include "PngTestSupport.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// The background colour as the reader promises it, from the file's bKGD.
TColor ExpectedBackground(const pngref::Picture& p) {
  if (p.background.empty()) return 0;
  const pngref::Bytes& b = p.background;
  auto sample = [&](size_t i) { return static_cast<unsigned>(b[2 * i] << 8 | b[2 * i + 1]); };
  // 16-bit files give the high byte, all others the low byte.
  auto level = [&](unsigned v) { return static_cast<uint8_t>(p.bitDepth == 16 ? v >> 8 : v); };
  switch (p.colorType) {
    case 3: {
      const uint8_t* e = &p.palette[size_t{b[0]} * 3];
      return RGB(e[0], e[1], e[2]);
    }
    case 0:
    case 4: {
      // Grey of 1, 2 and 4 bits is scaled to 8 as its samples are.
      const auto g = static_cast<uint8_t>(p.bitDepth < 8 ? sample(0) * (255 / p.MaxSample())
                                                         : level(sample(0)));
      return RGB(g, g, g);
    }
    default:
      return RGB(level(sample(0)), level(sample(1)), level(sample(2)));
  }
}

int TextsBeforeImageData(const pngref::Picture& p) {
  int texts = 0;
  for (const pngref::Chunk& c : p.chunks) {
    if (c.type == "IDAT") break;
    texts += c.type == "tEXt" || c.type == "zTXt" || c.type == "iTXt";
  }
  return texts;
}

// Every stored sample of the image within its tolerance of the layout's.
void ExpectSamples(const TPngImage& image, const pngref::ReadLayout& want) {
  EXPECT_EQ(ReadMismatches(image, want), "");
}

void CheckRead(const TPngImage& image, const pngref::Picture& ref, const pngref::ReadLayout& want,
               bool expand) {
  EXPECT_EQ(image.FWidth, ref.width);
  EXPECT_EQ(image.FHeight, ref.height);
  EXPECT_EQ(image.FBitDepth, ref.bitDepth);
  EXPECT_EQ(image.FColorType, ref.colorType);
  EXPECT_EQ(image.FInterlaceMethod, ref.interlace);
  if (ref.interlace == 1) {
    EXPECT_EQ(image.FPasses, 7);
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  EXPECT_EQ(image.FScreenGamma, 2.2);
  EXPECT_NEAR(image.FFileGamma, ref.gama / 100000.0, 1e-9);
  EXPECT_EQ(image.FTransparent, !ref.background.empty());
  EXPECT_EQ(image.FBackgroundColor, ExpectedBackground(ref));
  EXPECT_EQ(image.FTextList->Count(), TextsBeforeImageData(ref));
  if (!expand && ref.colorType == 3) {
    ASSERT_EQ(image.FPaletteCount, static_cast<int32_t>(ref.palette.size() / 3));
    EXPECT_EQ(pngref::Bytes(&image.FPalette[0][0], &image.FPalette[0][0] + ref.palette.size()),
              ref.palette);
  } else {
    EXPECT_EQ(image.FPaletteCount, 0);
  }

  ASSERT_EQ(image.FChannels, want.channels);
  ASSERT_EQ(image.FRowBytes, want.rowBytes);
  ASSERT_NE(image.FPixelData, nullptr);
  for (uint32_t y = 0; y < image.FHeight; ++y)
    ASSERT_EQ(image.FRowPointers[y], image.FPixelData + y * static_cast<size_t>(image.FRowBytes));
  ExpectSamples(image, want);
}

// Checks the bitmap the image draws into when fresh against the format's
// compositing over that bitmap's white, in floating point:
// out = a × sample + (1 − a) × 255, a the straight alpha. Fully transparent
// pixels take the background colour instead, exactly (with `transparentToo`
// false they are left out); opaque ones are the sample, within the sample's
// own tolerance from the read. A blend is cut to a whole level, so it may lie
// one level below, and carries a × the sample's tolerance. 16-bit samples
// count by their most significant byte: the alpha that decides exactly, the
// colour within one level of sample / 257.
void CheckRender(TPngImage& image, const pngref::Picture& ref, const pngref::ReadLayout& want,
                 bool transparentToo) {
  TBitmap bitmap;
  image.CopyToBitmap(bitmap, 0, 0);
  ASSERT_EQ(bitmap.GetWidth(), static_cast<int>(ref.width));
  ASSERT_EQ(bitmap.GetHeight(), static_cast<int>(ref.height));
  ASSERT_EQ(bitmap.GetPixelFormat(),
            want.channels == 1 ? TPixelFormat::pf8bit : TPixelFormat::pf24bit);
  const bool wide = ref.bitDepth == 16;
  // A sample at 8 bits, with its tolerance.
  auto at8 = [&](const pngref::Expected& e) {
    return wide ? pngref::Expected{e.value / 257.0, e.tolerance / 257.0 + 1.0} : e;
  };
  const TColor background = ExpectedBackground(ref);
  const double backgroundBgr[3] = {double(GetBValue(background)), double(GetGValue(background)),
                                   double(GetRValue(background))};

  SampleMismatches off;
  for (uint32_t y = 0; y < ref.height; ++y) {
    const uint8_t* row = bitmap.ScanLine(static_cast<int>(y));
    for (uint32_t x = 0; x < ref.width; ++x) {
      const pngref::Expected* s =
          &want.samples[(size_t{y} * ref.width + x) * static_cast<size_t>(want.channels)];
      if (want.channels == 1) {
        const pngref::Expected e = at8(s[0]);
        off.Check(row[x], e.value, e.tolerance, x, y, 0);
        const TColor colour = bitmap.GetPixelColor(static_cast<int>(x), static_cast<int>(y));
        if (ref.colorType == 3) {
          const uint8_t* entry = &ref.palette[size_t{row[x]} * 3];
          EXPECT_EQ(colour, RGB(entry[0], entry[1], entry[2])) << x << "," << y;
        } else {
          EXPECT_EQ(colour, RGB(row[x], row[x], row[x])) << x << "," << y;
        }
        continue;
      }
      const bool hasAlpha = want.channels == 2 || want.channels == 4;
      // Red, green and blue samples; grey and alpha repeats the grey.
      const pngref::Expected rgb[3] = {at8(s[0]), at8(want.channels == 2 ? s[0] : s[1]),
                                       at8(want.channels == 2 ? s[0] : s[2])};
      const double stored = hasAlpha ? s[want.channels - 1].value : 0;  // inverted, exact
      const int inverted = static_cast<int>(wide ? std::floor(stored / 256) : stored);
      for (int b = 0; b < 3; ++b) {
        const pngref::Expected& c = rgb[2 - b];  // the bitmap holds blue, green, red
        if (inverted == 255) {
          if (transparentToo) off.Check(row[3 * x + b], backgroundBgr[b], 0, x, y, b);
        } else if (inverted == 0) {
          off.Check(row[3 * x + b], c.value, c.tolerance, x, y, b);
        } else {
          const double a = (255 - inverted) / 255.0;
          off.Check(row[3 * x + b], a * c.value + (1 - a) * 255, 1 + a * c.tolerance, x, y, b);
        }
      }
    }
  }
  EXPECT_EQ(off.Count(), 0) << off.Report();
}

// The saved file holds the picture that was read, and the reader gives it back.
void CheckResave(TPngImage& read, const pngref::Picture& ref, const pngref::ReadLayout& want,
                 bool expand) {
  const pngref::Bytes saved = Write(read);
  pngref::Picture back;
  try {
    back = pngref::Decode(saved);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  for (const pngref::Chunk& chunk : back.chunks) EXPECT_TRUE(chunk.crcOk) << chunk.type;
  ASSERT_EQ(back.width, ref.width);
  ASSERT_EQ(back.height, ref.height);

  // The same samples as the read gave; a gAMA in the saved file would count.
  const pngref::ReadLayout again = pngref::ExpectRead(back, expand);
  ASSERT_EQ(again.channels, want.channels);
  ASSERT_EQ(again.rowBytes, want.rowBytes);
  ExpectSamples(read, again);

  // Alpha goes into the file as a channel, the normal way round, as the
  // original held it.
  if (want.channels == 2 || want.channels == 4) {
    EXPECT_NE(back.colorType & 4, 0) << "saved as colour type " << back.colorType;
    int alphaOff = 0;
    for (uint32_t y = 0; y < ref.height; ++y)
      for (uint32_t x = 0; x < ref.width; ++x)
        alphaOff += pngref::AlphaOf(back, x, y) != pngref::AlphaOf(ref, x, y);
    EXPECT_EQ(alphaOff, 0) << "alpha differs";
  }
  // Palette indices stay indices at the file's depth.
  if (!expand && want.channels == 1 && ref.colorType == 3) {
    EXPECT_EQ(back.colorType, 3);
    EXPECT_EQ(back.bitDepth, ref.bitDepth);
  }
  const pngref::Chunk* originalTime = pngref::Find(ref.chunks, "tIME");
  const pngref::Chunk* savedTime = pngref::Find(back.chunks, "tIME");
  ASSERT_NE(savedTime, nullptr);
  if (originalTime != nullptr) {
    EXPECT_EQ(savedTime->data, originalTime->data);
  }

  // Read again as it was read: the same rows, drawing and texts.
  TPngImage reread;
  reread.FExpandToRgb = expand;
  Load(reread, saved);
  ASSERT_EQ(reread.FWidth, read.FWidth);
  ASSERT_EQ(reread.FHeight, read.FHeight);
  ASSERT_EQ(reread.FChannels, read.FChannels);
  ASSERT_EQ(reread.FRowBytes, read.FRowBytes);
  EXPECT_TRUE(std::equal(read.FPixelData,
                         read.FPixelData + static_cast<size_t>(want.rowBytes) * ref.height,
                         reread.FPixelData))
      << "rows differ";
  {
    SCOPED_TRACE("drawing of the saved file");
    CheckRender(reread, ref, want, false);
  }
  EXPECT_EQ(Lines(*reread.FTextList), Lines(*read.FTextList));
  EXPECT_EQ(reread.FTitle, read.FTitle);
  EXPECT_EQ(reread.FAuthor, read.FAuthor);
  EXPECT_EQ(reread.FDescription, read.FDescription);
}

class PngSuiteTest : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(PngSuiteTest, ReadRenderAndResaveMatchTheReferenceDecoder) {
  const SuiteCase& c = GetParam();
  const Bytes file = ReadFile(TestData("pngsuite/" + c.file));
  pngref::Picture ref;
  try {
    ref = pngref::Decode(file);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  const pngref::ReadLayout want = pngref::ExpectRead(ref, c.expand);

  TPngImage image;
  image.FExpandToRgb = c.expand;
  image.FPaletteCount = 77;  // a read sets it, whatever it was
  Load(image, file);
  {
    SCOPED_TRACE("read");
    CheckRead(image, ref, want, c.expand);
  }
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("render");
    CheckRender(image, ref, want, true);
  }
  {
    SCOPED_TRACE("resave");
    CheckResave(image, ref, want, c.expand);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PngSuiteTest, ::testing::ValuesIn(PngSuiteCases()),
                         [](const auto& suiteCase) { return CaseName(suiteCase.param); });

}  // namespace
