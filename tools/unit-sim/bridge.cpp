/*
 * Carries bytes both ways between a gateway connection and a unit's serial line on one thread,
 * using poll. Run waits on the socket, the pty master and the stop signal together and hands each
 * ready side to FromGateway or FromUnit; an empty optional from these means carry on, a
 * BridgeResult ends the bridge. Faults touch only the direction from unit to gateway. The master
 * is expected to be non-blocking, because its readers loop until read has nothing more to give.
 */
#include "bridge.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "console.h"
#include "net.h"

namespace ahu::unitsim {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxChunk = 4096;

// Reads what the unit sent until the line has been quiet for `gap`.
std::vector<uint8_t> ReadChunk(int master, std::chrono::milliseconds gap) {
  std::vector<uint8_t> chunk;
  uint8_t buffer[512];
  // The limit is tested before each read of up to 512 bytes, so a chunk can end somewhat above it:
  // 4095 bytes may still grow to 4607.
  while (chunk.size() < kMaxChunk) {
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) {
      chunk.insert(chunk.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd pfd{master, POLLIN, 0};
    // Each arrival starts the gap anew; only a full gap without data ends the chunk.
    if (poll(&pfd, 1, static_cast<int>(gap.count())) <= 0) break;
  }
  return chunk;
}

class Bridge {
 public:
  Bridge(int socket, int master, const std::string& id, const BridgeSettings& settings,
         const StopSignal& stop)
      : socket_(socket), master_(master), id_(id), settings_(settings), stop_(stop) {}

  BridgeResult Run();

 private:
  std::optional<BridgeResult> FromGateway();
  std::optional<BridgeResult> FromUnit();
  std::optional<BridgeResult> Send(std::span<const uint8_t> bytes);
  int PollTimeout(Clock::time_point deadline) const;

  int socket_;
  int master_;
  const std::string& id_;
  const BridgeSettings& settings_;
  const StopSignal& stop_;
};

int Bridge::PollTimeout(Clock::time_point deadline) const {
  if (!settings_.lifetime) return -1;
  // Rounded up, so that 0.4 ms left waits 1 ms instead of polling with 0 in a tight loop until the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

BridgeResult Bridge::Run() {
  // Without a lifetime the deadline is simply now, and both places that use it test lifetime
  // first.
  const auto deadline = Clock::now() + settings_.lifetime.value_or(std::chrono::milliseconds(0));
  while (true) {
    pollfd fds[3] = {{socket_, POLLIN, 0}, {master_, POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    const int n = poll(fds, 3, PollTimeout(deadline));
    if (n < 0 && errno != EINTR) return {BridgeEnd::kLost, std::strerror(errno)};
    // Stop and lifetime come before the data, so steady traffic cannot put off the end. An
    // interrupted poll passes through these checks too.
    if (stop_.Fired()) return {BridgeEnd::kStopped, ""};
    if (settings_.lifetime && Clock::now() >= deadline) return {BridgeEnd::kLifetimeOver, ""};
    if (n <= 0) continue;
    if (fds[0].revents != 0) {
      if (auto end = FromGateway()) return *end;
    }
    if (fds[1].revents != 0) {
      if (auto end = FromUnit()) return *end;
    }
  }
}

std::optional<BridgeResult> Bridge::FromGateway() {
  uint8_t buffer[4096];
  const ssize_t n = read(socket_, buffer, sizeof buffer);
  if (n == 0) return BridgeResult{BridgeEnd::kGatewayClosed, ""};
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return BridgeResult{BridgeEnd::kLost, std::strerror(errno)};
  }
  std::string error;
  if (!WriteAll(master_, {buffer, static_cast<std::size_t>(n)}, stop_, error)) {
    // A write that fails after stop has fired is reported as a stop, not as a lost line.
    if (stop_.Fired()) return BridgeResult{BridgeEnd::kStopped, ""};
    return BridgeResult{BridgeEnd::kLost, "serial line: " + error};
  }
  return std::nullopt;
}

std::optional<BridgeResult> Bridge::FromUnit() {
  std::vector<uint8_t> chunk = ReadChunk(master_, settings_.packGap);
  if (chunk.empty()) return std::nullopt;
  const Faults& faults = settings_.faults;
  // The answer has been read by now, so swallowed bytes do not pile up in the pty and reach the
  // gateway later.
  if (faults.silent) {
    Say("unit {}: silent: {} answer bytes swallowed", id_, chunk.size());
    return std::nullopt;
  }
  const bool status = IsStatusAnswer(chunk);
  // The offset is 103, so the chunk needs at least 104 bytes. The flip comes before the split,
  // which lets both faults act on one answer.
  if (status && faults.badCrc && chunk.size() > kCorruptedOffset) {
    chunk[kCorruptedOffset] ^= 0xFF;
  }
  // With splitAt at 100, an answer of 105 bytes goes out as 100 and then 5, while one of exactly
  // 100 is sent whole.
  if (!status || !faults.split || chunk.size() <= settings_.splitAt) return Send(chunk);

  const std::span<const uint8_t> all(chunk);
  if (auto end = Send(all.first(settings_.splitAt))) return end;
  Say("unit {}: split: {} bytes sent, {} more in {} ms", id_, settings_.splitAt,
      chunk.size() - settings_.splitAt, settings_.splitDelay.count());
  if (!stop_.SleepFor(settings_.splitDelay)) return BridgeResult{BridgeEnd::kStopped, ""};
  return Send(all.subspan(settings_.splitAt));
}

std::optional<BridgeResult> Bridge::Send(std::span<const uint8_t> bytes) {
  std::string error;
  if (WriteAll(socket_, bytes, stop_, error)) return std::nullopt;
  if (stop_.Fired()) return BridgeResult{BridgeEnd::kStopped, ""};
  return BridgeResult{BridgeEnd::kLost, error};
}

}  // namespace

bool IsStatusAnswer(const std::vector<uint8_t>& chunk) {
  // The size test comes first to keep the three indexes in range; a shorter chunk is not a status
  // answer.
  return chunk.size() >= 3 && chunk[0] == 0x02 && chunk[1] == 0x03 && chunk[2] == 0xA8;
}

BridgeResult RunBridge(int socket, int master, const std::string& id,
                       const BridgeSettings& settings, const StopSignal& stop) {
  return Bridge(socket, master, id, settings, stop).Run();
}

void DiscardPending(int master) {
  uint8_t buffer[512];
  while (read(master, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace ahu::unitsim
