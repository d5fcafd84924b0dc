/*
 * Decides from the arguments alone what the program should do, and supplies the usage and version
 * texts. Parsing is a single pass from left to right in which help, version and mistakes return at
 * once, while a configuration check is only remembered until the end. Values of the file options
 * are stepped over and not kept.
 */
#include "app/options.h"

#include <fmt/format.h>

#include "base/text/display.h"

#ifndef AHU_VERSION
// Used only when the build defines no version.
#define AHU_VERSION "unknown"
#endif

namespace ahu {
namespace {

// Each of these takes a value, as the next argument or after "=".
constexpr std::string_view kValueOptions[] = {"--config-file", "--config-dir"};

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  bool check = false;
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    // Position matters: "--help --bad" prints the help, "--bad --help" fails.
    if (arg == "--help" || arg == "-h") return {Action::Help, {}};
    if (arg == "--version") return {Action::Version, {}};
    if (arg == "--check-config") {
      // Acts once the whole line is read: the options after it may name the file.
      check = true;
      continue;
    }
    bool known = false;
    for (std::string_view option : kValueOptions) {
      if (arg == option) {
        if (i + 1 >= argc) return {Action::Fail, fmt::format("option {} needs a value", option)};
        // Steps over the value, so it is not judged as an option even when it begins with a dash.
        ++i;
        known = true;
      } else if (arg.starts_with(option) && arg.size() > option.size() &&
                 arg[option.size()] == '=') {
        // The "=" must follow the name directly, so "--config-files" stays unknown. An empty value
        // after it is accepted.
        known = true;
      }
    }
    if (!known) {
      return {Action::Fail, arg.starts_with("-")
                                ? fmt::format("unknown option {}", text::Displayed(arg))
                                : fmt::format("unexpected argument {}", text::Displayed(arg))};
    }
  }
  return {check ? Action::CheckConfig : Action::Run, {}};
}

std::string Usage(std::string_view program) {
  // {0} repeats the one program argument in both usage lines.
  return fmt::format(
      "Usage: {0} [--config-file NAME] [--config-dir DIR] [--check-config]\n"
      "       {0} --help | --version\n"
      "\n"
      "Connects the terminals of air-handling units to the Nimbra platform.\n"
      "\n"
      "  --config-file NAME  use this configuration file (a name or a path) instead of\n"
      "                      config.toml, config.yaml, ...; also AHU_CONFIG_FILE\n"
      "  --config-dir DIR    look for the configuration file in DIR only; also\n"
      "                      AHU_CONFIG_DIR\n"
      "  --check-config      read the configuration as the gateway would, print the file\n"
      "                      and every key the gateway reads with its value, then each\n"
      "                      setting it cannot work with (an error: a misspelt key, a\n"
      "                      value of the wrong kind, a missing product key, an address\n"
      "                      or directory it could not use) and each that works otherwise\n"
      "                      than it may seem (a warning), and exit: 2 on errors, else 0.\n"
      "                      Contacts nothing.\n"
      "  -h, --help          print this text and exit\n"
      "  --version           print the version and exit\n"
      "\n"
      "Exit status: 0 after SIGINT, SIGQUIT, SIGTERM or SIGABRT; 2 when start-up fails\n"
      "(the reason on standard error) or the command line is wrong.\n",
      program);
}

std::string VersionText() { return std::string("ahu-gateway ") + AHU_VERSION; }

}  // namespace ahu
