/*
 * Builds the gateway's fixed set of metric series and turns enum values into the label text those
 * series carry. Constant name tables, indexed by enum value, are the shared base: the constructor
 * registers one counter per table entry, and the small name functions read the same tables back.
 * Gateway() constructs the whole set once, on the default registry, so every series is registered
 * before its first event. After that, counting is only an array lookup by enum value and an
 * increment, with no search by name.
 */
#include "metrics/gateway.h"

#include <string>

namespace ahu::metrics {
namespace {

// Position is the only link between a name and its enumerator, here and in the tables below:
// PollOutcome::CrcError is 2, so it reads entry 2, "crc_error". A new enumerator needs its count
// in the header raised and its name put at the same position. With too few names the array still
// compiles and the last entries are empty labels; too many do not compile.
constexpr std::array<std::string_view, kPollOutcomes> kPollOutcomeNames = {
    "ok", "timeout", "crc_error", "write_error", "other"};
// Used for three metrics: the published and acknowledged counters take these as their varying
// label, and the dropped counters take them as the outer label. A changed name therefore changes
// the series of all three.
constexpr std::array<std::string_view, kUplinks> kUplinkNames = {"devLogin", "devLogout",
                                                                 "devSend"};
constexpr std::array<std::string_view, kDropReasons> kDropReasonNames = {"not_connected",
                                                                         "store_full"};
constexpr std::array<std::string_view, kDownlinkDrops> kDownlinkDropNames = {"queue_full",
                                                                             "too_large"};
// "other" must stay last, because CommandFromName leaves the last entry out of its search. A new
// command goes before it, here and in the enum alike.
constexpr std::array<std::string_view, kCommands> kCommandNames = {
    "setPower",    "setMode", "setTemp", "setFanLevel", "setNewFan",
    "setFanValue", "setFan",  "report",  "other"};
constexpr std::array<std::string_view, kCommandOutcomes> kCommandOutcomeNames = {
    "ok", "bad_params", "no_terminal", "failed", "no_handler"};
constexpr std::array<std::string_view, kAcceptErrors> kAcceptErrorNames = {"descriptors", "memory",
                                                                           "aborted", "other"};
constexpr std::array<std::string_view, kRefusals> kRefusalNames = {
    "max_connections", "proxy_header", "max_conns_per_addr", "not_allowed", "proxy_from"};
// Shared by the registration and the authentication counters, so an outcome added for one of them
// also creates a series for the other.
constexpr std::array<std::string_view, kRequestOutcomes> kRequestOutcomeNames = {
    "ok", "request_failed", "bad_response", "refused", "not_registered"};

// Registers one counter for each entry of `values`, all under the same metric name and help, and
// returns them in table order so that an enum value can index the result. N is deduced from the
// table, which ties the array's size to it. `outer` holds labels common to the whole row: with
// {command, setPower} and label "outcome", the first series is command="setPower", outcome="ok".
template <size_t N>
std::array<Counter*, N> Counters(Registry& r, std::string_view name, std::string_view help,
                                 std::string_view label,
                                 const std::array<std::string_view, N>& values, Labels outer = {}) {
  std::array<Counter*, N> out{};
  for (size_t i = 0; i < N; ++i) {
    // A fresh copy on each pass: the labels are moved into the registry call below, and the next
    // series must start from the outer labels alone.
    Labels labels = outer;
    labels.emplace_back(std::string(label), std::string(values[i]));
    // Only the address is kept, so the registry must own the counter and leave it in place for as
    // long as these metrics are used.
    out[i] = &r.NewCounter(name, help, std::move(labels));
  }
  return out;
}

// Bounds in seconds: a poll is written on time within a millisecond or two on a quiet
// machine, and tens of milliseconds late when the event loop is busy.
std::vector<double> LatenessBounds() {
  // The bounds must stay in ascending order. A poll written 3 ms late falls between 0.0025 and
  // 0.005.
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

}  // namespace

Command CommandFromName(std::string_view name) {
  // Stops before the last entry, so "setTemp" matches at 2 and becomes Command::SetTemp, while the
  // literal text "other" matches nothing and gets the same result from the fallback. The
  // comparison is exact: "settemp" or an empty name is Other too.
  for (size_t i = 0; i + 1 < kCommands; ++i) {
    if (kCommandNames[i] == name) return static_cast<Command>(i);
  }
  return Command::Other;
}

// The argument must be a declared enumerator, as the index is not checked. The view points at a
// string literal, so it stays valid for the whole run; the same holds for the two functions below.
std::string_view PollOutcomeName(PollOutcome outcome) { return kPollOutcomeNames[Index(outcome)]; }
std::string_view CommandName(Command command) { return kCommandNames[Index(command)]; }
std::string_view CommandOutcomeName(CommandOutcome outcome) {
  return kCommandOutcomeNames[Index(outcome)];
}

// Members are initialized in the order the header declares them, whatever the order here, so a new
// metric belongs at the same place in both. The references have to be bound in this list; the
// two-dimensional arrays are filled in the body.
GatewayMetrics::GatewayMetrics(Registry& r)
    : terminalsConnected(
          r.NewGauge("ahu_gateway_terminals_connected", "Terminal connections open now.")),
      terminalsRegistered(r.NewGauge("ahu_gateway_terminals_registered",
                                     "Terminals that sent their identity and are announced to "
                                     "the platform now.")),
      terminalsNotRegistered(
          r.NewCounter("ahu_gateway_terminals_not_registered_total",
                       "Terminal connections closed, never announced, because no registration "
                       "packet had arrived within Server.RegisterWithin.")),
      polls(Counters(r, "ahu_gateway_polls_total",
                     "Status polls by outcome: ok (a valid answer), timeout (no answer within "
                     "the reply deadline), crc_error, write_error, other.",
                     "outcome", kPollOutcomeNames)),
      pollLateness(r.NewHistogram("ahu_gateway_poll_lateness_seconds",
                                  "Seconds from when a status poll was due to when it was "
                                  "written to the terminal.",
                                  LatenessBounds())),
      uplinkPublished(Counters(r, "ahu_gateway_uplink_published_total",
                               "Uplink messages handed to the MQTT session for publishing.",
                               "message", kUplinkNames)),
      uplinkAcknowledged(Counters(r, "ahu_gateway_uplink_acknowledged_total",
                                  "Uplink messages acknowledged by the broker (PUBACK).", "message",
                                  kUplinkNames)),
      mqttSessionUp(r.NewGauge("ahu_gateway_mqtt_session_up",
                               "1 while the MQTT session with the platform's broker is up, "
                               "else 0.")),
      mqttConnectionAttempts(r.NewCounter("ahu_gateway_mqtt_connection_attempts_total",
                                          "MQTT connection attempts made.")),
      mqttConnectionLosses(r.NewCounter("ahu_gateway_mqtt_connection_losses_total",
                                        "MQTT sessions that were up and broke.")),
      mqttStoredMessages(r.NewGauge("ahu_gateway_mqtt_stored_messages",
                                    "QoS 1 messages in the MQTT session's store, awaiting the "
                                    "broker's acknowledgement.")),
      storeEnabled(r.NewGauge("ahu_gateway_store_enabled",
                              "1 while the on-disk store of uplink messages is in use (set and "
                              "opened, and not failed), else 0.")),
      storeMessages(r.NewGauge("ahu_gateway_store_messages",
                               "Uplink messages in the on-disk store, at its last commit.")),
      storeBytes(r.NewGauge("ahu_gateway_store_bytes",
                            "Bytes on disk that the store's pages in use take, at its last "
                            "commit.")),
      storeWritten(r.NewCounter("ahu_gateway_store_written_total",
                                "Uplink messages committed to the on-disk store.")),
      storeForwarded(r.NewCounter("ahu_gateway_store_forwarded_total",
                                  "Messages the store handed to the MQTT session (a resend "
                                  "after a reconnection counts again).")),
      storeAcknowledged(r.NewCounter("ahu_gateway_store_acknowledged_total",
                                     "Stored messages the broker acknowledged, removed from the "
                                     "store.")),
      storeDropped(r.NewCounter("ahu_gateway_store_dropped_total",
                                "Stored messages dropped, oldest first, because the store "
                                "reached Nimbra.StoreMaxMB.")),
      downlinkDropped(Counters(r, "ahu_gateway_downlink_dropped_total",
                               "Messages from the broker (platform commands) dropped before any "
                               "handler saw them, by reason: queue_full (as many waiting for "
                               "the dispatcher as the MQTT session holds), too_large (over the "
                               "packet size limit); QoS 1 and 2 ones are acknowledged all the "
                               "same.",
                               "reason", kDownlinkDropNames)),
      acceptErrors(Counters(r, "ahu_gateway_accept_errors_total",
                            "Failed accepts on the terminal listener, by kind: descriptors "
                            "(the open-file limit reached), memory, aborted (the client gave "
                            "up), other.",
                            "kind", kAcceptErrorNames)),
      terminalsRefused(Counters(r, "ahu_gateway_terminals_refused_total",
                                "Terminal connections closed at once after their accept, by "
                                "reason: max_connections (as many open as Server.MaxConnections "
                                "allows), proxy_header (Server.ProxyProtocol: no valid PROXY "
                                "header in time), max_conns_per_addr (as many open from its "
                                "address as Server.MaxConnsPerAddr allows), not_allowed (a "
                                "registration that Server.AllowIds does not allow), proxy_from "
                                "(Server.ProxyFrom: not from a balancer it lists).",
                                "reason", kRefusalNames)),
      draining(r.NewGauge("ahu_gateway_draining",
                          "1 once the drain (SIGUSR1) has begun: the terminal listener is "
                          "closed and the terminals are being closed, else 0.")),
      registrations(Counters(r, "ahu_gateway_registration_requests_total",
                             "Registration requests to the platform's HTTP API, by outcome.",
                             "outcome", kRequestOutcomeNames)),
      authentications(Counters(r, "ahu_gateway_authentication_requests_total",
                               "Authentication requests to the platform's HTTP API (at start "
                               "and before every MQTT connection attempt), by outcome.",
                               "outcome", kRequestOutcomeNames)),
      statusRefused(r.NewCounter("ahu_gateway_status_connections_refused_total",
                                 "Connections to the status endpoint refused: answered 503 "
                                 "(no room, or too many answers under way) or closed while "
                                 "waiting for their request to make room for a new one.")) {
  // The pointers of uplinkDropped hold nothing usable until this loop has filled each row. It
  // registers 3 x 2 = 6 series, and uplinkDropped[2][1] counts devSend with store_full.
  for (size_t u = 0; u < kUplinks; ++u) {
    uplinkDropped[u] =
        Counters(r, "ahu_gateway_uplink_dropped_total",
                 "Uplink messages dropped before reaching the broker, by reason: "
                 "not_connected (no session yet, or closed), store_full.",
                 "reason", kDropReasonNames, {{"message", std::string(kUplinkNames[u])}});
  }
  // One row per command, "other" included, giving 9 x 5 = 45 series. That number is fixed here,
  // however many different names the platform sends.
  for (size_t c = 0; c < kCommands; ++c) {
    commands[c] =
        Counters(r, "ahu_gateway_commands_total",
                 "Platform commands received, by command name and outcome: ok, "
                 "bad_params, no_terminal (no registered terminal under the "
                 "sub-device), failed (the unit operation failed), no_handler.",
                 "outcome", kCommandOutcomeNames, {{"command", std::string(kCommandNames[c])}});
  }
}

GatewayMetrics& Gateway() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls still
  // build one object. It is never deleted, which lets threads and static destructors that run
  // during exit go on counting through it.
  static GatewayMetrics* metrics = new GatewayMetrics(DefaultRegistry());
  return *metrics;
}

}  // namespace ahu::metrics
