// What a failure tells the caller beyond its message: a bad file comes as
// ECorruptImage (an EInvalidGraphic) or, cut short, as EEndOfStream; a failing
// system as EStreamError with the file's full path and the system's error
// number and text, also where the message has neither ("Stream write error").

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <typeinfo>

#include "PngTestSupport.h"
#include "bitmap/BMPExtImage.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"
#include "png/PngImage.h"
#include "tests/support/FailingClose.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TempDir.h"

using namespace nivellum;
using namespace pngtest;

namespace {

// The kind a caller tells by catching.
enum class Kind { Corrupt, EndOfStream, System };

struct LoadCase {
  const char* name;
  std::function<Bytes()> file;  // the bytes on disk
  std::string message;
  Kind kind;
};

Bytes SuiteFile() {
  return ReadFile(TestData("pngsuite/basn2c08.png"));
}

// The IHDR chunk's CRC (bytes 29 to 32 of every PNG file) no longer matches.
Bytes WithBadHeaderCrc() {
  Bytes file = SuiteFile();
  file[29] ^= 0xFF;
  return file;
}

// Cut inside the image data: the stream ends where libpng wants more.
Bytes CutShort() {
  Bytes file = SuiteFile();
  file.resize(file.size() / 2);
  return file;
}

const LoadCase kLoads[] = {
    {"NotAPng", [] { return Str("GIF89a, not a PNG file at all"); }, "Is not a valid PNG !",
     Kind::Corrupt},
    {"HeaderCrcWrong", WithBadHeaderCrc, "IHDR: CRC error", Kind::Corrupt},
    {"CutInTheImageData", CutShort, "Stream read error", Kind::EndOfStream},
    {"SignatureOnly",
     [] {
       Bytes file = SuiteFile();
       file.resize(2);
       return file;
     },
     "Stream read error", Kind::EndOfStream},
};

void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class PngLoadErrorKind : public testing::TestWithParam<LoadCase> {};

// Loaded from a file, directly and through the picture registry, the failure
// names the file; from a memory stream it names none.
TEST_P(PngLoadErrorKind, SaysWhatFailedAndWhere) {
  const LoadCase& c = GetParam();
  testsupport::TempDir dir;
  const std::string path = dir.File("damaged.png");
  WriteFile(path, c.file());
  const std::string full = std::filesystem::absolute(path).string();

  const std::function<void()> loads[] = {
      [&] {
        TPngImage image;
        image.LoadFromFile(path);
      },
      [&] {
        TPicture picture;
        picture.LoadFromFile(path);
      },
  };
  for (const auto& load : loads) {
    try {
      load();
      ADD_FAILURE() << "no exception";
    } catch (const ECorruptImage& e) {
      EXPECT_EQ(c.kind, Kind::Corrupt) << e.what();
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.FileName(), full);
      EXPECT_NE(dynamic_cast<const EInvalidGraphic*>(&e), nullptr);
    } catch (const EEndOfStream& e) {
      EXPECT_EQ(c.kind, Kind::EndOfStream) << e.what();
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.FileName(), full);
      EXPECT_EQ(e.SystemError(), 0);
      EXPECT_EQ(e.Reason(), "");
    } catch (const Exception& e) {
      ADD_FAILURE() << "a " << typeid(e).name() << ": " << e.what();
    }
  }

  TMemoryStream stream;
  Fill(stream, c.file());
  TPngImage image;
  try {
    image.LoadFromStream(stream);
    ADD_FAILURE() << "no exception";
  } catch (const ECorruptImage& e) {
    EXPECT_EQ(c.kind, Kind::Corrupt);
    EXPECT_EQ(e.FileName(), "");
  } catch (const EEndOfStream& e) {
    EXPECT_EQ(c.kind, Kind::EndOfStream);
    EXPECT_EQ(e.FileName(), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PngLoadErrorKind, testing::ValuesIn(kLoads),
                         [](const auto& info) { return std::string(info.param.name); });

// A BMP file that the tolerant loader cannot repair is a bad file too.
TEST(BmpLoadErrorKind, AnUnrepairableBitmapIsACorruptImage) {
  testsupport::TempDir dir;
  const std::string path = dir.File("damaged.bmp");
  // "BM", then a header that claims 0 x 0 pixels at 1 bit with a 12-byte
  // information header: no format this loader takes.
  Bytes file = Str("BM");
  file.resize(54, 0);
  file[10] = 54;
  file[14] = 12;
  WriteFile(path, file);
  try {
    TPicture picture;
    picture.LoadFromFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const ECorruptImage& e) {
    EXPECT_EQ(e.Message(), "Bitmap image is not valid");
    EXPECT_EQ(e.FileName(), std::filesystem::absolute(path).string());
  } catch (const Exception& e) {
    ADD_FAILURE() << "a " << typeid(e).name() << ": " << e.what();
  }
}

TEST(StreamErrorKind, AMissingFileNamesItAndTheSystemsReason) {
  testsupport::TempDir dir;
  const std::string path = dir.File("absent.png");
  try {
    TPngImage image;
    image.LoadFromFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.FileName(), std::filesystem::absolute(path).string());
    EXPECT_EQ(e.SystemError(), ENOENT);
    EXPECT_EQ(e.Reason(), "No such file or directory");
  }
}

