#pragma once

// One file converted, as nivellum-convert does it for INPUT OUTPUT and for
// each file of a batch, and the progress it reports.

#include <memory>
#include <string>

#include "platform/Graphics.h"
#include "png/PngImage.h"

namespace nivellum::convert {

inline constexpr const char* kProgram = "nivellum-convert";
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

enum class OutputFormat { Png, Bmp };

// The extension without its dot, in lower case; empty when there is none.
std::string ExtensionOf(const std::string& path);

// "nivellum-convert: INPUT: message" on stderr; returns kExitFailure.
int Fail(const std::string& input, const std::string& message);

// Where one conversion's notifications go: a bar of its own, or its share of a
// batch's line.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual bool Enabled() const = 0;
  // A handler for one stage of the conversion, "Reading" or "Writing".
  virtual TProgressEvent Handler(std::string label) = 0;
};

// One conversion's bar on stderr.
class ProgressBar : public ProgressSink {
 public:
  explicit ProgressBar(bool enabled) : FEnabled(enabled) {}
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  bool Enabled() const override { return FEnabled; }
  TProgressEvent Handler(std::string label) override;

  // Ends a bar line left open by a failed operation, so that the error message
  // starts on a line of its own.
  void Finish();

 private:
  void Show(const std::string& label, unsigned percent);

  bool FEnabled;
  bool FLineOpen = false;
};

// Makes a graphic of the class registered for the file's extension and loads
// the file, as the picture object does, but with the codec's progress hooked
// up before the load starts.
std::unique_ptr<TGraphic> LoadGraphic(const std::string& path, ProgressSink& progress);

// Reads input and writes output in the format asked for, through a temporary
// file beside output that replaces it only once complete.
void Convert(const std::string& input, const std::string& output, OutputFormat format,
             ProgressSink& progress);

}  // namespace nivellum::convert
