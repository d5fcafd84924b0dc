#pragma once
// Ending the process at once on a failure it cannot run on with (a start-up check, a
// TLS certificate that cannot be loaded).
#include <string_view>

namespace ahu::log {

// Writes what standard output has gathered (FlushStdout), then `text` and a line feed on
// standard error (each line marked as an error when standard error is the journal's
// stream), and ends the process with exit status 2, without clean-up (std::_Exit:
// no destructors, no atexit handlers, no waiting for other threads).
[[noreturn]] void ExitWithError(std::string_view text);

}  // namespace ahu::log
