#include "tools/Batch.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Directory.h"
#include "platform/Exceptions.h"
#include "platform/FileIdentity.h"
#include "platform/SysUtils.h"

namespace nivellum::convert {

namespace {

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

// A folder that ends in a separator or is a drive ("C:") takes the name as it
// is; BaseName knows which separators the system has.
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (BaseName(directory).empty()) return directory + name;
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
  // The input's folder part as it was given, whatever its separators.
  return input.substr(0, input.size() - BaseName(input).size()) + base;
}

}  // namespace

std::vector<BatchItem> PlanBatch(const BatchOptions& options) {
  std::vector<BatchItem> items;
  std::set<TFileIdentity> inputs;
  for (const std::string& file : options.files) inputs.insert(FileIdentityOf(file));
  std::map<TFileIdentity, std::string> claimed;  // output, the input that has it
  for (const std::string& file : options.files) {
    BatchItem item{file, BatchOutputName(file, options), {}};
    const TFileIdentity output = FileIdentityOf(item.output);
    if (const auto owner = claimed.find(output); owner != claimed.end())
      item.refusal = "output " + item.output + " is also the output of " + owner->second;
    else if (inputs.count(output) != 0)
      item.refusal = "output " + item.output + " is also an input";
    else
      claimed.emplace(output, file);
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
          error = ErrorText(e);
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

}  // namespace nivellum::convert
