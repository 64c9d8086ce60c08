// libpng refusing to create its structures, or running out of memory in the
// middle of a write. This test program defines the create functions itself,
// so the library's calls reach these first; they fail on request and
// otherwise pass on to libpng.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "PngTestSupport.h"
#include "png/PngImage.h"

namespace {
bool failReadStruct = false;
bool failWriteStruct = false;
bool failInfoStruct = false;
// With failAllocation set, the write structure takes its memory through
// libpng's own allocator hook, and the allocation with that number (counted
// from 1 after the structure itself) fails, as malloc does when memory runs
// out; -1 only counts.
long failAllocation = 0;
long allocations = 0;

void* CountingMalloc(void*, size_t size) {
  return ++allocations == failAllocation ? nullptr : std::malloc(size);
}
void CountingFree(void*, void* pointer) {
  std::free(pointer);
}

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
  if (failWriteStruct) return nullptr;
  void* png = real(version, errorPtr, errorFn, warnFn);
  if (png != nullptr && failAllocation != 0) {
    using SetMemFn = void (*)(void*, void*, void* (*)(void*, size_t), void (*)(void*, void*));
    static const SetMemFn setMemFn = Real<SetMemFn>("png_set_mem_fn");
    allocations = 0;
    setMemFn(png, nullptr, CountingMalloc, CountingFree);
  }
  return png;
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
  void TearDown() override {
    failReadStruct = failWriteStruct = failInfoStruct = false;
    failAllocation = 0;
  }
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

// Every allocation of a write, failed in turn: each failure is libpng's error,
// raised as an exception with libpng's message once the structures are gone
// (the sanitizer pass sees any leak), and the image still writes afterwards.
TEST_F(CreateFailureTest, EveryFailedAllocationOfAWriteBecomesLibpngsError) {
  TPngImage image;
  MakeImage(image, 64, 64, 8, 0, 1);
  image.SetTitle("Title");
  image.SetAuthor("Author");
  TMemoryStream reference;
  failAllocation = -1;  // count only
  image.SaveToStream(reference);
  const long total = allocations;
  ASSERT_GT(total, 2);

  // libpng's texts for memory it did not get (png_malloc, zlib's init, the
  // text array and a text's own copy).
  const std::set<std::string> libpngMessages{"Out of memory", "insufficient memory",
                                             "Insufficient memory to store text",
                                             "too many text chunks", "text chunk: out of memory"};
  long midWrite = 0;
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    failAllocation = n;
    TMemoryStream stream;
    std::string message = "(no exception)";
    try {
      image.SaveToStream(stream);
    } catch (const Exception& e) {
      message = e.what();
    }
    if (message == "Failed to Create info struct") continue;  // the info structure's own
    EXPECT_TRUE(libpngMessages.count(message)) << message;
    if (stream.GetSize() >= 33) ++midWrite;  // signature and IHDR already out
  }
  // Some failures come after the header has gone out: libpng fails mid-write.
  EXPECT_GT(midWrite, 0);

  failAllocation = 0;
  TMemoryStream again;
  image.SaveToStream(again);
  ASSERT_EQ(again.GetSize(), reference.GetSize());
  EXPECT_EQ(std::memcmp(again.Memory(), reference.Memory(), again.GetSize()), 0);
}

}  // namespace
