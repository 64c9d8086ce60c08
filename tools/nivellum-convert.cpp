// nivellum-convert: converts between PNG and BMP through the library's
// picture-format registry, one file or a batch of files on several threads,
// and describes PNG and BMP files. This file holds the command line and the
// description; Conversion.cpp converts one file, Batch.cpp runs a batch.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nivellum/Version.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/SourceDateEpoch.h"
#include "platform/SysUtils.h"
#include "platform/TemporaryFile.h"
#include "png/PngImage.h"
#include "tools/Batch.h"
#include "tools/Conversion.h"
#include "tools/ConverterArguments.h"

namespace {

using namespace nivellum;
using namespace nivellum::convert;

// More threads than this only queue for the same cores and memory.
constexpr unsigned long kMaxJobs = 256;

// Goes to stderr after the message of a usage error, while kHelp goes to stdout because it was
// asked for.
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

// Not derived from std::exception, so the handlers for failed conversions pass it by and only
// main's own handler turns it into kExitUsage.
struct UsageError {
  std::string message;
};

// One line per value; control characters inside a value are escaped so that a
// multi-line text chunk stays on its line.
std::string Escaped(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass the test for
    // being below 0x20; as unsigned it is copied unchanged.
    const auto byte = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so that a backslash followed by n in the text prints as \\n
    // and stays distinct from a real line break, printed as \n.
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
  // The point stops the loop above, so zeros before it survive: 10.00000 becomes "10." and then
  // "10", while 0.45455 keeps all its digits.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// Keys come in a fixed order, and a missing background, gamma or time is printed as "none"; text
// lines appear once per entry, or not at all. Print errors are not looked at here but in
// CheckedStandardOutput.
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
    // DecodeTime fills in milliseconds as well, which the printed time leaves out.
    uint16_t year, month, day, hour, minute, second, ms;
    DecodeDate(image.FModifiedTime, year, month, day);
    DecodeTime(image.FModifiedTime, hour, minute, second, ms);
    std::printf("modified: %04u-%02u-%02u %02u:%02u:%02u\n", year, month, day, hour, minute,
                second);
  } else {
    std::printf("modified: none\n");
  }
}

// The figures are those of the bitmap object after loading, not values read from the file's header
// here.
void DescribeBitmap(const TBitmap& bitmap) {
  std::printf("format: BMP\n");
  std::printf("width: %d\n", bitmap.GetWidth());
  std::printf("height: %d\n", bitmap.GetHeight());
  std::printf("bits per pixel: %d\n", BitsPerPixel(bitmap.GetPixelFormat()));
}

// The file is loaded in full before the first line is printed, so one that cannot be loaded leaves
// nothing on stdout. The disabled bar makes LoadGraphic skip the progress handler. Exceptions are
// left to Run, which adds the file's name.
void Describe(const std::string& input) {
  ProgressBar silent(false);
  std::unique_ptr<TGraphic> graphic = LoadGraphic(input, silent);
  if (const auto* png = dynamic_cast<const TPngGraphic*>(graphic.get()); png != nullptr)
    DescribePng(*png->FImage);
  else if (const auto* bitmap = dynamic_cast<const TBitmap*>(graphic.get()); bitmap != nullptr)
    DescribeBitmap(*bitmap);
  else
    throw EInvalidGraphic(Format("Cannot describe a %s", graphic->ClassName()));
}

// Standard output is checked once its text is all written, as coreutils do: a
// full disk or a closed pipe is a failure, not a quiet loss.
int CheckedStandardOutput() {
  // A write that failed earlier can show in ferror although this flush succeeds. With errno
  // cleared first, an unrelated old value is not reported as the cause; the message then simply
  // has no reason.
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return kExitOk;
  const int error = errno;
  const std::string reason = error != 0 ? ": " + SysErrorMessage(error) : std::string();
  std::fprintf(stderr, "%s: write error%s\n", kProgram, reason.c_str());
  return kExitFailure;
}

// Only the name is looked at: "Photo.PNG" gives Png through the lower-cased extension, and a name
// without an extension is refused as a usage error.
OutputFormat OutputFormatOf(const std::string& output) {
  const std::string ext = ExtensionOf(output);
  if (ext == "png") return OutputFormat::Png;
  if (ext == "bmp") return OutputFormat::Bmp;
  throw UsageError{output + ": output must end in .png or .bmp"};
}

