#pragma once
// Internal to the log: where records go and how they look there.

namespace ahu::log {

// Whether a test sink has taken the place of standard output.
bool SinkActive();
// Whether tags are coloured on standard output (decided at the first call).
bool ColorOnStdout();

}  // namespace ahu::log
