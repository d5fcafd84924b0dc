// The gateway binary's command line: --help, --version, --check-config and wrong options
// end the process at once, and none of them reaches the platform. The platform here is
// a recording HTTP server; a run without options shows that it records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/support/http_server/server.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::Process;
using ahu::testing::TempDir;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Outcome {
  std::optional<int> status;
  std::string out, err;
};

Outcome RunGateway(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), AHU_GATEWAY_BIN);
  Process p(args, {.env = {{"NO_COLOR", "1"}}, .cwd = dir.path()});
  Outcome r;
  r.status = p.Wait(20s);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

TEST(CommandLine, OptionsEndTheProcessWithoutContactingAnything) {
  ahu::testing::Server platform;  // answers 200 with an empty body: no valid registration
  TempDir dir;
  const int terminalPort = ahu::testing::FreePort();
  const int statusPort = ahu::testing::FreePort();
  ahu::testing::WriteFile(dir.path() / "config.toml",
                          ahu::testing::OpsConfig(platform.Url(), terminalPort, statusPort));
  // It holds the product key: as a site keeps it, unreadable to other users (else the
  // check warns).
  std::filesystem::permissions(dir.path() / "config.toml", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write |
                                                               std::filesystem::perms::group_read);
  ahu::testing::WriteFile(dir.path() / "typo.toml",
                          "[Server]\nRunMode = \"info\"\nPort = \"abc\"\nProt = 9000\n"
                          "[Nimbra]\nServer = \"" +
                              platform.Url() + "\"\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of standard output ("" for none at all)
    std::string err;  // a part of standard error ("" for none at all)
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: ahu-gateway [--config-file NAME]", ""},
      {{"-h"}, 0, "--check-config", ""},
      {{"--version"}, 0, "ahu-gateway 1.0.0\n", ""},
      {{"--bogus"}, 2, "", "ahu-gateway: unknown option --bogus\nUsage: ahu-gateway"},
      {{"config.toml"}, 2, "", "ahu-gateway: unexpected argument config.toml\n"},
      {{"--config-file"}, 2, "", "ahu-gateway: option --config-file needs a value\n"},
      {{"--config-file", "config.toml", "--nope"}, 2, "", "unknown option --nope\n"},
      {{"--check-config"}, 0, "configuration usable, 0 warning(s)\n", ""},
      {{"--check-config", "--config-file=typo.toml"},
       2,
       "error: Server.Port = \"abc\" is not an integer: the gateway reads 0\n",
       ""},
      {{"--config-dir", "/nonexistent", "--check-config"},
       2,
       "error: no configuration file found",
       ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const auto started = std::chrono::steady_clock::now();
    const Outcome r = RunGateway(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_THAT(r.out, HasSubstr(c.out));
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_THAT(r.err, HasSubstr(c.err));
    }
    EXPECT_TRUE(platform.Requests().empty()) << "contacted the platform";
  }

  // The check prints the file it used and each key it reads.
  const Outcome check = RunGateway(dir, {"--check-config"});
  EXPECT_THAT(check.out,
              StartsWith("configuration file: " + (dir.path() / "config.toml").string()));
  // Names are padded to the longest key's width, which grows with the key table.
  EXPECT_THAT(check.out, ContainsRegex("\nServer\\.StatusAddr += \"127\\.0\\.0\\.1:" +
                                       std::to_string(statusPort) + "\"\n"));
  EXPECT_TRUE(platform.Requests().empty());

  // Without options the same configuration does reach the platform: the recorder works.
  const Outcome plain = RunGateway(dir, {});
  EXPECT_EQ(plain.status, 2);
  ASSERT_EQ(platform.Requests().size(), 1u);
  EXPECT_EQ(platform.Requests()[0].target, "/v1/devices/registration");
}

TEST(StartUp, WarnsAboutUnknownKeysAndAPortChosenByTheSystem) {
  ahu::testing::PlatformSim platform;
  TempDir dir;
  ahu::testing::WriteFile(dir.path() / "config.toml",
                          "[Server]\nRunMode = \"warning\"\nAddr = \"127.0.0.1\"\nProt = 9000\n"
                          "[Nimbra]\nServer = \"" +
                              platform.url() +
                              "\"\nProductKey = \"ahu-demo-product\"\nDeviceCode = \"gw-w\"\n"
                              "Debug = false\nDebugg = true\n");
  Process gw({AHU_GATEWAY_BIN}, {.env = {{"NO_COLOR", "1"}}, .cwd = dir.path()});
  ASSERT_TRUE(gw.WaitForOutput("from the system", 20s)) << gw.Stdout();
  const std::string out = gw.Stdout();
  EXPECT_THAT(out, HasSubstr("[WARN] configuration key Server.Prot in " +
                             (dir.path() / "config.toml").string() +
                             " is not one the gateway reads: did you mean Server.Port?"));
  EXPECT_THAT(out, HasSubstr("[WARN] configuration key Nimbra.Debugg in "));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      out, m,
      std::regex("\\[WARN\\] Server\\.Port is missing: the terminals' listener took port "
                 "([0-9]+) from the system")));
  // That is the port the terminals reach.
  const int port = std::stoi(m[1]);
  ahu::testing::UnitSim unit(UNIT_SIM_BIN, port, {"AHU-W1"});
  EXPECT_TRUE(unit.WaitConnected("AHU-W1", 10s)) << unit.Stdout();
  // The warnings stand beside the start line, which is unchanged.
  EXPECT_THAT(out, HasSubstr("服务端启动[127.0.0.1:0]"));
  // Nothing else of the gateway's own at this level.
  EXPECT_EQ(ahu::testing::CountOf(out, "[WARN]"), 3u);
  gw.Signal(SIGTERM);
  EXPECT_EQ(gw.Wait(10s), 0);
}

}  // namespace
