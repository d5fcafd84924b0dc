// The gateway binary as a process: configuration faults, a refusing platform, a clean
// start against the local platform and an orderly shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/ops/notify_socket.h"
#include "tests/support/platform_sim.h"
#include "tools/support-cpp/process.h"

namespace {

using namespace std::chrono_literals;
using ahu::support::Process;
using ahu::support::ProcessOptions;
using ahu::support::TempDir;
using ahu::testing::PlatformSim;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kProductKey = "ahu-demo-product";

std::string Config(const std::string& runMode, const std::string& url) {
  return "[Server]\nRunMode = \"" + runMode + "\"\nAddr = \"127.0.0.1\"\nPort = 0\n" +
         "[Nimbra]\nServer = \"" + url + "\"\nProductKey = \"" + kProductKey + "\"\n" +
         "DeviceCode = \"gw-e2e\"\nDebug = true\n";
}

// Runs the gateway in `dir` (its working directory, where it finds config.toml).
std::unique_ptr<Process> StartGateway(const TempDir& dir) {
  // NO_COLOR asks for plain output, because the tests look for literal text such as "[ERRO]" that
  // colour codes could split.
  return std::make_unique<Process>(std::vector<std::string>{AHU_GATEWAY_BIN},
                                   ProcessOptions{.env = {{"NO_COLOR", "1"}}, .cwd = dir.path()});
}

struct Exit {
  std::optional<int> status;  // nullopt: still running when the time was up
  std::string stderrText;
};

// Runs the gateway with `config` until it stops by itself (or `limit` passes).
Exit RunToExit(const std::string& config, std::chrono::seconds limit) {
  TempDir dir;
  ahu::support::WriteFile(dir.path() / "config.toml", config);
  // Declared after `dir`, so it is destroyed first and the working directory outlasts the process
  // object.
  auto gw = StartGateway(dir);
  const std::optional<int> status = gw->Wait(limit);
  // If the limit passed, the status is nullopt and the text is only what had been written so far.
  // Callers therefore assert the status before they compare the text.
  return {status, gw->Stderr()};
}

TEST(Startup, WithoutConfigurationListsThePlacesSearchedAndStops) {
  TempDir dir;
  auto gw = StartGateway(dir);
  // An empty optional never equals 2, so a gateway still running after 10 s fails here too.
  ASSERT_EQ(gw->Wait(10s), 2);
  std::string out = gw->Stdout();
  EXPECT_THAT(out, HasSubstr("[ERRO]"));
  EXPECT_THAT(out, HasSubstr("1. " + dir.path().string() + "\n"));
  EXPECT_THAT(out, HasSubstr("2. " + (dir.path() / "config").string() + "\n"));
  EXPECT_EQ(gw->Stderr(), "invalid level string: \n");
}

TEST(Startup, RejectsAnUnknownRunModeWithTheValueAsWritten) {
  const Exit exit = RunToExit(Config(" debug", "http://127.0.0.1:1"), 10s);
  ASSERT_EQ(exit.status, 2);
  // Two spaces follow the colon: one belongs to the message, the other is the value's own.
  // Trimming the value would lose the second.
  EXPECT_EQ(exit.stderrText, "invalid level string:  debug\n");
}

TEST(Startup, StopsWithThePlatformsMessageWhenRegistrationIsRefused) {
  PlatformSim platform({"--refuse-registration", "product disabled"});
  const Exit exit = RunToExit(Config("debug", platform.url()), 20s);
  ASSERT_EQ(exit.status, 2);
  // The text given to the simulator must come back as the whole of stderr, plus a newline.
  EXPECT_EQ(exit.stderrText, "product disabled\n");
}

TEST(Startup, UnreachablePlatformStopsWithTheRegistrationError) {
  const Exit exit = RunToExit(Config("debug", "http://127.0.0.1:1"), 40s);
  ASSERT_EQ(exit.status, 2);
  EXPECT_EQ(exit.stderrText, "请求设备注册服务失败\n");
}

// The secret the platform issued, the product key and any token-shaped text stay out of
// `text` (a log, what systemd was told).
void ExpectNoSecret(const std::string& text, const PlatformSim& platform) {
  auto devices = nlohmann::json::parse(ahu::support::ReadFile(platform.dataDir() / "devices.json"));
  std::string secrets;
  for (auto& device : devices.at("devices")) {
    std::string secret = device.at("device_secret").get<std::string>();
    secrets += secret;
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_FALSE(secrets.empty()) << "the platform's device file names no secret";
  // The platform's device identifier may hold the product key (the local platform makes
  // it "<product key>.<device code>"); the gateway shows it as issued, and nothing else.
  std::string rest = text;
  for (auto& device : devices.at("devices")) {
    const std::string issued = device.at("device_identifier").get<std::string>();
    for (size_t at = rest.find(issued); at != std::string::npos; at = rest.find(issued, at)) {
      rest.erase(at, issued.size());
    }
  }
  EXPECT_THAT(rest, Not(HasSubstr(kProductKey)));
  EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{32}"))) << text;
}

// TLS mode (Nimbra.UseTls) from the file: without both the client certificate and its key
// the gateway stops before anything else (the platform is not even asked); with files it
// cannot load it stops at the start of the MQTT session, with the loader's text. The
// broker's CA bundle is loaded first, the client certificate next.
TEST(Startup, TlsModeNeedsUsableFilesOrStops) {
  PlatformSim platform;
  const struct {
    const char* name;
    std::string url;
    std::string tls;  // lines of the [Nimbra] table
    std::string stderrText;
  } cases[] = {
      {"NoKeyFile", "http://127.0.0.1:1", "UseTls = true\nCaFile = \"/etc/client.pem\"\n",
       "use tls: CaFile and CaKey must be provide\n"},
      {"NoCertificate", "http://127.0.0.1:1", "UseTls = \"yes\"\nKeyFile = \"/etc/client.key\"\n",
       "use tls: CaFile and CaKey must be provide\n"},
      {"CertificateMissing", platform.url(),
       "UseTls = true\nCaFile = \"/nonexistent/client.pem\"\nKeyFile = "
       "\"/nonexistent/client.key\"\n",
       "load client certificate /nonexistent/client.pem: No such file or directory\n"},
      {"BrokerCaMissing", platform.url(),
       "UseTls = true\nCaFile = \"/nonexistent/client.pem\"\nKeyFile = "
       "\"/nonexistent/client.key\"\n"
       "BrokerCaFile = \"/nonexistent/ca.pem\"\n",
       "load CA file /nonexistent/ca.pem: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const Exit exit = RunToExit(Config("debug", c.url) + c.tls, 20s);
    EXPECT_EQ(exit.status, 2) << c.name;
    EXPECT_EQ(exit.stderrText, c.stderrText) << c.name;
  }
}

TEST(Startup, CleanStartThenSigtermExitsZeroAndLogsNoSecret) {
  PlatformSim platform;
  TempDir dir;
  ahu::support::WriteFile(dir.path() / "config.toml", Config("debug", platform.url()));
  auto gw = StartGateway(dir);
  ASSERT_TRUE(gw->WaitForOutput("[NIMBRA-SDK]成功接入平台", 20s)) << gw->Stdout() << gw->Stderr();

  gw->Signal(SIGTERM);
  ASSERT_EQ(gw->Wait(10s), 0);
  EXPECT_EQ(gw->Stderr(), "");

  std::string out = gw->Stdout();
  EXPECT_THAT(out, HasSubstr("[NIMBRA-SDK]网关注册结果:"));
  EXPECT_THAT(out, HasSubstr("[NIMBRA-SDK]网关认证结果:"));
  ExpectNoSecret(out, platform);
}

TEST(Startup, SecondSignalDuringShutdownChangesNothing) {
  PlatformSim platform;
  TempDir dir;
  ahu::support::WriteFile(dir.path() / "config.toml", Config("info", platform.url()));
  auto gw = StartGateway(dir);
  ASSERT_TRUE(gw->WaitForOutput("成功接入平台", 20s)) << gw->Stdout();
  gw->Signal(SIGINT);
  // Sent straight after SIGINT, without waiting for its effect. The default action of SIGQUIT
  // kills the process, which would not give the exit status 0 expected below.
  gw->Signal(SIGQUIT);
  ASSERT_EQ(gw->Wait(10s), 0);
  EXPECT_EQ(gw->Stderr(), "");
}

// Server.Threads absent: as many io threads as the CPUs the process may run on, here two
// under taskset (one on a one-CPU machine), said at start-up with where it came from.
TEST(Startup, ThreadsAbsentFollowsTheAffinityMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE && cpus.size() < 2; ++i) {
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  }
  std::string list;
  for (const int cpu : cpus) list += (list.empty() ? "" : ",") + std::to_string(cpu);

  PlatformSim platform;
  TempDir dir;
  ahu::support::WriteFile(dir.path() / "config.toml", Config("info", platform.url()));
  Process gw({"/usr/bin/taskset", "-c", list, AHU_GATEWAY_BIN},
             ProcessOptions{.env = {{"NO_COLOR", "1"}}, .cwd = dir.path()});
  const std::string expected =
      "[INFO] terminal sessions on " + std::to_string(cpus.size()) +
      " io thread(s): Server.Threads absent: the CPUs the process may run on, " +
      std::to_string(cpus.size()) + " CPU(s) in the affinity mask";
  ASSERT_TRUE(gw.WaitForOutput(expected, 20s)) << gw.Stdout() << gw.Stderr();
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(10s), 0);
}

// Standard output to a file that JOURNAL_STREAM names, as systemd sets it up for a unit
// whose output is the journal: every line carries its priority; with the variable naming
// another file, none does.
TEST(Startup, OnTheJournalEveryLineCarriesItsPriority) {
  PlatformSim platform;
  for (const bool named : {true, false}) {
    TempDir dir;
    ahu::support::WriteFile(dir.path() / "config.toml", Config("debug", platform.url()));
    const std::string outFile = (dir.path() / "stdout").string();
    const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const std::string stream =
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (named ? 0 : 1));
    Process gw({AHU_GATEWAY_BIN},
               ProcessOptions{.env = {{"JOURNAL_STREAM", stream}}, .cwd = dir.path(), .outFd = fd});
    ::close(fd);
    const auto connected = [&] {
      return ahu::support::ReadFile(outFile).find("成功接入平台") != std::string::npos;
    };
    for (int i = 0; i < 200 && !connected(); ++i) std::this_thread::sleep_for(100ms);
    gw.Signal(SIGTERM);
    ASSERT_EQ(gw.Wait(10s), 0);
    const std::string out = ahu::support::ReadFile(outFile);
    ASSERT_TRUE(connected()) << out;

    // Each line's mark, by what the line holds.
    std::map<std::string, std::set<std::string>> marks;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const bool marked = line.size() >= 3 && line[0] == '<' && line[2] == '>';
      EXPECT_EQ(marked, named) << line;
      if (!marked) continue;
      const std::string mark = line.substr(0, 3);
      for (const char* kind : {"[DEBU]", "[INFO]", "[WARN]", "[NIMBRA-SDK]", "服务端启动"}) {
        if (line.find(kind) != std::string::npos) marks[kind].insert(mark);
      }
    }
    ExpectNoSecret(out, platform);
    if (!named) continue;
    EXPECT_EQ(marks["[INFO]"], std::set<std::string>{"<6>"});
    EXPECT_EQ(marks["[WARN]"], std::set<std::string>{"<4>"});  // Server.Port 0
    EXPECT_EQ(marks["[NIMBRA-SDK]"], std::set<std::string>{"<7>"});
    EXPECT_EQ(marks["服务端启动"], std::set<std::string>{"<5>"});  // the plain start line
  }
}

