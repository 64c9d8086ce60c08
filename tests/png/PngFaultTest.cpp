// libpng refusing to create its structures, or running out of memory in the
// middle of a write or a read, and the image's own buffers refused. This test
// program defines the create functions, libpng's allocator hook and the
// nothrow array new itself, so the library's calls reach these first; they
// fail on request and otherwise pass on to libpng and the C++ runtime. Over
// the library's private libpng the functions carry its prefix
// (NIVELLUM_LIBPNG_PREFIX), and the program links the library's copy that
// exports them (cmake/PrivateLibpng.cmake).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "PngReference.h"
#include "PngTestSupport.h"
#include "platform/Graphics.h"
#include "png/PngImage.h"

// The name of one of the library's libpng functions.
#ifdef NIVELLUM_LIBPNG_PREFIX
#define LIBPNG_GLUE(prefix, name) prefix##name
#define LIBPNG_EXPAND(prefix, name) LIBPNG_GLUE(prefix, name)
#define LIBPNG(name) LIBPNG_EXPAND(NIVELLUM_LIBPNG_PREFIX, name)
#else
#define LIBPNG(name) name
#endif
#define LIBPNG_STRING2(name) #name
#define LIBPNG_STRING1(name) LIBPNG_STRING2(name)
#define LIBPNG_NAME(name) LIBPNG_STRING1(LIBPNG(name))

namespace {
bool failReadStruct = false;
bool failWriteStruct = false;
bool failInfoStruct = false;
// With failAllocation set, libpng's structure takes its memory through a
// counting allocator, and the allocation with that number fails, as malloc
// does when memory runs out; -1 only counts. A write structure gets it when it
// is created (counted from 1 after the structure itself); a read structure
// when the reader installs its own allocator, which the counting one wraps, so
// the reader's limits still apply (counted from 1 after that call).
long failAllocation = 0;
long allocations = 0;

using MallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*, void*);
MallocFn readerMalloc = nullptr;

void* CountingMalloc(void*, size_t size) {
  return ++allocations == failAllocation ? nullptr : std::malloc(size);
}
void CountingFree(void*, void* pointer) {
  std::free(pointer);
}

// Where libpng stood when the failing allocation came: the chunk it was
// reading, its I/O state (png.h's PNG_IO_*) and the stream's position.
struct FailedAllocation {
  std::string chunk;
  unsigned ioState = 0;
  int64_t position = -1;
};
FailedAllocation failedAt;
constexpr unsigned kIoChunkDataNext = 0x40;  // PNG_IO_CHUNK_DATA: header read, data not yet

extern "C" unsigned LIBPNG(png_get_io_chunk_type)(const void* png);
extern "C" unsigned LIBPNG(png_get_io_state)(const void* png);

void* CountingReaderMalloc(void* png, size_t size) {
  if (++allocations != failAllocation) return readerMalloc(png, size);
  const unsigned type = LIBPNG(png_get_io_chunk_type)(png);
  failedAt.chunk.clear();
  for (int shift = 24; shift >= 0; shift -= 8)
    failedAt.chunk += type == 0 ? '-' : static_cast<char>((type >> shift) & 0xFF);
  failedAt.ioState = LIBPNG(png_get_io_state)(png);
  failedAt.position = nivellum::CurrentStream->GetPosition();
  return nullptr;
}

