// TPngGraphic: sharing through Assign, refusals, drawing and the registry.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "png/PngImage.h"
#include "tests/support/TempDir.h"

namespace nivellum {
namespace {

namespace fs = std::filesystem;

// Treats TPngGraphic as a counted holder of a TPngImage: Assign takes over the FImage pointer and
// adjusts FRefCount without copying pixels, so two graphics can show one image and a load through
// one changes both. ChangeCounter hooks OnChange to tell Assign, which notifies, from loads,
// stream saves and refused calls, which do not. TrackedImage reveals when an image is freed.
// Pictures come from FillRgb or from the suite directory, and several tests replace or read FImage
// directly to set up and check the counts.
const fs::path kSuite = fs::path(NIVELLUM_TESTDATA) / "pngsuite";

// An image that reports its own destruction.
class TrackedImage : public TPngImage {
 public:
  // Keeps a reference to the caller's flag and writes to it in the destructor, so the flag must
  // still exist when the last holder releases the image.
  explicit TrackedImage(bool& destroyed) : FDestroyed(destroyed) {}
  ~TrackedImage() override { FDestroyed = true; }

 private:
  bool& FDestroyed;
};

// The size and format fields are set before AllocateRows, which takes no arguments and has to work
// from them. Rows have no padding, so one running index covers the image: at width 3, pixel 3
// starts at byte 9, the first byte of the second row.
void FillRgb(TPngImage& image, uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  image.FWidth = width;
  image.FHeight = height;
  image.FChannels = 3;
  image.FBitDepth = 8;
  image.FColorType = 2;
  image.FRowBytes = static_cast<int32_t>(width * 3);
  image.AllocateRows();
  for (uint32_t i = 0; i < width * height; ++i) {
    image.FPixelData[3 * i] = r;
    image.FPixelData[3 * i + 1] = g;
    image.FPixelData[3 * i + 2] = b;
  }
}

// The handler captures this, so a counter must not be copied or moved and must last as long as the
// graphic can notify. Attach it after the setup calls, or their changes are counted too.
struct ChangeCounter {
  int count = 0;
  explicit ChangeCounter(TGraphic& graphic) {
    graphic.OnChange = [this](TObject*) { ++count; };
  }
};

using testsupport::TempDir;

TEST(PngGraphic, NewGraphicIsTransparentNotEmptyAndSizeless) {
  TPngGraphic graphic;
  // GetEmpty is false even at size 0 by 0, so it does not tell whether a picture has been loaded.
  EXPECT_FALSE(graphic.GetEmpty());
  EXPECT_EQ(graphic.GetWidth(), 0);
  EXPECT_EQ(graphic.GetHeight(), 0);
  EXPECT_TRUE(graphic.GetTransparent());
  ASSERT_NE(graphic.FImage, nullptr);
  EXPECT_EQ(graphic.FImage->FRefCount, 1);
  // The flag was set through SetTransparent, which marks a change.
  EXPECT_TRUE(graphic.GetModified());
  EXPECT_STREQ(graphic.ClassName(), "TPngGraphic");
}

TEST(PngGraphic, AssignSharesTheImageAndFreesTheOldOne) {
  auto a = std::make_unique<TPngGraphic>();
  FillRgb(*a->FImage, 4, 3, 1, 2, 3);
  TPngGraphic b;
  bool oldDestroyed = false;
  // Releases the graphic's own image before the pointer is replaced, or that image would leak. The
  // new one starts with a count of 1, which now belongs to b.
  b.FImage->Release();
  b.FImage = new TrackedImage(oldDestroyed);
  ChangeCounter changes(b);

  b.Assign(a.get());
  EXPECT_TRUE(oldDestroyed);
  EXPECT_EQ(b.FImage, a->FImage);
  // The count goes from 1 to 2 on Assign and back to 1 when a is destroyed below, and the pixels
  // must survive that.
  EXPECT_EQ(a->FImage->FRefCount, 2);
  EXPECT_EQ(b.GetWidth(), 4);
  EXPECT_EQ(b.GetHeight(), 3);
  EXPECT_EQ(changes.count, 1);

  TPngImage* shared = b.FImage;
  a.reset();
  EXPECT_EQ(b.FImage, shared);
  EXPECT_EQ(shared->FRefCount, 1);
  EXPECT_EQ(b.GetWidth(), 4);
  EXPECT_EQ(shared->FPixelData[0], 1);
}

TEST(PngGraphic, AssignKeepsTheOldImageWhileAnotherHolderHasIt) {
  TPngGraphic a;
  TPngGraphic b;
  bool destroyed = false;
  b.FImage->Release();
  b.FImage = new TrackedImage(destroyed);
  // The counts run 1, then 2 with this extra reference, 1 after Assign drops b's share, and 0 at
  // the final Release, which frees the image.
  TPngImage* held = b.FImage->AddRef();
  b.Assign(&a);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(held->FRefCount, 1);
  held->Release();
  EXPECT_TRUE(destroyed);
}

// With a count of 1, releasing the old image before taking the new reference would free the very
// image being assigned. The order inside Assign matters for this case.
TEST(PngGraphic, SelfAssignKeepsImageAndCountAndNotifiesOnce) {
  TPngGraphic a;
  FillRgb(*a.FImage, 2, 2, 5, 5, 5);
  TPngImage* image = a.FImage;
  ChangeCounter changes(a);
  a.Assign(&a);
  EXPECT_EQ(a.FImage, image);
  EXPECT_EQ(image->FRefCount, 1);
  EXPECT_EQ(a.GetWidth(), 2);
  EXPECT_EQ(changes.count, 1);
}

// Assigning an image that is already shared adds one reference and drops one on the same object,
// so the count must stay at 2 in either direction.
TEST(PngGraphic, AssignAmongSharersKeepsTheCount) {
  TPngGraphic a;
  TPngGraphic b;
  b.Assign(&a);
  ASSERT_EQ(a.FImage->FRefCount, 2);
  b.Assign(&a);
  EXPECT_EQ(a.FImage->FRefCount, 2);
  a.Assign(&b);
  EXPECT_EQ(a.FImage->FRefCount, 2);
}

// make is a factory because test parameters must be copyable and a unique_ptr is not. The Nothing
// case returns a null pointer, which Assign must refuse with nil in place of a class name.
struct ForeignSourceCase {
  const char* name;
  std::function<std::unique_ptr<TGraphic>()> make;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const ForeignSourceCase& c, std::ostream* os) {
  *os << c.name;
}

class PngGraphicForeignSource : public ::testing::TestWithParam<ForeignSourceCase> {};

TEST_P(PngGraphicForeignSource, FailsWithTheConversionError) {
  const ForeignSourceCase& c = GetParam();
  TPngGraphic graphic;
  TPngImage* image = graphic.FImage;
  ChangeCounter changes(graphic);
  const std::unique_ptr<TGraphic> source = c.make();
  try {
    graphic.Assign(source.get());
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), c.message);
  }
  // A refused Assign must fail before it touches the old image, its count or the change handler.
  EXPECT_EQ(graphic.FImage, image);
  EXPECT_EQ(image->FRefCount, 1);
  EXPECT_EQ(changes.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngGraphicForeignSource,
    ::testing::Values(ForeignSourceCase{"Bitmap",
                                        [] { return std::unique_ptr<TGraphic>(new TBitmap()); },
                                        "Cannot assign a TBitmap to a TPngGraphic"},
                      ForeignSourceCase{"Nothing", [] { return std::unique_ptr<TGraphic>(); },
                                        "Cannot assign a nil to a TPngGraphic"}),
    [](const auto& param) { return std::string(param.param.name); });

struct RefusedCallCase {
  const char* name;
  std::function<void(TPngGraphic&)> call;
  const char* message;
};

void PrintTo(const RefusedCallCase& c, std::ostream* os) {
  *os << c.name;
}

class PngGraphicRefusal : public ::testing::TestWithParam<RefusedCallCase> {};

TEST_P(PngGraphicRefusal, RaisesAndChangesNothing) {
  const RefusedCallCase& c = GetParam();
  TPngGraphic graphic;
  FillRgb(*graphic.FImage, 3, 2, 1, 1, 1);
  ChangeCounter changes(graphic);
  try {
    c.call(graphic);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The base class is caught and the message compared, so the test does not fix the exact
    // exception type.
    EXPECT_EQ(e.Message(), c.message);
  }
  EXPECT_EQ(graphic.GetWidth(), 3);
  EXPECT_EQ(graphic.GetHeight(), 2);
  EXPECT_EQ(changes.count, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PngGraphicRefusal,
    ::testing::Values(
        RefusedCallCase{"SetWidth", [](TPngGraphic& g) { g.SetWidth(10); },
                        "Cannot set width on a TPngGraphic"},
        RefusedCallCase{"SetHeight", [](TPngGraphic& g) { g.SetHeight(10); },
                        "Cannot set height on a TPngGraphic"},
        RefusedCallCase{"SetSizeFailsOnTheWidth", [](TPngGraphic& g) { g.SetSize(10, 10); },
                        "Cannot set width on a TPngGraphic"},
        RefusedCallCase{"LoadFromClipboard",
                        [](TPngGraphic& g) { g.LoadFromClipboardFormat(2, 0, nullptr); },
                        "Cannot load a TPngGraphic from the Clipboard"},
        RefusedCallCase{"SaveToClipboard",
                        [](TPngGraphic& g) {
                          uint16_t format = 0;
                          uintptr_t data = 0;
                          HPALETTE palette = nullptr;
                          g.SaveToClipboardFormat(format, data, palette);
                        },
                        "Cannot save a TPngGraphic to the Clipboard"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(PngGraphic, DrawIgnoresTheRectangle) {
  TPngGraphic graphic;
  FillRgb(*graphic.FImage, 3, 2, 200, 10, 20);
  graphic.SetTransparent(false);
  TBitmap target;
  target.SetPixelFormat(TPixelFormat::pf24bit);
  target.SetSize(400, 300);
  target.Canvas().Brush().Color = clBlack;
  target.Canvas().FillRect({0, 0, 400, 300});
  // The rectangle is neither the position nor the size of what appears: the 3 by 2 image lands at
  // 0,0 unscaled.
  graphic.Draw(target.Canvas(), TRect{100, 100, 300, 200});
  EXPECT_EQ(target.GetPixelColor(0, 0), RGB(200, 10, 20));
  EXPECT_EQ(target.GetPixelColor(2, 1), RGB(200, 10, 20));
  // The first pixels to the right of and below the image show that it is not stretched. The two
  // checks after them are the first and last pixels inside the rectangle, whose right and bottom
  // edges are exclusive.
  EXPECT_EQ(target.GetPixelColor(3, 1), clBlack);
  EXPECT_EQ(target.GetPixelColor(2, 2), clBlack);
  EXPECT_EQ(target.GetPixelColor(100, 100), clBlack);
  EXPECT_EQ(target.GetPixelColor(299, 199), clBlack);
}

TEST(PngGraphic, LoadThroughOneSharerChangesWhatTheOtherShows) {
  TPngGraphic a;
  TPngGraphic b;
  b.Assign(&a);
  ChangeCounter changesA(a);
  ChangeCounter changesB(b);
  // The load fills the shared TPngImage in place and does not give b a new one, which is why a
  // changes as well.
  b.LoadFromFile((kSuite / "s05n3p02.png").string());
  EXPECT_EQ(a.GetWidth(), 5);
  EXPECT_EQ(a.GetHeight(), 5);
  // What A draws is the file's picture, as a separate read renders it.
  TPngImage separate;
  separate.LoadFromFile((kSuite / "s05n3p02.png").string());
  TBitmap expected;
  separate.CopyToBitmap(expected, 0, 0);
  TBitmap target;
  target.SetPixelFormat(TPixelFormat::pf24bit);
  target.SetSize(8, 8);
  a.Draw(target.Canvas(), TRect{0, 0, 8, 8});
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(target.GetPixelColor(x, y), expected.GetPixelColor(x, y)) << x << "," << y;
  // Neither side is notified, so an owner of a has to learn of the new picture by other means.
  EXPECT_EQ(changesA.count, 0);
  EXPECT_EQ(changesB.count, 0);
}

TEST(PngGraphic, StreamLoadAndSaveForwardWithoutNotification) {
  TPngGraphic source;
  FillRgb(*source.FImage, 3, 2, 9, 8, 7);
  ChangeCounter sourceChanges(source);
  TMemoryStream stream;
  source.SaveToStream(stream);
  EXPECT_EQ(sourceChanges.count, 0);
  ASSERT_GT(stream.GetSize(), 8);

  TPngGraphic loaded;
  ChangeCounter loadedChanges(loaded);
  // Saving leaves the position at the end, so without the rewind there would be nothing to read.
  stream.SetPosition(0);
  loaded.LoadFromStream(stream);
  EXPECT_EQ(loadedChanges.count, 0);
  EXPECT_EQ(loaded.GetWidth(), 3);
  EXPECT_EQ(loaded.GetHeight(), 2);
  // Fixes the layout before the bytes are indexed: with 3 channels, byte 5 is the blue of the
  // second pixel (3 * 1 + 2).
  ASSERT_EQ(loaded.FImage->FChannels, 3);
  EXPECT_EQ(loaded.FImage->FPixelData[0], 9);
  EXPECT_EQ(loaded.FImage->FPixelData[5], 7);
}

TEST(PngGraphic, FileSaveForwardsToTheWriter) {
  TempDir dir;
  TPngGraphic graphic;
  FillRgb(*graphic.FImage, 2, 2, 1, 2, 3);
  const std::string name = (dir.Path() / "saved.png").string();
  graphic.SaveToFile(name);
  TPngGraphic reread;
  reread.LoadFromFile(name);
  EXPECT_EQ(reread.GetWidth(), 2);
  EXPECT_EQ(reread.FImage->FPixelData[2], 3);
}

TEST(PngGraphic, RegistryListsBmpBeforePng) {
  const std::vector<TFileFormat> formats = TPicture::FileFormats();
  int bmp = -1;
  int png = -1;
  for (size_t i = 0; i < formats.size(); ++i) {
    // The test for a negative index keeps the first match, so a second entry with the same
    // extension cannot shift the order being compared.
    if (formats[i].Extension == "bmp" && bmp < 0) bmp = static_cast<int>(i);
    if (formats[i].Extension == "png" && png < 0) png = static_cast<int>(i);
  }
  ASSERT_GE(bmp, 0);
  ASSERT_GE(png, 0);
  EXPECT_LT(bmp, png);
  EXPECT_EQ(formats[static_cast<size_t>(png)].Description, "Portable Network Graphics");
  EXPECT_EQ(formats[static_cast<size_t>(png)].GraphicClass, &TPngGraphic::StaticClass());
  // The lookup must ignore case and accept the extension with or without its dot.
  EXPECT_EQ(TPicture::FindGraphicClass("PNG"), &TPngGraphic::StaticClass());
  EXPECT_EQ(TPicture::FindGraphicClass(".Png"), &TPngGraphic::StaticClass());
}

TEST(PngGraphic, PictureLoadsAnUpperCasePngExtension) {
  TempDir dir;
  const fs::path copy = dir.Path() / "IMAGE.PNG";
  fs::copy_file(kSuite / "basn2c08.png", copy);
  TPicture picture;
  picture.LoadFromFile(copy.string());
  // The cast proves that the extension alone, in capitals, led the picture to create a
  // TPngGraphic.
  auto* graphic = dynamic_cast<TPngGraphic*>(picture.GetGraphic());
  ASSERT_NE(graphic, nullptr);
  EXPECT_EQ(graphic->GetWidth(), 32);
  EXPECT_EQ(graphic->GetHeight(), 32);
  EXPECT_EQ(graphic->FImage->FColorType, 2);
}

TEST(PngGraphic, PictureCopiesShareTheImage) {
  TPngGraphic graphic;
  FillRgb(*graphic.FImage, 2, 1, 0, 0, 0);
  TPicture picture;
  picture.SetGraphic(&graphic);
  auto* kept = dynamic_cast<TPngGraphic*>(picture.GetGraphic());
  ASSERT_NE(kept, nullptr);
  // The picture keeps a graphic of its own, yet both point to one image, so its count is 2 and no
  // pixels are copied.
  EXPECT_NE(kept, &graphic);
  EXPECT_EQ(kept->FImage, graphic.FImage);
  EXPECT_EQ(graphic.FImage->FRefCount, 2);
}

}  // namespace
}  // namespace nivellum
