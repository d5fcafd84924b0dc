// report-bench: devSend reports per second through Gateway::ReportStatus to a mosquitto
// broker of its own, how many of them a subscriber receives per second, and the heap
// allocations and CPU time each report costs. The "payload:" lines go to /dev/null; the
// figures are printed on standard output once it is restored.
//
//   report-bench [--reports N] [--units K] [--batch B] [--window W] [--settle S]
//                [--store-dir DIR [--store-rate R] [--store-inflight I]] [--tls]
//
// With --store-dir every report goes through the on-disk store (Nimbra.StoreDir), as the
// gateway's do when it is set: its own cost is the difference to a run without it. With
// --tls the session is MQTT over TLS (Nimbra.UseTls) to a broker that requires a client
// certificate: TLS's cost is the difference to a run without it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/store/settings.h"
#include "nimbra-sdk/v2/gateway.h"
#include "tools/report-bench/measure.h"
#include "tools/report-bench/options.h"
#include "tools/report-bench/subscriber.h"
#include "tools/support-cpp/certificates.h"
#include "tools/support-cpp/local_platform.h"
#include "tools/support-cpp/mosquitto.h"
#include "tools/support-cpp/stdout_redirect.h"

namespace reportbench {
namespace {

// The broker: quiet (a packet log would cost it more than the gateway's messages), anonymous
// clients, and no cap on the subscriber's queue, so that a slow reader shows as late
// messages rather than lost ones.
ahu::support::MosquittoOptions BrokerOptions() {
  ahu::support::MosquittoOptions options;
  options.logging = ahu::support::MosquittoOptions::Logging::Errors;
  options.extraConfig = {"max_queued_messages 0", "max_inflight_messages 0"};
  return options;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "report-bench: %s\n", text.c_str());
  return 1;
}

// The JSON of one report, as ReportStatus writes it: for the payload size line.
size_t PayloadBytes(const nimbra::config::Config& config, const Unit& unit) {
  nimbra::protocal::DevReport report;
  report.SubDeviceId = unit.subDeviceId;
  report.DeviceCode = config.DeviceCode;
  report.TimeStamp = 1'700'000'000;
  report.Data = {"status", ahu::json::ParamsOf(unit.status)};
  std::string json;
  ahu::json::Writer writer(json);
  (void)ahu::json::Write(writer, report);
  return json.size();
}

double ChildrenCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The CPU time a running child has used so far (user and system, /proc/PID/stat); 0 when
// it cannot be read.
double CpuSecondsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces:
  // state is the 3rd field, utime and stime the 14th and 15th.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  unsigned long long user = 0, system = 0;
  if (!(fields >> user >> system)) return 0;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void Print(const Options& options, size_t payloadBytes, const Results& r, double childrenCpu,
           const nimbra::v2::StoreFigures& store) {
  const auto n = static_cast<double>(options.reports);
  const auto count = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("reports:            %llu (%llu units, %zu-byte payloads, %llu per io turn, ",
              count(options.reports), count(options.units), payloadBytes, count(options.batch));
  if (options.window) {
    std::printf("at most %llu ahead of the subscriber)\n", count(options.window));
  } else {
    std::printf("no waiting for the subscriber)\n");
  }
  std::printf("published:          %.3f s, %.0f reports/s (%llu calls failed)\n", r.publishSeconds,
              n / r.publishSeconds, count(r.failedCalls));
  std::printf("in ReportStatus:    %.2f us per call\n", r.callSeconds * 1e6 / n);
  std::printf("received:           %llu of %llu in %.3f s, %.0f reports/s", count(r.received),
              count(options.reports), r.receiveSeconds,
              r.receiveSeconds > 0 ? static_cast<double>(r.received) / r.receiveSeconds : 0.0);
  if (r.received < options.reports) {
    std::printf(", %llu lost\n", count(options.reports - r.received));
  } else {
    std::printf("\n");
  }
  std::printf("allocations/report: %.2f calls, %.0f bytes inside ReportStatus\n",
              static_cast<double>(r.inCalls.calls) / n, static_cast<double>(r.inCalls.bytes) / n);
  std::printf("                    %.2f calls, %.0f bytes on the io thread until delivered\n",
              static_cast<double>(r.wholeRun.calls) / n, static_cast<double>(r.wholeRun.bytes) / n);
  std::printf("CPU/report:         %.2f us io thread (gateway and MQTT client), until delivered\n",
              r.cpu.ioThread * 1e6 / n);
  std::printf("                    %.2f us whole process (with the subscriber's reader)\n",
              r.cpu.process * 1e6 / n);
  std::printf("                    %.2f us broker and mosquitto_sub, their whole life\n",
              childrenCpu * 1e6 / n);
  if (options.storeDir.empty()) {
    std::printf("store:              off\n");
  } else {
    std::printf(
        "store:              on (%s, rate %llu/s, %llu in flight): %llu written to disk, "
        "%llu forwarded, %llu held at the end (%llu bytes)\n",
        options.storeDir.c_str(), count(options.storeRate), count(options.storeInflight),
        count(store.written), count(store.forwarded), count(store.messages), count(store.bytes));
  }
}

// The store's settings for --store-dir, its directory emptied.
std::optional<ahu::store::Settings> StoreSettings(const Options& options) {
  ahu::store::Settings s;
  std::error_code ec;
  std::filesystem::remove_all(options.storeDir, ec);
  if (ec) return std::nullopt;
  s.dir = options.storeDir;
  s.ratePerSecond = static_cast<uint32_t>(std::min<uint64_t>(options.storeRate, 1'000'000'000));
  s.maxInflight = static_cast<std::size_t>(std::min<uint64_t>(options.storeInflight, 65535));
  return s;
}

int Run(const Options& options) {
  // Standard output carries every "payload:" line; while measuring it points at /dev/null.
  ahu::support::StdoutRedirect quiet(::open("/dev/null", O_WRONLY));
  Results results;
  size_t payloadBytes = 0;
  nimbra::v2::StoreFigures store;
  double platformCpu = 0;
  {
    // With --tls: a listener that takes TLS only, for the certificate's host name.
    std::unique_ptr<ahu::support::Certificates> certs;
    ahu::support::MosquittoOptions brokerOptions = BrokerOptions();
    std::vector<std::string> subscriberTls;
    std::string host = "127.0.0.1";
    if (options.tls) {
      certs = std::make_unique<ahu::support::Certificates>();
      if (!certs->Made()) return Fail("openssl could not make the certificates: " + certs->Log());
      brokerOptions.certFile = certs->ServerCert();
      brokerOptions.keyFile = certs->ServerKey();
      brokerOptions.caFile = certs->Ca();
      brokerOptions.requireClientCertificate = true;
      subscriberTls = {"--cafile",          certs->Ca(), "--cert",
                       certs->ClientCert(), "--key",     certs->ClientKey()};
      host = "localhost";
    }
    ahu::support::Mosquitto broker(brokerOptions);
    if (!broker.Start()) return Fail("mosquitto did not start (see /usr/sbin/mosquitto)");
    Subscriber subscriber(host, broker.Port(), subscriberTls);
    if (!subscriber.Started()) return Fail("mosquitto_sub did not start");
    // The platform's device API (tools/platform-sim) handing out this broker.
    const ahu::support::TempDir platformData;
    ahu::support::LocalPlatform platform(ahu::support::LocalPlatformOptions{
        .dataDir = platformData.path(),
        .broker = host + ":" + std::to_string(broker.Port()),
        .extraArgs = {"--product-key", "report-bench", "--quiet"}});

    nimbra::config::Config config;
    config.NimbraServer = platform.Url();
    config.ProductKey = "report-bench";
    config.Protocol = "mqtt";
    config.DeviceCode = "GW-BENCH-0001";
    config.Version = "1.0.0";
    if (certs) {
      config.UseTls = true;
      config.CaFile = certs->ClientCert();
      config.KeyFile = certs->ClientKey();
      config.BrokerCaFile = certs->Ca();
    }
    asio::io_context io;
    auto gateway = nimbra::v2::NewGateway(config, io);
    if (auto [data, e] = gateway->Register(); e) return Fail("registration: " + e.Text());
    if (auto [data, e] = gateway->Authentication(); e) return Fail("authentication: " + e.Text());
    if (!options.storeDir.empty()) {
      const auto settings = StoreSettings(options);
      if (!settings) return Fail("cannot empty " + options.storeDir);
      gateway->OpenStore(*settings);
      if (!gateway->GetStoreFigures().enabled) return Fail("the store cannot be used");
    }

    const std::vector<Unit> units = MakeUnits(options.units);
    payloadBytes = PayloadBytes(config, units.front());
    asio::co_spawn(io, gateway->Connect(), asio::detached);
    asio::co_spawn(io, Measure(*gateway, subscriber, units, options, results),
                   [&gateway](std::exception_ptr e) {
                     gateway->Close();
                     if (e) std::rethrow_exception(e);
                   });
    io.run();
    store = gateway->GetStoreFigures();
    // The platform is a child too, idle since the authentication: its CPU time is not the
    // broker's.
    platformCpu = CpuSecondsOf(platform.process().pid());
  }  // subscriber, broker and platform end here, so their CPU time is in RUSAGE_CHILDREN
  quiet.Restore();
  if (!results.error.empty()) return Fail(results.error);
  Print(options, payloadBytes, results, ChildrenCpuSeconds() - platformCpu, store);
  return results.received >= options.reports && results.failedCalls == 0 ? 0 : 3;
}

}  // namespace
}  // namespace reportbench

int main(int argc, char** argv) {
  bool help = false;
  const auto options = reportbench::ParseOptions(argc, argv, help);
  if (!options) return 2;
  if (help) {
    std::fputs(reportbench::kUsage, stdout);
    return 0;
  }
  try {
    return reportbench::Run(*options);
  } catch (const std::exception& e) {  // e.g. no free port for the broker
    return reportbench::Fail(e.what());
  }
}
