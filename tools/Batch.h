#pragma once

// nivellum-convert --to bmp|png [-o DIR] [-j N] FILE...: many files on
// several threads, each output decided before any is written, and one
// progress line for the whole batch.

#include <string>
#include <vector>

#include "tools/Conversion.h"

namespace nivellum::convert {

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

// Every output, decided before any file is written: two inputs that would end
// in the same file, or an output that would replace an input, are refused
// rather than left to whichever thread finishes last. Files are compared as
// the file system knows them, so a symlinked folder or another case of a name
// cannot hide a clash. The first input named keeps a contested output.
std::vector<BatchItem> PlanBatch(const BatchOptions& options);

// Converts the batch; the exit status (kExitFailure when any file failed).
int RunBatch(const BatchOptions& options);

}  // namespace nivellum::convert
