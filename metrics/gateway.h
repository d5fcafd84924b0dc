#pragma once
// Every metric of the gateway, declared in one place with its help text. An event is
// counted with one call, from any thread:
//
//   metrics::Gateway().Poll(PollOutcome::Timeout);
//   metrics::Gateway().pollLateness.Observe(seconds);
//   metrics::Gateway().UplinkDropped(Uplink::DevSend, DropReason::StoreFull);
//
// The figures of single terminals live in the terminal table (terminals.h), whose
// handle counts a poll both there and here.
#include <array>
#include <cstddef>
#include <string_view>

#include "base/metrics/metrics.h"

namespace ahu::metrics {

// The label values of each kind, in enum order, are the tables in gateway.cpp.
enum class PollOutcome { Ok, Timeout, CrcError, WriteError, Other };
enum class Uplink { DevLogin, DevLogout, DevSend };
enum class DropReason { NotConnected, StoreFull };
enum class DownlinkDrop { QueueFull, TooLarge };
enum class Command {
  SetPower,
  SetMode,
  SetTemp,
  SetFanLevel,
  SetNewFan,
  SetFanValue,
  SetFan,
  Report,
  Other
};
enum class CommandOutcome { Ok, BadParams, NoTerminal, Failed, NoHandler };
enum class AcceptError { Descriptors, Memory, Aborted, Other };
// Why the gateway closed a terminal connection at its door, before any session.
enum class Refusal { MaxConnections, ProxyHeader, MaxConnsPerAddr, NotAllowed, ProxyFrom };
enum class RequestOutcome { Ok, RequestFailed, BadResponse, Refused, NotRegistered };

inline constexpr size_t kPollOutcomes = 5;
inline constexpr size_t kUplinks = 3;
inline constexpr size_t kDropReasons = 2;
inline constexpr size_t kDownlinkDrops = 2;
inline constexpr size_t kCommands = 9;
inline constexpr size_t kCommandOutcomes = 5;
inline constexpr size_t kAcceptErrors = 4;
inline constexpr size_t kRefusals = 5;
inline constexpr size_t kRequestOutcomes = 5;

// A platform command's name as a label: one of the seven control commands or "report";
// any other name is Other, so that the platform cannot grow the number of series.
Command CommandFromName(std::string_view name);
std::string_view PollOutcomeName(PollOutcome outcome);
// The label values of a command and of its outcome.
std::string_view CommandName(Command command);
std::string_view CommandOutcomeName(CommandOutcome outcome);

template <class E>
constexpr size_t Index(E e) {
  return static_cast<size_t>(e);
}

struct GatewayMetrics {
  GatewayMetrics(Registry& registry);

  // Terminals: both gauges are set from the terminal table at each scrape.
  Gauge& terminalsConnected;
  Gauge& terminalsRegistered;

  // Terminal connections closed because no registration packet had come in time
  // (Server.RegisterWithin).
  Counter& terminalsNotRegistered;

  // Status polls.
  std::array<Counter*, kPollOutcomes> polls;
  Histogram& pollLateness;  // seconds from when a poll was due to when it was written
  void Poll(PollOutcome o) { polls[Index(o)]->Inc(); }

  // Uplink messages on topic "s".
  std::array<Counter*, kUplinks> uplinkPublished;
  std::array<Counter*, kUplinks> uplinkAcknowledged;
  std::array<std::array<Counter*, kDropReasons>, kUplinks> uplinkDropped;
  void UplinkPublished(Uplink u) { uplinkPublished[Index(u)]->Inc(); }
  void UplinkAcknowledged(Uplink u) { uplinkAcknowledged[Index(u)]->Inc(); }
  void UplinkDropped(Uplink u, DropReason r) { uplinkDropped[Index(u)][Index(r)]->Inc(); }

  // The MQTT session.
  Gauge& mqttSessionUp;
  Counter& mqttConnectionAttempts;
  Counter& mqttConnectionLosses;
  Gauge& mqttStoredMessages;  // set from the session at each scrape

  // The on-disk store of uplink messages (Nimbra.StoreDir): every one is set from the
  // store's own figures at each scrape, so the store's path pays nothing for them.
  Gauge& storeEnabled;
  Gauge& storeMessages;
  Gauge& storeBytes;
  Counter& storeWritten;
  Counter& storeForwarded;
  Counter& storeAcknowledged;
  Counter& storeDropped;

  // Platform commands.
  std::array<std::array<Counter*, kCommandOutcomes>, kCommands> commands;
  void CommandDone(Command c, CommandOutcome o) { commands[Index(c)][Index(o)]->Inc(); }
  // Messages from the broker that no handler saw.
  std::array<Counter*, kDownlinkDrops> downlinkDropped;
  void DownlinkDropped(DownlinkDrop d) { downlinkDropped[Index(d)]->Inc(); }

  // The terminal listener.
  std::array<Counter*, kAcceptErrors> acceptErrors;
  void AcceptFailed(AcceptError e) { acceptErrors[Index(e)]->Inc(); }
  std::array<Counter*, kRefusals> terminalsRefused;
  void TerminalRefused(Refusal r) { terminalsRefused[Index(r)]->Inc(); }
  Gauge& draining;  // 1 from the drain's start (SIGUSR1)

  // The platform's HTTP API.
  std::array<Counter*, kRequestOutcomes> registrations;
  std::array<Counter*, kRequestOutcomes> authentications;
  void Registration(RequestOutcome o) { registrations[Index(o)]->Inc(); }
  void Authentication(RequestOutcome o) { authentications[Index(o)]->Inc(); }

  // The status endpoint itself.
  Counter& statusRefused;
};

// The gateway's metrics in the default registry, made at the first call.
GatewayMetrics& Gateway();

}  // namespace ahu::metrics
