#include "tools/Conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "bitmap/BMPExtImage.h"
#include "platform/BmpWriter.h"
#include "platform/Classes.h"
#include "platform/Exceptions.h"
#include "platform/Picture.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"

namespace nivellum::convert {

std::string ExtensionOf(const std::string& path) {
  const std::string base = BaseName(path);
  const auto dot = base.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string ext = base.substr(dot + 1);
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

int Fail(const std::string& input, const std::string& message) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, input.c_str(), message.c_str());
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// Progress on stderr, fed by the codec's notifications.

TProgressEvent ProgressBar::Handler(std::string label) {
  return [this, label = std::move(label)](TObject*, TProgressStage stage, uint8_t percent, bool,
                                          const TRect&, const std::string&) {
    Show(label, stage == psEnding ? 100 : percent);
    if (stage == psEnding) Finish();
  };
}

void ProgressBar::Finish() {
  if (!FLineOpen) return;
  std::fputc('\n', stderr);
  std::fflush(stderr);
  FLineOpen = false;
}

void ProgressBar::Show(const std::string& label, unsigned percent) {
  if (percent > 100) percent = 100;
  constexpr unsigned kWidth = 30;
  const unsigned filled = percent * kWidth / 100;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(stderr, "\r%s [%s] %3u%%", label.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  FLineOpen = true;
}

// ---------------------------------------------------------------------------

std::unique_ptr<TGraphic> LoadGraphic(const std::string& path, ProgressSink& progress) {
  const std::string ext = ExtensionOf(path);
  const TGraphicClass* graphicClass = TPicture::FindGraphicClass(ext);
  if (graphicClass == nullptr || graphicClass->Create == nullptr)
    throw EInvalidGraphic(Format(SUnknownExtension, ext.c_str()));
  std::unique_ptr<TGraphic> graphic = graphicClass->Create();
  if (auto* png = dynamic_cast<TPngGraphic*>(graphic.get()); png != nullptr && progress.Enabled())
    png->FImage->FOnProgress = progress.Handler("Reading");
  graphic->LoadFromFile(path);
  return graphic;
}

namespace {

// An opaque 8-bit RGB picture, the usual photo, goes to BMP without a bitmap
// in between: a block of rows at a time, blue, green, red, bottom row first,
// padded with zeros, which is what CopyToBitmap and the bitmap's BMP writer
// make of it. A second picture-sized buffer was the largest cost of such a
// conversion beyond the decode, and doubled its peak memory.
bool IsPlainRgb(const TPngImage& image) {
  constexpr int64_t kMaxPixelBytes = std::numeric_limits<int32_t>::max();
  const int64_t width = image.FWidth, height = image.FHeight;
  if (image.FChannels != 3 || image.FBitDepth != 8 || image.FPixelData == nullptr) return false;
  if (width == 0 || height == 0 || width > kMaxPixelBytes || height > kMaxPixelBytes) return false;
  // Everything else, refusals included, takes the bitmap's way.
  return image.FRowBytes >= width * 3 && (width * 3 + 3) / 4 * 4 <= kMaxPixelBytes / height;
}

void WritePlainRgbAsBmp(const TPngImage& image, TStream& stream) {
  const size_t width = image.FWidth, height = image.FHeight;
  TBmpWriter writer(stream, image.FWidth, image.FHeight, TPixelFormat::pf24bit, nullptr, 0);
  const size_t rowBytes = writer.RowBytes();
  const size_t rowsPerBlock = std::max<size_t>(1, (size_t{1} << 20) / rowBytes);
  // Zeroed once; the padding bytes are never written over.
  std::vector<uint8_t> block(std::min(rowsPerBlock, height) * rowBytes);
  for (size_t done = 0; done < height;) {
    const size_t rows = std::min(rowsPerBlock, height - done);
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t* in =
          image.FPixelData + (height - 1 - done - r) * static_cast<size_t>(image.FRowBytes);
      uint8_t* out = block.data() + r * rowBytes;
      for (size_t x = 0; x < width; ++x) {
        out[3 * x] = in[3 * x + 2];
        out[3 * x + 1] = in[3 * x + 1];
        out[3 * x + 2] = in[3 * x];
      }
    }
    writer.WriteRows(block.data(), rows);
    done += rows;
  }
}

}  // namespace

void Convert(const std::string& input, const std::string& output, OutputFormat format,
             ProgressSink& progress) {
  std::unique_ptr<TGraphic> graphic = LoadGraphic(input, progress);
  auto* png = dynamic_cast<TPngGraphic*>(graphic.get());
  auto* loadedBitmap = dynamic_cast<TBitmap*>(graphic.get());
  if (png == nullptr && loadedBitmap == nullptr)
    throw EInvalidGraphic(Format("Cannot convert a %s", graphic->ClassName()));

  if (png != nullptr && format == OutputFormat::Bmp && IsPlainRgb(*png->FImage)) {
    TTemporaryFile temporary(output);
    TFileStream stream(temporary.Path(), fmCreate, output);
    WritePlainRgbAsBmp(*png->FImage, stream);
    stream.Close();
    temporary.Commit();
    return;
  }

  // Otherwise a PNG goes through a bitmap: the reader's buffer is laid out for
  // display, not for the writer.
  TExtBitmap rendered;
  TBitmap* bitmap = loadedBitmap;
  if (png != nullptr) {
    png->FImage->CopyToBitmap(rendered, 0, 0);
    bitmap = &rendered;
    // Memory given back now is what the output file's pages are made of next;
    // on a virtual machine, memory fresh from the host costs more to touch.
    graphic.reset();
    png = nullptr;
  }

  // Written to a stream of our own rather than by the objects' SaveToFile, so
  // that a failed close is seen before the rename.
  TTemporaryFile temporary(output);
  TFileStream stream(temporary.Path(), fmCreate, output);
  if (format == OutputFormat::Bmp) {
    // As the bitmap's own file save: a 24-bit file carries no colour table.
    if (bitmap->GetPixelFormat() == TPixelFormat::pf24bit) bitmap->SetPalette(nullptr);
    bitmap->SaveToStream(stream);
  } else {
    const TPixelFormat pixelFormat = bitmap->GetPixelFormat();
    if (pixelFormat != TPixelFormat::pf8bit && pixelFormat != TPixelFormat::pf24bit)
      bitmap->SetPixelFormat(TPixelFormat::pf24bit);
    TPngImage image;
    if (progress.Enabled()) image.FOnProgress = progress.Handler("Writing");
    image.AssignFromBitmap(*bitmap);
    bitmap = nullptr;
    graphic.reset();
    image.SaveToStream(stream);
  }
  stream.Close();
  temporary.Commit();
}

}  // namespace nivellum::convert