TEST(StreamErrorKind, AFolderThatIsNotThereFailsTheSaveWithTheTargetsName) {
  testsupport::TempDir dir;
  const std::string path = dir.File("no-such-folder/picture.png");
  TPngImage image;
  MakeImage(image, 4, 4, 8, 0, 1);
  try {
    image.SaveToFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.FileName(), std::filesystem::absolute(path).string());
    EXPECT_EQ(e.SystemError(), ENOENT);
  }
}

TEST(StreamErrorKind, AFileThatCannotChangeItsSizeNamesItself) {
  testsupport::TempDir dir;
  const std::string path = dir.File("read-only.bin");
  WriteFile(path, Str("four"));
  TFileStream stream(path, fmOpenRead);
  try {
    stream.SetSize(0);
    ADD_FAILURE() << "no exception";
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.FileName(), std::filesystem::absolute(path).string());
    EXPECT_NE(e.SystemError(), 0);
    EXPECT_EQ(e.Message(), e.Reason());
  }
}

// "Stream write error" has no file and no reason in its text; the exception
// has both, and the file is the target the caller named, not the temporary
// file the save wrote.
TEST(StreamErrorKind, AFullDiskNamesTheTargetAndNoSpace) {
  testsupport::SmallDisk small(64 * 1024);
  if (!small.Mounted()) GTEST_SKIP() << small.Reason();
  const std::string path = small.File("picture.png");
  TPngImage image;
  MakeImage(image, 256, 256, 8, 2, 3);
  image.FCompressionLevel = 0;
  try {
    image.SaveToFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.Message(), "Stream write error");
    EXPECT_EQ(e.FileName(), std::filesystem::absolute(path).string());
    EXPECT_EQ(e.SystemError(), ENOSPC);
    EXPECT_EQ(e.Reason(), std::strerror(ENOSPC));
  }
}

TEST(StreamErrorKind, ALateWriteErrorAtTheCloseNamesTheTarget) {
  testsupport::TempDir dir;
  const std::string path = dir.File("picture.bmp");
  TExtBitmap bitmap;
  bitmap.SetPixelFormat(TPixelFormat::pf8bit);
  bitmap.SetSize(4, 4);
  testsupport::FailingCloses failing(dir.Path().string());
  try {
    bitmap.SaveToFile(path);
    ADD_FAILURE() << "no exception";
  } catch (const EWriteError& e) {
    EXPECT_EQ(e.FileName(), std::filesystem::absolute(path).string());
    EXPECT_EQ(e.SystemError(), EIO);
  }
}

}  // namespace
