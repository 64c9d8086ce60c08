// nivellum-convert: converts between PNG and BMP through the library's
// picture-format registry, one file or a batch of files on several threads,
// and describes PNG and BMP files.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bitmap/BMPExtImage.h"
#include "nivellum/Version.h"
#include "platform/Classes.h"
#include "platform/Directory.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/Picture.h"
#include "platform/ProgramArguments.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"
#include "png/PngImage.h"

namespace {

using namespace nivellum;

constexpr const char* kProgram = "nivellum-convert";
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// More threads than this only queue for the same cores and memory.
constexpr unsigned long kMaxJobs = 256;

constexpr const char* kUsage =
    "usage: nivellum-convert [-q] INPUT OUTPUT\n"
    "       nivellum-convert --to bmp|png [-q] [-o DIR] [-j N] FILE...\n"
    "       nivellum-convert --info INPUT\n"
    "       nivellum-convert --help | --version\n";

constexpr const char* kHelp =
    "Converts between PNG and BMP files and describes them.\n"
    "\n"
    "  nivellum-convert [-q] INPUT OUTPUT   convert; formats by extension (.png, .bmp, any case)\n"
    "  nivellum-convert --to bmp|png [-q] [-o DIR] [-j N] FILE...\n"
    "                                       convert each FILE beside itself or into DIR\n"
    "  nivellum-convert --info INPUT        describe the file, one \"key: value\" per line\n"
    "  nivellum-convert --help | --version\n"
    "\n"
    "  -q      no progress bar\n"
    "  -o DIR  write the outputs into DIR\n"
    "  -j N    convert up to N files at once (default: the number of cores)\n"
    "\n"
    "PNG images are drawn over white; fully transparent pixels take the file's\n"
    "background colour. Exit status: 0 success, 1 failure (of any file), 2 usage\n"
    "error.\n";

struct UsageError {
  std::string message;
};

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The extension without its dot, in lower case; empty when there is none.
std::string ExtensionOf(const std::string& path) {
  const std::string base = BaseName(path);
  const auto dot = base.find_last_of('.');
  if (dot == std::string::npos) return {};
  std::string ext = base.substr(dot + 1);
  for (char& ch : ext)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return ext;
}

// ---------------------------------------------------------------------------
// Progress on stderr, fed by the codec's notifications.

// Where one conversion's notifications go: a bar of its own, or its share of a
// batch's line.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual bool Enabled() const = 0;
  // A handler for one stage of the conversion, "Reading" or "Writing".
  virtual TProgressEvent Handler(std::string label) = 0;
};

class ProgressBar : public ProgressSink {
 public:
  explicit ProgressBar(bool enabled) : FEnabled(enabled) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool Enabled() const override { return FEnabled; }

  TProgressEvent Handler(std::string label) override {
    return [this, label = std::move(label)](TObject*, TProgressStage stage, uint8_t percent, bool,
                                            const TRect&, const std::string&) {
      Show(label, stage == psEnding ? 100 : percent);
      if (stage == psEnding) Finish();
    };
  }

  // Ends a bar line left open by a failed operation, so that the error message
  // starts on a line of its own.
  void Finish() {
    if (!FLineOpen) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    FLineOpen = false;
  }

 private:
  void Show(const std::string& label, unsigned percent) {
    if (percent > 100) percent = 100;
    constexpr unsigned kWidth = 30;
    const unsigned filled = percent * kWidth / 100;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    std::fprintf(stderr, "\r%s [%s] %3u%%", label.c_str(), bar.c_str(), percent);
    std::fflush(stderr);
    FLineOpen = true;
  }

  bool FEnabled;
  bool FLineOpen = false;
};

// Output through a temporary file beside the target (platform/TemporaryFile.h).
using TemporaryOutput = TTemporaryFile;

// ---------------------------------------------------------------------------

// Makes a graphic of the class registered for the file's extension and loads
// the file, as the picture object does, but with the codec's progress hooked
// up before the load starts.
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

void Put32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

