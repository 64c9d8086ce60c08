#pragma once

// The program's options. Each is one row of ProgramOptions(); the usage text
// is made from that table, and main() acts on the mode a row names.

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nivellum {

enum class TProgramMode {
  Window,  // no option: the test card window, as always
  Help,
  Version,
  Export,
  CheckDisplay,  // the window, a report on how the card reaches the screen, no files
};

struct TOptionSpec {
  std::string_view Name;      // "--export"
  std::string_view Argument;  // placeholder of its one argument ("DIR"), empty if none
  std::string_view Help;      // one line for the usage text
  TProgramMode Mode;
};

std::span<const TOptionSpec> ProgramOptions();

struct TCommandLine {
  TProgramMode Mode = TProgramMode::Window;
  // The option's argument, for options that take one.
  std::string Argument;
};

// Arguments the program does not understand; the message is one line.
class EUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Arguments without the program name. At most one option; "--name VALUE" and
// "--name=VALUE" both give an option its argument.
TCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The usage text, ending with a line break.
std::string UsageText();

// "nivellum 1.3.0.3"
std::string VersionText();

}  // namespace nivellum