// Under systemd (Type=notify, WatchdogSec=1): READY=1 once the terminal listener accepts,
// with the status, then a watchdog ping every half second.
TEST(Startup, UnderSystemdReadyOnceTheListenerIsOpenThenTheWatchdog) {
  ahu::testing::NotifySocket systemd;
  ASSERT_TRUE(systemd.Bound());
  PlatformSim platform;
  TempDir dir;
  const int port = ahu::support::FreePort();
  std::string config = Config("info", platform.url());
  config.replace(config.find("Port = 0"), 8, "Port = " + std::to_string(port));
  ahu::support::WriteFile(dir.path() / "config.toml", config);
  Process gw({AHU_GATEWAY_BIN}, ProcessOptions{.env = {{"NOTIFY_SOCKET", systemd.Path().string()},
                                                       {"WATCHDOG_USEC", "1000000"}},
                                               .cwd = dir.path()});
  std::string before;
  const auto ready = systemd.ReceiveHolding("READY=1", 20s, &before);
  ASSERT_TRUE(ready.has_value()) << before << gw.Stdout();
  EXPECT_THAT(*ready, HasSubstr("STATUS=0 terminals registered, MQTT session ")) << *ready;
  // Ready means the terminals' port takes connections.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_THAT(before, Not(HasSubstr("READY=1")));
  std::string told = before + *ready + "\n";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    const auto ping = systemd.ReceiveHolding("WATCHDOG=1", 5s, &told);
    ASSERT_TRUE(ping.has_value());
    told += *ping + "\n";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(10s), 0);
  ExpectNoSecret(told, platform);
}

}  // namespace