void WritePlainRgbAsBmp(const TPngImage& image, const std::string& path) {
  const size_t width = image.FWidth, height = image.FHeight;
  const size_t rowBytes = (width * 3 + 3) / 4 * 4;
  const auto pixelBytes = static_cast<uint32_t>(rowBytes * height);
  // The 24-bit file header and information header, without a colour table.
  uint8_t head[54] = {'B', 'M'};
  Put32(head + 2, 54 + pixelBytes);
  Put32(head + 10, 54);
  Put32(head + 14, 40);
  Put32(head + 18, static_cast<uint32_t>(width));
  Put32(head + 22, static_cast<uint32_t>(height));
  head[26] = 1;
  head[28] = 24;
  Put32(head + 34, pixelBytes);
  TFileStream stream(path, fmCreate);
  stream.WriteBuffer(head, sizeof head);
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
    stream.WriteBuffer(block.data(), static_cast<int64_t>(rows * rowBytes));
    done += rows;
  }
}

enum class OutputFormat { Png, Bmp };

void Convert(const std::string& input, const std::string& output, OutputFormat format,
             ProgressSink& progress) {
  std::unique_ptr<TGraphic> graphic = LoadGraphic(input, progress);
  auto* png = dynamic_cast<TPngGraphic*>(graphic.get());
  auto* loadedBitmap = dynamic_cast<TBitmap*>(graphic.get());
  if (png == nullptr && loadedBitmap == nullptr)
    throw EInvalidGraphic(Format("Cannot convert a %s", graphic->ClassName()));

  if (png != nullptr && format == OutputFormat::Bmp && IsPlainRgb(*png->FImage)) {
    TemporaryOutput temporary(output);
    WritePlainRgbAsBmp(*png->FImage, temporary.Path());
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

  TemporaryOutput temporary(output);
  if (format == OutputFormat::Bmp) {
    if (auto* ext = dynamic_cast<TExtBitmap*>(bitmap); ext != nullptr) {
      ext->SaveToFile(temporary.Path());
    } else {
      TExtBitmap copy;
      copy.Assign(bitmap);
      copy.SaveToFile(temporary.Path());
    }
  } else {
    const TPixelFormat pixelFormat = bitmap->GetPixelFormat();
    if (pixelFormat != TPixelFormat::pf8bit && pixelFormat != TPixelFormat::pf24bit)
      bitmap->SetPixelFormat(TPixelFormat::pf24bit);
    TPngImage image;
    if (progress.Enabled()) image.FOnProgress = progress.Handler("Writing");
    image.AssignFromBitmap(*bitmap);
    bitmap = nullptr;
    graphic.reset();
    image.SaveToFile(temporary.Path());
  }
  temporary.Commit();
}

// One line per value; control characters inside a value are escaped so that a
// multi-line text chunk stays on its line.
std::string Escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto byte = static_cast<unsigned char>(ch);
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

// gAMA stores five decimal places; more would only show binary noise.
std::string GammaText(double gamma) {
  char text[64];
  std::snprintf(text, sizeof text, "%.5f", gamma);
  std::string s = text;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void DescribePng(const TPngImage& image) {
  std::printf("format: PNG\n");
  std::printf("width: %u\n", image.FWidth);
  std::printf("height: %u\n", image.FHeight);
  std::printf("bit depth: %d\n", image.FBitDepth);
  std::printf("color type: %d\n", image.FColorType);
  std::printf("interlace: %d\n", image.FInterlaceMethod);
  std::printf("channels: %d\n", image.FChannels);
  if (image.FTextList)
    for (const std::string& line : *image.FTextList)
      std::printf("text: %s\n", Escaped(line).c_str());
  if (image.FTransparent) {
    const TColor c = image.FBackgroundColor;
    std::printf("background: #%02X%02X%02X\n", GetRValue(c), GetGValue(c), GetBValue(c));
  } else {
    std::printf("background: none\n");
  }
  if (image.FFileGamma != 0.0)
    std::printf("gamma: %s\n", GammaText(image.FFileGamma).c_str());
  else
    std::printf("gamma: none\n");
  // A read leaves the time at zero when the file has no tIME chunk.
  if (image.FModifiedTime != 0.0) {
    uint16_t year, month, day, hour, minute, second, ms;
    DecodeDate(image.FModifiedTime, year, month, day);
    DecodeTime(image.FModifiedTime, hour, minute, second, ms);
    std::printf("modified: %04u-%02u-%02u %02u:%02u:%02u\n", year, month, day, hour, minute,
                second);
  } else {
    std::printf("modified: none\n");
  }
}

void DescribeBitmap(const TBitmap& bitmap) {
  std::printf("format: BMP\n");
  std::printf("width: %d\n", bitmap.GetWidth());
  std::printf("height: %d\n", bitmap.GetHeight());
  std::printf("bits per pixel: %d\n", BitsPerPixel(bitmap.GetPixelFormat()));
}

void Describe(const std::string& input) {
  ProgressBar silent(false);
  std::unique_ptr<TGraphic> graphic = LoadGraphic(input, silent);
  if (const auto* png = dynamic_cast<const TPngGraphic*>(graphic.get()); png != nullptr)
    DescribePng(*png->FImage);
  else if (const auto* bitmap = dynamic_cast<const TBitmap*>(graphic.get()); bitmap != nullptr)
    DescribeBitmap(*bitmap);
  else
    throw EInvalidGraphic(Format("Cannot describe a %s", graphic->ClassName()));
  std::fflush(stdout);
}

OutputFormat OutputFormatOf(const std::string& output) {
  const std::string ext = ExtensionOf(output);
  if (ext == "png") return OutputFormat::Png;
  if (ext == "bmp") return OutputFormat::Bmp;
  throw UsageError{output + ": output must end in .png or .bmp"};
}

int Fail(const std::string& input, const std::string& message) {
  std::fprintf(stderr, "%s: %s: %s\n", kProgram, input.c_str(), message.c_str());
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// Many files at once.

// One line on a terminal for the whole batch: files done out of all, and a bar
// of the work done, counting each running file by its stages' notifications.
// Workers report from their own threads, so everything goes through one lock.
class BatchProgress {
 public:
  BatchProgress(size_t files, bool enabled) : FEnabled(enabled), FShare(files, 0.0) {}
  BatchProgress(const BatchProgress&) = delete;
  BatchProgress& operator=(const BatchProgress&) = delete;

  bool Enabled() const { return FEnabled; }

  void Update(size_t file, double share) {
    const std::lock_guard lock(FMutex);
    // An interlaced picture starts its count again at each pass; the line
    // only ever moves forward.
    FShare[file] = std::max(FShare[file], std::clamp(share, 0.0, 1.0));
    Draw();
  }

  void Done(size_t file) {
    const std::lock_guard lock(FMutex);
    FShare[file] = 1.0;
    ++FDone;
    Draw();
  }

  // The message takes a line of its own; the batch's line is drawn again
  // below it.
  void Failed(size_t file, const std::string& message) {
    const std::lock_guard lock(FMutex);
    Erase();
    std::fputs(message.c_str(), stderr);
    std::fflush(stderr);
    FShare[file] = 1.0;
    ++FDone;
    FShown.clear();
    Draw();
  }

  void Finish() {
    const std::lock_guard lock(FMutex);
    if (!FEnabled || FShown.empty()) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
    FShown.clear();
  }

 private:
  void Draw() {
    if (!FEnabled) return;
    double work = 0.0;
    for (const double share : FShare) work += share;
    const size_t total = FShare.size();
    const auto percent = static_cast<unsigned>(work * 100.0 / static_cast<double>(total));
    constexpr unsigned kWidth = 30;
    const unsigned filled = std::min(percent, 100u) * kWidth / 100;
    std::string bar(filled, '#');
    bar.append(kWidth - filled, '.');
    char line[128];
    std::snprintf(line, sizeof line, "Converting %zu/%zu [%s] %3u%%", FDone, total, bar.c_str(),
                  std::min(percent, 100u));
    // Rows arrive far more often than the line changes.
    if (FShown == line) return;
    std::fprintf(stderr, "\r%s", line);
    std::fflush(stderr);
    FShown = line;
  }

  // Blanks the line, so that a message written over it leaves nothing behind.
  void Erase() {
    if (!FEnabled || FShown.empty()) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(FShown.size()), "");
  }

  const bool FEnabled;
  std::mutex FMutex;
  std::vector<double> FShare;
  size_t FDone = 0;
  std::string FShown;
};

// One file's notifications, as its share of the batch's line: each stage that
// reports (reading a PNG, writing a PNG) counts for an equal part of the file.
class BatchFileProgress : public ProgressSink {
 public:
  BatchFileProgress(BatchProgress& batch, size_t file, int stages)
      : FBatch(batch), FFile(file), FStages(std::max(stages, 1)) {}

  bool Enabled() const override { return FBatch.Enabled(); }

  TProgressEvent Handler(std::string) override {
    const int stage = FNextStage++;
    return [this, stage](TObject*, TProgressStage progressStage, uint8_t percent, bool,
                         const TRect&, const std::string&) {
      const double done = progressStage == psEnding ? 100.0 : std::min<double>(percent, 100.0);
      FBatch.Update(FFile, (stage + done / 100.0) / FStages);
    };
  }

 private:
  BatchProgress& FBatch;
  const size_t FFile;
  const int FStages;
  int FNextStage = 0;
};

struct BatchOptions {
  OutputFormat format = OutputFormat::Bmp;
  std::string directory;  // empty: beside each input
  unsigned jobs = 0;      // 0: one per core
  bool quiet = false;
  std::vector<std::string> files;
};

struct BatchItem {
  std::string input;
  std::string output;
  std::string refusal;  // why the file is not converted at all; empty when it is
};

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// The input's name with the new extension, beside the input or in the
// directory asked for.
std::string BatchOutputName(const std::string& input, const BatchOptions& options) {
  std::string base = BaseName(input);
  const auto dot = base.find_last_of('.');
  if (dot != std::string::npos) base.erase(dot);
  base += options.format == OutputFormat::Bmp ? ".bmp" : ".png";
  if (!options.directory.empty()) return JoinPath(options.directory, base);
  if (input.find('/') == std::string::npos) return base;
  return JoinPath(DirectoryOf(input), base);
}

// Every output is decided before any file is written: two inputs that would
// end in the same file, or an output that would replace an input, are refused
// rather than left to whichever thread finishes last. The first input named
// keeps a contested output.
std::vector<BatchItem> PlanBatch(const BatchOptions& options) {
  std::vector<BatchItem> items;
  std::set<std::string> inputs;
  for (const std::string& file : options.files) inputs.insert(ExpandFileName(file));
  std::vector<std::pair<std::string, std::string>> claimed;  // full output, input
  for (const std::string& file : options.files) {
    BatchItem item{file, BatchOutputName(file, options), {}};
    const std::string full = ExpandFileName(item.output);
    const auto owner = std::find_if(claimed.begin(), claimed.end(),
                                    [&](const auto& claim) { return claim.first == full; });
    if (owner != claimed.end())
      item.refusal = "output " + item.output + " is also the output of " + owner->second;
    else if (inputs.count(full) != 0)
      item.refusal = "output " + item.output + " is also an input";
    else
      claimed.emplace_back(full, file);
    items.push_back(std::move(item));
  }
  return items;
}

int RunBatch(const BatchOptions& options) {
  if (!options.directory.empty()) {
    const std::string problem = DirectoryProblem(options.directory);
    if (!problem.empty()) return Fail(options.directory, problem);
  }
  const std::vector<BatchItem> items = PlanBatch(options);
  unsigned jobs =
      options.jobs != 0 ? options.jobs : std::max(1u, std::thread::hardware_concurrency());
  jobs = static_cast<unsigned>(std::min<size_t>(jobs, items.size()));

  BatchProgress progress(items.size(), !options.quiet && isatty(STDERR_FILENO) == 1);
  std::atomic<size_t> next{0};
  std::atomic<bool> anyFailed{false};
  const auto work = [&] {
    for (size_t i = next++; i < items.size(); i = next++) {
      const BatchItem& item = items[i];
      std::string error = item.refusal;
      if (error.empty()) {
        const int stages = (ExtensionOf(item.input) == "png" ? 1 : 0) +
                           (options.format == OutputFormat::Png ? 1 : 0);
        BatchFileProgress fileProgress(progress, i, stages);
        try {
          Convert(item.input, item.output, options.format, fileProgress);
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = "Unknown failure";
        }
      }
      if (error.empty()) {
        progress.Done(i);
      } else {
        anyFailed = true;
        progress.Failed(i, std::string(kProgram) + ": " + item.input + ": " + error + "\n");
      }
    }
  };
  std::vector<std::thread> workers;
  for (unsigned n = 1; n < jobs; ++n) workers.emplace_back(work);
  work();
  for (std::thread& worker : workers) worker.join();
  progress.Finish();
  return anyFailed ? kExitFailure : kExitOk;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) throw UsageError{"missing arguments"};
  const std::string& first = args[0];
  if (first == "--help" || first == "--version" || first == "--info") {
    if (first == "--info") {
      if (args.size() != 2) throw UsageError{"--info takes one INPUT"};
    } else if (args.size() != 1) {
      throw UsageError{first + " takes no arguments"};
    }
    if (first == "--help") {
      std::fputs(kHelp, stdout);
      return kExitOk;
    }
    if (first == "--version") {
      std::printf("%s %s\n", kProgram, NIVELLUM_VERSION);
      return kExitOk;
    }
    const std::string& input = args[1];
    try {
      Describe(input);
    } catch (const std::exception& e) {
      return Fail(input, e.what());
    } catch (...) {
      return Fail(input, "Unknown failure");
    }
    return kExitOk;
  }

  bool quiet = false;
  bool optionsEnded = false;
  bool batch = false;
  bool formatGiven = false;
  BatchOptions batchOptions;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg == "-q") {
      quiet = true;
    } else if (!optionsEnded && (arg == "--to" || arg == "-o" || arg == "-j")) {
      if (i + 1 == args.size()) throw UsageError{arg + " needs a value"};
      const std::string& value = args[++i];
      batch = true;
      if (arg == "--to") {
        if (value == "bmp")
          batchOptions.format = OutputFormat::Bmp;
        else if (value == "png")
          batchOptions.format = OutputFormat::Png;
        else
          throw UsageError{"--to takes bmp or png"};
        formatGiven = true;
      } else if (arg == "-o") {
        if (value.empty()) throw UsageError{"-o needs a directory"};
        batchOptions.directory = value;
      } else {
        char* end = nullptr;
        errno = 0;
        const unsigned long jobs = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 ||
            jobs == 0 || jobs > kMaxJobs)
          throw UsageError{"-j takes a number from 1 to " + std::to_string(kMaxJobs)};
        batchOptions.jobs = static_cast<unsigned>(jobs);
      }
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else {
      files.push_back(arg);
    }
  }
  if (batch) {
    if (!formatGiven) throw UsageError{"-o and -j need --to"};
    if (files.empty()) throw UsageError{"expected FILE..."};
    batchOptions.quiet = quiet;
    batchOptions.files = std::move(files);
    // Read before any worker starts.
    TemporaryOutput::PrepareForThreads();
    return RunBatch(batchOptions);
  }
  if (files.size() != 2) throw UsageError{"expected INPUT and OUTPUT"};
  const std::string& input = files[0];
  const std::string& output = files[1];
  const OutputFormat format = OutputFormatOf(output);

  ProgressBar progress(!quiet && isatty(STDERR_FILENO) == 1);
  try {
    Convert(input, output, format, progress);
  } catch (const std::exception& e) {
    progress.Finish();
    return Fail(input, e.what());
  } catch (...) {
    progress.Finish();
    return Fail(input, "Unknown failure");
  }
  progress.Finish();
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  try {
    return Run(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, e.message.c_str(), kUsage);
    return kExitUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kProgram, e.what());
    return kExitFailure;
  }
}
