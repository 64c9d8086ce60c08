// libpng refusing to create its structures. This test program defines the
// create functions itself, so the library's calls reach these first; they
// fail on request and otherwise pass on to libpng.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include "PngTestSupport.h"
#include "png/PngImage.h"

namespace {
bool failReadStruct = false;
bool failWriteStruct = false;
bool failInfoStruct = false;

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Declared without png.h: only the symbol names matter to the linker.
extern "C" {
void* png_create_read_struct(const char* version, void* errorPtr, void* errorFn, void* warnFn) {
  using Fn = void* (*)(const char*, void*, void*, void*);
  static const Fn real = Real<Fn>("png_create_read_struct");
  return failReadStruct ? nullptr : real(version, errorPtr, errorFn, warnFn);
}
void* png_create_write_struct(const char* version, void* errorPtr, void* errorFn, void* warnFn) {
  using Fn = void* (*)(const char*, void*, void*, void*);
  static const Fn real = Real<Fn>("png_create_write_struct");
  return failWriteStruct ? nullptr : real(version, errorPtr, errorFn, warnFn);
}
void* png_create_info_struct(const void* png) {
  using Fn = void* (*)(const void*);
  static const Fn real = Real<Fn>("png_create_info_struct");
  return failInfoStruct ? nullptr : real(png);
}
}

using namespace nivellum;
using namespace pngtest;

namespace {

class CreateFailureTest : public ::testing::Test {
 protected:
  void TearDown() override { failReadStruct = failWriteStruct = failInfoStruct = false; }
};

TEST_F(CreateFailureTest, WriteStructureRefusedRaisesAndWritesNothing) {
  TPngImage image;
  MakeImage(image, 4, 4, 8, 0, 1);
  failWriteStruct = true;
  TMemoryStream stream;
  try {
    image.SaveToStream(stream);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to Create write struct");
  }
  EXPECT_EQ(stream.GetSize(), 0);
}

TEST_F(CreateFailureTest, WriteInfoStructureRefusedRaisesAndWritesNothing) {
  TPngImage image;
  MakeImage(image, 4, 4, 8, 0, 1);
  ProgressLog log;
  image.FOnProgress = log.Handler();
  failInfoStruct = true;
  TMemoryStream stream;
  try {
    image.SaveToStream(stream);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to Create info struct");
  }
  EXPECT_EQ(stream.GetSize(), 0);
  EXPECT_EQ(log.Messages(), std::vector<std::string>{"Starting PNG write"});
}

TEST_F(CreateFailureTest, ReadStructureRefusedRaisesAndChangesNothing) {
  TPngImage image;
  ProgressLog log;
  image.FOnProgress = log.Handler();
  failReadStruct = true;
  try {
    image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to Create read struct");
  }
  EXPECT_TRUE(log.entries.empty());
  EXPECT_EQ(image.FWidth, 0u);
  EXPECT_EQ(image.FPngPtr, nullptr);
}

TEST_F(CreateFailureTest, ReadInfoStructureRefusedRaisesAndReleasesTheReadStructure) {
  TPngImage image;
  failInfoStruct = true;
  try {
    image.LoadFromFile(TestData("pngsuite/basn0g08.png"));
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Failed to Create info struct");
  }
  EXPECT_EQ(image.FPngPtr, nullptr);
  EXPECT_EQ(image.FInfoPtr, nullptr);
  EXPECT_EQ(image.FWidth, 0u);
}

}  // namespace
