#pragma once
// The gateway's command line. Every option is read before anything else happens, so that
// --help, --version, --check-config and a mistyped option never reach the platform.
#include <string>
#include <string_view>

namespace ahu {

enum class Action {
  Run,          // start the gateway
  Help,         // print the usage on standard output, exit 0
  Version,      // print the version, exit 0
  CheckConfig,  // check the configuration (config_check.h) and exit
  Fail,         // print the error and the usage on standard error, exit 2
};

struct CommandLine {
  Action action = Action::Run;
  std::string error;  // for Fail: what was wrong
};

// Options, taken in order: --help (-h) and --version act where they stand, an unknown
// option or a missing value fails there. --config-file and --config-dir take their value
// as the next argument or after "="; the configuration reader reads them again itself.
CommandLine ParseCommandLine(int argc, char** argv);

std::string Usage(std::string_view program);
// "ahu-gateway 1.0.0"
std::string VersionText();

}  // namespace ahu
