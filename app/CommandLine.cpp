/*
 * Command-line parsing and the usage and version texts all work from one constant table of
 * options. ParseCommandLine looks each word up there and copies the row's mode into its result,
 * while UsageText walks the same rows to lay out the help. Nothing here prints or exits: bad input
 * leaves as EUsageError, and an empty argument list returns the default window mode.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <array>

#include "nivellum/Version.h"

namespace nivellum {

namespace {

// Row order is the order of the usage text. A non-empty second field is what makes the parser
// demand an argument.
constexpr std::array kOptions{
    TOptionSpec{"--check-display", "", "check that the screen shows the card unchanged and exit",
                TProgramMode::CheckDisplay},
    TOptionSpec{"--export", "DIR",
                "write grey.png and grey.bmp into DIR and exit; needs no display",
                TProgramMode::Export},
    TOptionSpec{"--help", "", "show this help and exit", TProgramMode::Help},
    TOptionSpec{"--version", "", "show the version and exit", TProgramMode::Version},
};

const TOptionSpec* FindOption(std::string_view name) {
  for (const TOptionSpec& option : kOptions)
    if (option.Name == name) return &option;
  return nullptr;
}

}  // namespace

std::span<const TOptionSpec> ProgramOptions() {
  return kOptions;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  TCommandLine result;
  bool seen = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    // A lone "-" and an empty word are refused here too.
    if (word.size() < 2 || word[0] != '-') throw EUsageError("unexpected argument '" + word + "'");
    const size_t equals = word.find('=');
    // Without '=', find gives npos and substr keeps the whole word. Only the first '=' splits, so
    // "--export=a=b" gives the argument "a=b".
    const std::string_view name = std::string_view(word).substr(0, equals);
    const TOptionSpec* option = FindOption(name);
    if (option == nullptr) throw EUsageError("unknown option '" + std::string(name) + "'");
    if (seen) throw EUsageError("only one option at a time");
    seen = true;
    result.Mode = option->Mode;
    if (option->Argument.empty()) {
      if (equals != std::string::npos)
        throw EUsageError("option '" + std::string(name) + "' takes no argument");
    } else if (equals != std::string::npos) {
      result.Argument = word.substr(equals + 1);
    } else if (i + 1 < arguments.size()) {
      // The next word is taken even if it starts with '-', and the increment keeps the loop from
      // parsing it as an option.
      result.Argument = arguments[++i];
    } else {
      throw EUsageError("option '" + std::string(name) + "' needs an argument " +
                        std::string(option->Argument));
    }
  }
  return result;
}

std::string UsageText() {
  std::string text =
      "Usage: nivellum [OPTION]\n"
      "Shows a grey-level test card for judging a monitor's black level and white level.\n"
      "When the window closes, the card is written to grey.png and grey.bmp in the\n"
      "current directory.\n"
      "\n"
      "Options:\n";
  size_t width = 0;
  // "--check-display" is the widest entry at 15, against 8 + 1 + 3 = 12 for "--export DIR", so
  // help starts after 2 + 15 + 2 = 19 characters.
  for (const TOptionSpec& option : kOptions)
    width = std::max(
        width, option.Name.size() + (option.Argument.empty() ? 0 : 1) + option.Argument.size());
  for (const TOptionSpec& option : kOptions) {
    std::string left(option.Name);
    if (!option.Argument.empty()) left += " " + std::string(option.Argument);
    left.resize(width, ' ');
    text += "  " + left + "  " + std::string(option.Help) + "\n";
  }
  return text;
}

std::string VersionText() {
  return "nivellum " NIVELLUM_VERSION;
}

}  // namespace nivellum
