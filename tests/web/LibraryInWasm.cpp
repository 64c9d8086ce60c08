// The library's failures in the WebAssembly module, run by node: an exception
// thrown in a stream or a row callback while libpng runs, and libpng's own
// errors, must reach the caller as they do natively. There libpng's longjmp
// travels as a WebAssembly exception, which a frame that may not throw stops
// with std::terminate. Prints one line per case and a count; exits 1 when a
// case failed.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <typeinfo>

#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "png/PngImage.h"

namespace {

using nivellum::Exception;
using nivellum::TMemoryStream;
using nivellum::TPngImage;

// Embedded by the build (tests/web/CMakeLists.txt).
// PngSuite's f00n2c08: 32 x 32 RGB, 8 bits, no gAMA chunk (so no gamma
// change), its image data from byte 41 to 2459.
constexpr const char* kGoodFile = "/pngsuite/f00n2c08.png";
// PngSuite's xhdn0g08: an IHDR whose CRC is wrong.
constexpr const char* kBadCrcFile = "/pngsuite/xhdn0g08.png";
// Inside the image data, so the read fails once its rows are reserved.
constexpr int64_t kCutInImageData = 1200;

// f00n2c08's pixels as Pillow decodes them (/usr/bin/python3): FNV-1a over
// Image.tobytes(), rows from the top, R G B.
constexpr uint32_t kGoodPixelsHash = 0x1f25ded0;

// A memory stream that stops delivering at a byte: its Read throws there, or
// returns what is left before it, as a stream cut short does.
class ReadStopsAt : public TMemoryStream {
 public:
  ReadStopsAt(int64_t stop, bool throws) : FStop(stop), FThrows(throws) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t position = GetPosition();
    if (position + count <= FStop) return TMemoryStream::Read(buffer, count);
    if (FThrows) throw nivellum::EReadError();
    return TMemoryStream::Read(buffer, position < FStop ? FStop - position : 0);
  }

 private:
  int64_t FStop;
  bool FThrows;
};

// A memory stream whose Write throws once the output would pass a byte.
class WriteThrowsAt : public TMemoryStream {
 public:
  explicit WriteThrowsAt(int64_t stop) : FStop(stop) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (GetPosition() + count > FStop) throw nivellum::EWriteError();
    return TMemoryStream::Write(buffer, count);
  }

 private:
  int64_t FStop;
};

void RefuseRow(png_struct_def*, uint32_t, int) {
  throw Exception("row refused");
}

void Fill(TMemoryStream& stream, const char* fileName) {
  TMemoryStream file;
  file.LoadFromFile(fileName);
  stream.CopyFrom(file, 0);
  stream.SetPosition(0);
}

// "" when action raises exactly an exception of type E with message, else
// what it did instead.
template <typename E>
std::string Raises(const std::function<void()>& action, const std::string& message) {
  try {
    action();
  } catch (const Exception& e) {
    if (typeid(e) != typeid(E))
      return std::string("raised ") + typeid(e).name() + " \"" + e.Message() + "\"";
    if (e.Message() != message) return "message \"" + e.Message() + "\"";
    return "";
  } catch (const std::exception& e) {
    return std::string("raised ") + typeid(e).name() + " \"" + e.what() + "\"";
  }
  return "no exception";
}

std::string NoPixels(const TPngImage& image) {
  return image.FPixelData == nullptr && image.FRowPointers == nullptr ? ""
                                                                      : "rows kept after a failure";
}

std::string HoldsGoodFile(const TPngImage& image) {
  if (image.FWidth != 32 || image.FHeight != 32 || image.FChannels != 3 || image.FRowBytes != 96)
    return "header " + std::to_string(image.FWidth) + "x" + std::to_string(image.FHeight) + ", " +
           std::to_string(image.FChannels) + " channels, " + std::to_string(image.FRowBytes) +
           " bytes a row";
  if (image.FRowPointers == nullptr) return "no rows";
  uint32_t hash = 0x811c9dc5u;
  for (uint32_t y = 0; y < image.FHeight; ++y)
    for (int32_t x = 0; x < image.FRowBytes; ++x)
      hash = (hash ^ image.FRowPointers[y][x]) * 0x01000193u;
  if (hash != kGoodPixelsHash) return "pixels differ from Pillow's";
  return "";
}

std::string Both(const std::string& first, const std::string& second) {
  return !first.empty() ? first : second;
}

struct Case {
  const char* name;
  std::function<std::string()> run;
};

}  // namespace

int main() {
  // One image throughout: every failure must leave it usable.
  TPngImage image;
  const Case cases[] = {
      {"read: the stream's Read throws EReadError in the image data",
       [&] {
         ReadStopsAt stream(kCutInImageData, true);
         Fill(stream, kGoodFile);
         return Both(Raises<nivellum::EReadError>([&] { image.LoadFromStream(stream); },
                                                  nivellum::SReadError),
                     NoPixels(image));
       }},
      {"read: the stream ends in the image data",
       [&] {
         ReadStopsAt stream(kCutInImageData, false);
         Fill(stream, kGoodFile);
         return Both(Raises<nivellum::EReadError>([&] { image.LoadFromStream(stream); },
                                                  nivellum::SReadError),
                     NoPixels(image));
       }},
      {"read: the row callback throws",
       [&] {
         TMemoryStream stream;
         Fill(stream, kGoodFile);
         image.FReadRowCallback = RefuseRow;
         std::string result =
             Raises<Exception>([&] { image.LoadFromStream(stream); }, "row refused");
         image.FReadRowCallback = nullptr;
         return Both(result, NoPixels(image));
       }},
      {"read: libpng's own error, a bad IHDR CRC",
       [&] {
         // libpng's message, as libpng driven directly reports this file;
         // a bad file.
         return Raises<nivellum::ECorruptImage>([&] { image.LoadFromFile(kBadCrcFile); },
                                                "IHDR: CRC error");
       }},
      {"save: the stream's Write throws EWriteError after the header",
       [&] {
         TPngImage source;
         source.LoadFromFile(kGoodFile);
         WriteThrowsAt stream(50);
         return Raises<nivellum::EWriteError>([&] { source.SaveToStream(stream); },
                                              nivellum::SWriteError);
       }},
      {"read: the same image then reads the good file",
       [&] {
         image.LoadFromFile(kGoodFile);
         return HoldsGoodFile(image);
       }},
  };

  int passed = 0;
  int failed = 0;
  for (const Case& c : cases) {
    std::string result;
    try {
      result = c.run();
    } catch (const std::exception& e) {
      result = std::string("unexpected ") + typeid(e).name() + " \"" + e.what() + "\"";
    }
    if (result.empty()) {
      ++passed;
      std::printf("ok    %s\n", c.name);
    } else {
      ++failed;
      std::printf("FAIL  %s: %s\n", c.name, result.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