// With failArrayNew set, the nothrow new[] with that number fails; -1 only
// counts. The image's pixel buffer and row table come from there.
long failArrayNew = 0;
long arrayNews = 0;

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (failArrayNew != 0 && ++arrayNews == failArrayNew) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Declared without png.h: only the symbol names matter to the linker.
extern "C" {
void* LIBPNG(png_create_read_struct)(const char* version, void* errorPtr, void* errorFn, void* warnFn) {
  using Fn = void* (*)(const char*, void*, void*, void*);
  static const Fn real = Real<Fn>(LIBPNG_NAME(png_create_read_struct));
  return failReadStruct ? nullptr : real(version, errorPtr, errorFn, warnFn);
}
void* LIBPNG(png_create_write_struct)(const char* version, void* errorPtr, void* errorFn, void* warnFn) {
  using Fn = void* (*)(const char*, void*, void*, void*);
  static const Fn real = Real<Fn>(LIBPNG_NAME(png_create_write_struct));
  if (failWriteStruct) return nullptr;
  void* png = real(version, errorPtr, errorFn, warnFn);
  if (png != nullptr && failAllocation != 0) {
    using SetMemFn = void (*)(void*, void*, MallocFn, FreeFn);
    static const SetMemFn setMemFn = Real<SetMemFn>(LIBPNG_NAME(png_set_mem_fn));
    allocations = 0;
    setMemFn(png, nullptr, CountingMalloc, CountingFree);
  }
  return png;
}
void LIBPNG(png_set_mem_fn)(void* png, void* memPtr, MallocFn mallocFn, FreeFn freeFn) {
  using Fn = void (*)(void*, void*, MallocFn, FreeFn);
  static const Fn real = Real<Fn>(LIBPNG_NAME(png_set_mem_fn));
  if (failAllocation != 0 && mallocFn != nullptr) {
    readerMalloc = mallocFn;
    allocations = 0;
    mallocFn = CountingReaderMalloc;
  }
  real(png, memPtr, mallocFn, freeFn);
}
void* LIBPNG(png_create_info_struct)(const void* png) {
  using Fn = void* (*)(const void*);
  static const Fn real = Real<Fn>(LIBPNG_NAME(png_create_info_struct));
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
    failArrayNew = 0;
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

// libpng's texts for memory it did not get while reading: png_malloc, a
// chunk's buffer, zlib's init and its window, with the chunk's name before
// them where libpng names it. The info structure's own allocation is the
// reader's message.
const std::set<std::string> kReadMemoryMessages{
    "Out of memory", "Failed to Create info struct", "insufficient memory",
    "IDAT: insufficient memory to read chunk", "IDAT: insufficient memory"};

bool IsText(const std::string& chunk) {
  return chunk == "tEXt" || chunk == "zTXt" || chunk == "iTXt";
}

// What libpng driven directly says of the bytes, with the reader's text for a
// stream that runs out.
std::string LibpngVerdict(const Bytes& file) {
  const Decoded d = PlainDecode(file);
  if (d.ok) return "";
  return d.error == kPlainDecodeFileTooShort ? SReadError : d.error;
}

struct ReadAllocationCase {
  const char* name;
  const char* file;
  bool expand;
};

void PrintTo(const ReadAllocationCase& c, std::ostream* os) {
  *os << c.name;
}

// Reads whose allocations differ: texts plain, compressed and international,
// a palette kept or expanded with its tRNS, Adam7 at 16 bits with alpha, a
// modification time.
const ReadAllocationCase kReadAllocations[] = {
    {"PlainTexts", "ct1n0g04.png", true},
    {"CompressedTexts", "ctzn0g04.png", true},
    {"InternationalTexts", "ctjn0g04.png", true},
    {"PaletteWithTransparencyExpanded", "tbbn3p08.png", true},
    {"PaletteKept", "basn3p04.png", false},
    {"InterlacedSixteenBitAlpha", "basi6a16.png", true},
    {"ModificationTime", "cm0n0g04.png", true},
};

class ReadAllocationFailureTest : public CreateFailureTest,
                                  public ::testing::WithParamInterface<ReadAllocationCase> {};

// Every allocation libpng makes during a read, failed in turn. The outcome
// follows from where libpng stood:
// - in a text chunk: libpng drops the chunk, or the one text, with a warning,
//   and the read ends with the whole picture and the other texts; but the
//   buffer of a tEXt chunk whose data is still unread, libpng 1.6 gives up
//   without reading past that data, and takes the data for the next chunk:
//   the read fails as libpng driven directly fails on the file without that
//   chunk's header;
// - anywhere else: libpng's out-of-memory error.
// A failed read leaves no rows and no libpng structures (the sanitizer pass
// sees any leak), and the file still reads afterwards.
TEST_P(ReadAllocationFailureTest, EveryFailedAllocationBecomesLibpngsOutcome) {
  const ReadAllocationCase& c = GetParam();
  const Bytes file = ReadFile(TestData(std::string("pngsuite/") + c.file));
  const pngref::ReadLayout want = pngref::ExpectRead(pngref::Decode(file), c.expand);
  TPngImage whole;
  whole.FExpandToRgb = c.expand;
  failAllocation = -1;  // count only
  Load(whole, file);
  const long total = allocations;
  ASSERT_GT(total, 2);
  ASSERT_EQ(ReadMismatches(whole, want), "");
  const std::vector<std::string> texts = Lines(*whole.FTextList);

  long failed = 0, dropped = 0;
  for (long n = 1; n <= total; ++n) {
    failAllocation = n;
    failedAt = {};
    TPngImage image;
    image.FExpandToRgb = c.expand;
    ProgressLog log;
    image.FOnProgress = log.Handler();
    std::string message;
    try {
      Load(image, file);
    } catch (const Exception& e) {
      message = e.what();
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " in " +
                 failedAt.chunk + ", state " + std::to_string(failedAt.ioState));
    EXPECT_EQ(image.FPngPtr, nullptr);
    EXPECT_EQ(image.FInfoPtr, nullptr);
    const std::vector<std::string> messages = log.Messages();
    const bool ended = std::count(messages.begin(), messages.end(), "Ended PNG read") != 0;
    const bool misread = failedAt.chunk == "tEXt" && (failedAt.ioState & kIoChunkDataNext) != 0;
    if (IsText(failedAt.chunk) && !misread) {
      EXPECT_EQ(message, "");
      EXPECT_TRUE(ended);
      EXPECT_EQ(ReadMismatches(image, want), "");
      const std::vector<std::string> kept = Lines(*image.FTextList);
      bool oneDropped = false;
      for (size_t i = 0; i < texts.size() && !oneDropped; ++i) {
        std::vector<std::string> others = texts;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        oneDropped = kept == others;
      }
      EXPECT_TRUE(oneDropped) << "not the file's texts less one";
      ++dropped;
      continue;
    }
    ++failed;
    if (misread) {
      ASSERT_GE(failedAt.position, 8);
      Bytes misread = file;
      misread.erase(misread.begin() + failedAt.position - 8, misread.begin() + failedAt.position);
      const std::string verdict = LibpngVerdict(misread);
      ASSERT_NE(verdict, "") << "libpng reads the file without the chunk's header";
      EXPECT_EQ(message, verdict);
    } else {
      EXPECT_TRUE(kReadMemoryMessages.count(message)) << message;
    }
    EXPECT_EQ(image.FPixelData, nullptr);
    EXPECT_EQ(image.FRowPointers, nullptr);
    EXPECT_FALSE(ended);
  }
  EXPECT_GT(failed, 0);
  EXPECT_EQ(dropped > 0, !texts.empty()) << dropped << " texts dropped";

  failAllocation = 0;
  TPngImage again;
  again.FExpandToRgb = c.expand;
  Load(again, file);
  EXPECT_EQ(ReadMismatches(again, want), "");
  EXPECT_EQ(Lines(*again.FTextList), texts);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadAllocationFailureTest, ::testing::ValuesIn(kReadAllocations),
                         [](const auto& info) { return std::string(info.param.name); });

// The image's own pixel buffer and row table, refused in turn: the read fails
// with the library's out-of-memory error, leaves no rows behind (a refused row
// table leaves the new buffer, cleared, and no table) and releases libpng; the
// file still reads afterwards.
TEST_F(CreateFailureTest, ThePixelBufferOrRowTableRefusedFailsTheReadWithoutRows) {
  const Bytes file = ReadFile(TestData("pngsuite/basi2c08.png"));
  const pngref::ReadLayout want = pngref::ExpectRead(pngref::Decode(file), true);
  TPngImage whole;
  failArrayNew = -1;  // count only
  arrayNews = 0;
  Load(whole, file);
  const long total = arrayNews;
  ASSERT_EQ(total, 2) << "a pixel buffer and a row table";

  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE(n == 1 ? "pixel buffer" : "row table");
    failArrayNew = n;
    arrayNews = 0;
    TPngImage image;
    ProgressLog log;
    image.FOnProgress = log.Handler();
    try {
      Load(image, file);
      ADD_FAILURE() << "no exception";
    } catch (const EOutOfMemory& e) {
      EXPECT_STREQ(e.what(), SOutOfMemory);
    }
    EXPECT_EQ(image.FPngPtr, nullptr);
    EXPECT_EQ(image.FInfoPtr, nullptr);
    EXPECT_EQ(image.FRowPointers, nullptr);
    if (n == 1) {
      EXPECT_EQ(image.FPixelData, nullptr);
    } else {
      ASSERT_NE(image.FPixelData, nullptr) << "the new buffer stays the image's";
      const size_t size = static_cast<size_t>(image.FHeight) * image.FRowBytes;
      EXPECT_EQ(Bytes(image.FPixelData, image.FPixelData + size), Bytes(size, 0));
    }
    const std::vector<std::string> messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Ended PNG read"), 0);
    TMemoryStream out;
    try {
      image.SaveToStream(out);
      ADD_FAILURE() << "saved rows the read did not finish";
    } catch (const EInvalidGraphicOperation& e) {
      EXPECT_STREQ(e.what(), "Cannot write a PNG image without pixels");
    }
    EXPECT_EQ(out.GetSize(), 0);
  }

  failArrayNew = 0;
  TPngImage again;
  Load(again, file);
  EXPECT_EQ(ReadMismatches(again, want), "");
}

// AllocateRows and AssignFromBitmap with the row table refused (the second
// new[]; the buffer is the first): out of memory, and the new buffer stays
// the image's, every byte zero, with no row table. The image frees it (a
// leak would show under the address sanitizer); TakePixelData hands it over.
TEST_F(CreateFailureTest, ARefusedRowTableLeavesTheNewBufferOwnedAndNoTable) {
  TBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf24bit);
  bitmap.SetSize(5, 3);
  for (int y = 0; y < 3; ++y) std::memset(bitmap.ScanLine(y), 0x5A, 15);
  struct Fill {
    const char* name;
    std::function<void(TPngImage&)> run;
  };
  const Fill fills[] = {
      {"AllocateRows",
       [](TPngImage& image) {
         image.FWidth = 5;
         image.FHeight = 3;
         image.FRowBytes = 15;
         image.AllocateRows();
       }},
      {"AssignFromBitmap", [&bitmap](TPngImage& image) { image.AssignFromBitmap(bitmap); }},
  };
  for (const Fill& fill : fills) {
    SCOPED_TRACE(fill.name);
    for (bool take : {false, true}) {
      TPngImage image;
      MakeImage(image, 2, 2, 8, 0, 1);  // earlier rows, freed by the fill
      failArrayNew = 2;
      arrayNews = 0;
      EXPECT_THROW(fill.run(image), EOutOfMemory);
      failArrayNew = 0;
      EXPECT_EQ(arrayNews, 2);
      EXPECT_EQ(image.FRowPointers, nullptr);
      ASSERT_NE(image.FPixelData, nullptr);
      EXPECT_EQ(Bytes(image.FPixelData, image.FPixelData + 15), Bytes(15, 0));
      if (take) {
        const std::shared_ptr<uint8_t[]> pixels = image.TakePixelData();
        EXPECT_NE(pixels, nullptr);
        EXPECT_EQ(image.FPixelData, nullptr);
      }
    }
  }
}

}  // namespace