// Returns the exit status; mistakes in the arguments are thrown as UsageError for main to report.
// The three informational options count only as the first argument: "-q --help" ends as an unknown
// option.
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
      return CheckedStandardOutput();
    }
    if (first == "--version") {
      std::printf("%s %s\n", kProgram, NIVELLUM_VERSION);
      return CheckedStandardOutput();
    }
    const std::string& input = args[1];
    // Caught here rather than in main so that the message names the input file.
    try {
      Describe(input);
    } catch (const std::exception& e) {
      return Fail(input, ErrorText(e));
    } catch (...) {
      return Fail(input, "Unknown failure");
    }
    return CheckedStandardOutput();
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
      // From here on each argument is a file name, even "-q" or a second "--".
      optionsEnded = true;
    } else if (!optionsEnded && arg == "-q") {
      quiet = true;
    } else if (!optionsEnded && (arg == "--to" || arg == "-o" || arg == "-j")) {
      // Checked before the index moves on. The next argument is taken as the value whatever it
      // looks like, so "-o -q" names a directory "-q".
      if (i + 1 == args.size()) throw UsageError{arg + " needs a value"};
      const std::string& value = args[++i];
      // Any of the three options selects batch mode, so -o or -j without --to is caught after the
      // loop, whatever the order of the options.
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
        // strtoul by itself skips leading blanks and accepts a sign, turning "-1" into a huge
        // number, hence the test for a leading digit. "8x" leaves end at the x, and a number too
        // large for the type sets errno, which is why it was cleared.
        if (value.empty() || value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0 ||
            jobs == 0 || jobs > kMaxJobs)
          throw UsageError{"-j takes a number from 1 to " + std::to_string(kMaxJobs)};
        batchOptions.jobs = static_cast<unsigned>(jobs);
      }
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short to get here and counts as a file name.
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
    // Before any worker starts, so that only the waiting thread takes them.
    TTemporaryFile::RemoveAllOnInterrupt();
    return RunBatch(batchOptions);
  }
  if (files.size() != 2) throw UsageError{"expected INPUT and OUTPUT"};
  const std::string& input = files[0];
  const std::string& output = files[1];
  // Settled before any file is opened, so a wrong output name is a usage error and leaves the disk
  // untouched.
  const OutputFormat format = OutputFormatOf(output);

  // Has to precede Convert, which creates the temporary file that an interrupt should remove.
  TTemporaryFile::RemoveAllOnInterrupt();
  // The bar redraws itself with carriage returns, which would only clutter a log, so it is shown
  // only when stderr is a terminal.
  ProgressBar progress(!quiet && isatty(STDERR_FILENO) == 1);
  try {
    Convert(input, output, format, progress);
  } catch (const std::exception& e) {
    progress.Finish();
    return Fail(input, ErrorText(e));
  } catch (...) {
    progress.Finish();
    return Fail(input, "Unknown failure");
  }
  // Does nothing if the codec's ending notification has already closed the line, or if no bar was
  // drawn.
  progress.Finish();
  return kExitOk;
}

}  // namespace

// Expands the arguments, sets the reproducible time, then runs, and maps what is thrown to an exit
// status: UsageError gives 2, an unmatched pattern or another failure 1.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  try {
    args = ConverterArguments(argc, argv);
  } catch (const UnmatchedPattern& e) {
    return Fail(e.pattern, "no file matches");
  }
  try {
    // Before any thread: the PNG files' tIME for reproducible output.
    if (const std::string problem = UseSourceDateEpoch(); !problem.empty()) {
      std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
      return kExitFailure;
    }
    return Run(args);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "%s: %s\n%s", kProgram, e.message.c_str(), kUsage);
    return kExitUsage;
  } catch (const std::exception& e) {
    // Reached by exceptions that Run did not tie to one input, so the message carries only the
    // program's name.
    std::fprintf(stderr, "%s: %s\n", kProgram, ErrorText(e).c_str());
    return kExitFailure;
  }
}
