// unit-sim: simulated cellular terminals with their air-handling units (see --help).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "console.h"
#include "net.h"
#include "options.h"
#include "terminal.h"

namespace {

using ahu::unitsim::Options;
using ahu::unitsim::Terminal;

// With a seed option the same units get the same seeds on each run; without one the base is drawn
// at random.
std::vector<std::unique_ptr<Terminal>> MakeTerminals(const Options& options) {
  const uint64_t base = options.seed.value_or(std::random_device{}());
  std::vector<std::unique_ptr<Terminal>> terminals;
  for (std::size_t i = 0; i < options.units.size(); ++i) {
    // Distinct, reproducible streams per unit.
    const uint64_t seed = base + 0x9E3779B97F4A7C15ull * (i + 1);
    terminals.push_back(std::make_unique<Terminal>(options.units[i], options, seed));
  }
  return terminals;
}

// Waits for SIGINT or SIGTERM, or until every terminal has ended on its own.
void WaitForEnd(const sigset_t& signals, const std::vector<std::unique_ptr<Terminal>>& all) {
  // Waiting in slices of 0.1 s lets the loop look about ten times a second whether the terminals
  // have ended.
  const timespec slice{0, 100'000'000};
  while (true) {
    const int signal = sigtimedwait(&signals, nullptr, &slice);
    // A timeout or an interrupted wait gives -1 and falls through to the check of the terminals.
    if (signal > 0) {
      ahu::unitsim::Say("unit-sim: {} received, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
      return;
    }
    bool allEnded = true;
    for (const auto& t : all) allEnded = allEnded && t->Finished();
    if (allEnded) return;
  }
}

}  // namespace

// Exit status: 0 after help or a normal end, 1 when a terminal reports a failed connect, 2 for bad
// options or terminals that could not be made.
int main(int argc, char** argv) {
  const auto parsed = ahu::unitsim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::fputs(parsed.message.c_str(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "unit-sim: %s (see --help)\n", parsed.message.c_str());
    return 2;
  }
  const Options& options = *parsed.options;

  // Signals are taken by sigtimedwait only; every thread started below inherits the mask.
  signal(SIGPIPE, SIG_IGN);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked signals stay pending until sigtimedwait takes them, instead of ending the process by
  // their default action. This has to precede the first Start.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<std::unique_ptr<Terminal>> terminals;
  try {
    terminals = MakeTerminals(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unit-sim: %s\n", e.what());
    return 2;
  }
  ahu::unitsim::Say("unit-sim: {} unit(s), gateway {}", terminals.size(),
                    ahu::unitsim::JoinHostPort(options.host, options.port));
  for (auto& t : terminals) t->Start();
  WaitForEnd(signals, terminals);
  // All are told to stop before the first Join, so they wind down side by side and not one after
  // another.
  for (auto& t : terminals) t->Stop();
  bool connectFailed = false;
  for (auto& t : terminals) {
    t->Join();
    connectFailed = connectFailed || t->ConnectFailed();
  }
  ahu::unitsim::Say("unit-sim: stopped");
  return connectFailed ? 1 : 0;
}
