// The configuration check: nearest names, kinds of values, the --check-config report and
// the start-up warning about unknown keys.
#include "config_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/base/config/fixture.h"

namespace {

using ahu::CheckValue;
using ahu::KeyKind;
using ahu::NearestKnownKey;
using ahu::testing::ConfigTest;
using ahu::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(NearestKnownKey, Misspellings) {
  const std::pair<const char*, const char*> cases[] = {
      {"Server.Prot", "Server.Port"},
      {"Server.Por", "Server.Port"},
      {"server.port", "Server.Port"},
      {"SERVER.RUNMODE", "Server.RunMode"},
      {"Server.RunMod", "Server.RunMode"},
      {"Nimbra.Debg", "Nimbra.Debug"},
      {"Nimbra.Sever", "Nimbra.Server"},
      {"Server.StatusAdr", "Server.StatusAddr"},
      {"Nimbra.ProductKy", "Nimbra.ProductKey"},
      {"Port", "Server.Port"},  // the right key outside its table
      {"Nimbra.DeviceCod", "Nimbra.DeviceCode"},
      {"Debug", "Nimbra.Debug"},
      {"Foo.Bar", ""},
      {"Server.Thread", "Server.Threads"},
      {"Server.Workers", ""},
      {"Logging.Level", ""},
      {"x", ""},
  };
  for (const auto& [key, nearest] : cases) EXPECT_EQ(NearestKnownKey(key), nearest) << key;
}

TEST(UnknownKeys, LeavesThatNoLookupReaches) {
  const auto tree = nlohmann::json::parse(R"({
    "Server": {"Port": 1, "Prot": 2, "Tls": {"Password": "x", "Nested": {"Deep": true}}},
    "Nimbra": {"Debug": {"odd": 1}, "Servers": [1, 2]},
    "Top": "v", "Empty": {}
  })");
  // A known key holding a table is the value's fault (its kind), not an unknown key.
  EXPECT_EQ(ahu::UnknownKeys(tree),
            (std::vector<std::string>{"Nimbra.Servers", "Server.Prot", "Server.Tls.Nested.Deep",
                                      "Server.Tls.Password", "Top"}));
  EXPECT_TRUE(ahu::UnknownKeys(nlohmann::json::array({1})).empty());
}

class CheckValueTest : public ConfigTest {};

// The message of each value is built from what the gateway reads, so the file is real.
TEST_F(CheckValueTest, KindsOfValues) {
  struct Case {
    const char* key;
    KeyKind kind;
    const char* toml;  // the line under its table, or "" for an absent key
    int verdict;       // 0: fine, 1: warning, 2: error
    const char* text;  // part of the message
  };
  const Case cases[] = {
      {"Port", KeyKind::Port, "Port = 9000", 0, ""},
      {"Port", KeyKind::Port, "Port = \"9000\"", 0, ""},
      {"Port", KeyKind::Port, "Port = \"abc\"", 2,
       "Server.Port = \"abc\" is not an integer: the gateway reads 0"},
      {"Port", KeyKind::Port, "Port = 0", 1, "Server.Port is 0: the system picks the port"},
      {"Port", KeyKind::Port, "", 1, "Server.Port is absent: the system picks the port"},
      {"Port", KeyKind::Port, "Port = 9000.5", 1, "has a fraction: the gateway reads 9000"},
      {"Port", KeyKind::Port, "Port = \"9000.5\"", 1, "has a fraction: the gateway reads 9000"},
      {"Port", KeyKind::Port, "Port = 70000", 2, "is not a port (0 to 65535)"},
      {"Port", KeyKind::Port, "Port = -1", 2, "is not a port (0 to 65535)"},
      {"Port", KeyKind::Port, "Port = true", 2,
       "is a boolean, not an integer: the gateway reads 1"},
      {"Port", KeyKind::Port, "Port = [1]", 2, "is an array, not an integer"},
      {"RunMode", KeyKind::Level, "RunMode = \"prod\"", 0, ""},
      {"RunMode", KeyKind::Level, "RunMode = \" debug\"", 2,
       "start-up stops with \"invalid level string:  debug\""},
      {"RunMode", KeyKind::Level, "", 2, "Server.RunMode is absent: start-up stops"},
      {"Addr", KeyKind::Text, "Addr = \"\"", 0, ""},
      {"Addr", KeyKind::Text, "Addr = 5", 0, ""},
      {"Addr", KeyKind::Text, "Addr = {a = 1}", 2, "is a table, not a text"},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"127.0.0.1:9100\"", 0, ""},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"[::1]:9100\"", 0, ""},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \":9100\"", 0, ""},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"\"", 0, ""},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"9100\"", 2, "is not host:port"},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"::1:9100\"", 2, "is not host:port"},
      {"Debug", KeyKind::Boolean, "Debug = \"off\"", 0, ""},
      {"Debug", KeyKind::Boolean, "Debug = \"YES\"", 0, ""},
      {"Debug", KeyKind::Boolean, "Debug = 0", 0, ""},
      {"StoreMaxMB", KeyKind::Count, "StoreMaxMB = 512", 0, ""},
      {"StoreMaxMB", KeyKind::Count, "", 0, ""},
      {"StoreMaxMB", KeyKind::Count, "StoreMaxMB = 0", 1,
       "Server.StoreMaxMB = 0 is not above 0: the default is used"},
      {"StoreMaxMB", KeyKind::Count, "StoreMaxMB = \"lots\"", 2, "is not an integer"},
      {"StoreMaxMB", KeyKind::Count, "StoreMaxMB = 1.5", 1, "has a fraction: the gateway reads 1"},
      {"StoreDir", KeyKind::Directory, "", 0, ""},
      {"StoreDir", KeyKind::Directory, "StoreDir = [\"a\"]", 2, "is an array, not a text"},
      {"Debug", KeyKind::Boolean, "Debug = \"maybe\"", 2,
       "Server.Debug = \"maybe\" is not a boolean: the gateway reads true"},
  };
  for (const Case& c : cases) {
    WriteFile(work_ / "config.toml", std::string("[Server]\n") + c.toml + "\n");
    ahu::config::ResetForTesting();
    ahu::config::SetExecutableDirForTesting(bin_.string());
    const std::string name = std::string("Server.") + c.key;
    const ahu::KnownKey key{name, c.kind};
    const auto current = ahu::config::Loaded();
    const nlohmann::json* value = nullptr;
    if (current.tree.contains("Server") && current.tree["Server"].contains(c.key)) {
      value = &current.tree["Server"][c.key];
    }
    const auto finding = CheckValue(key, value);
    SCOPED_TRACE(c.toml);
    if (c.verdict == 0) {
      EXPECT_FALSE(finding) << finding->text;
      continue;
    }
    ASSERT_TRUE(finding);
    EXPECT_EQ(finding->error, c.verdict == 2);
    EXPECT_THAT(finding->text, HasSubstr(c.text));
  }
}

class CheckConfigTest : public ConfigTest {
 protected:
  int Check(std::string& out) {
    ahu::config::ResetForTesting();
    ahu::config::SetExecutableDirForTesting(bin_.string());
    Log();  // the reader's own records go to the capture
    return ahu::CheckConfig(out);
  }
};

TEST_F(CheckConfigTest, ReportsEveryKnownKeyAndWhatIsWrong) {
  WriteFile(work_ / "config.toml",
            "[Server]\nRunMode = \"debug\"\nPort = \"abc\"\nProt = 9000\n"
            "[Nimbra]\nServer = \"http://p\"\nProductKey = \"pk\"\nDeviceCode = \"dc\"\n"
            "Debug = \"on\"\nSecretToken = \"hunter2\"\n");
  std::string out;
  EXPECT_EQ(Check(out), 2);
  EXPECT_EQ(out, "configuration file: " + (work_ / "config.toml").string() +
                     "\n"
                     "Server.RunMode       = \"debug\"\n"
                     "Server.Addr          = \"\" (absent)\n"
                     "Server.Port          = 0\n"
                     "Server.StatusAddr    = \"\" (absent)\n"
                     "Server.KnownUnits    = 0 (absent: the default)\n"
                     "Server.FailingPolls  = 0 (absent: the default)\n"
                     "Server.Threads       = 0 (absent: the default)\n"
                     "Nimbra.Server        = \"http://p\"\n"
                     "Nimbra.ProductKey    = \"pk\"\n"
                     "Nimbra.DeviceCode    = \"dc\"\n"
                     "Nimbra.Debug         = true\n"
                     "Nimbra.StoreDir      = \"\" (absent)\n"
                     "Nimbra.StoreMaxMB    = 0 (absent: the default)\n"
                     "Nimbra.StoreInflight = 0 (absent: the default)\n"
                     "Nimbra.StoreRate     = 0 (absent: the default)\n"
                     "error: Server.Port = \"abc\" is not an integer: the gateway reads 0\n"
                     "warning: Nimbra.SecretToken is not a key the gateway reads\n"
                     "warning: Server.Prot is not a key the gateway reads: did you mean "
                     "Server.Port?\n"
                     "configuration has 1 error(s) and 2 warning(s)\n");
  // The value of a key that nothing reads is never shown: it may be a secret.
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
}

TEST_F(CheckConfigTest, AUsableFileWithWarningsOnly) {
  WriteFile(work_ / "config.toml",
            "[Server]\nRunMode = \"PROD\"\nPort = 9000\nStatusAddr = \"127.0.0.1:9100\"\n"
            "[Nimbra]\nServer = \"http://p\"\nProductKey = \"pk\"\nDeviceCode = \"d\\u0007c\"\n"
            "Debugg = 1\n");
  std::string out;
  EXPECT_EQ(Check(out), 0);
  EXPECT_THAT(out, HasSubstr("Nimbra.DeviceCode    = \"d\\u0007c\"\n"));
  EXPECT_THAT(out, HasSubstr("Nimbra.Debug         = false (absent)\n"));
  EXPECT_THAT(out, HasSubstr("warning: Nimbra.Debugg is not a key the gateway reads: did you "
                             "mean Nimbra.Debug?\n"));
  EXPECT_THAT(out, HasSubstr("configuration usable, 1 warning(s)\n"));
}

TEST_F(CheckConfigTest, OtherFormatsReadTheSameWay) {
  // INI holds only text: a port written there is still an integer to the gateway.
  WriteFile(work_ / "config.ini",
            "[Server]\nRunMode = info\nPort = 9000\n[Nimbra]\nServer = http://p\n"
            "ProductKey = pk\nDeviceCode = dc\nDebug = no\n");
  std::string out;
  EXPECT_EQ(Check(out), 0) << out;
  EXPECT_THAT(out, HasSubstr("Server.Port          = 9000\n"));
  EXPECT_THAT(out, HasSubstr("configuration usable, 0 warning(s)\n"));
}

TEST_F(CheckConfigTest, NoFileOrAnUnparsableOne) {
  std::string out;
  EXPECT_EQ(Check(out), 2);
  EXPECT_THAT(out, HasSubstr("error: no configuration file found"));
  EXPECT_EQ(Records("[ERRO]").size(), 1u);  // the reader's list of the places searched

  WriteFile(work_ / "config.toml", "[Server\n");
  out.clear();
  EXPECT_EQ(Check(out), 2);
  EXPECT_THAT(out, HasSubstr("configuration file: " + (work_ / "config.toml").string()));
  EXPECT_THAT(out, HasSubstr("error: the file cannot be parsed"));
}

TEST_F(CheckConfigTest, StartUpWarnsAboutUnknownKeysOnly) {
  WriteFile(work_ / "config.toml", "[Server]\nRunMode = \"debug\"\nProt = 1\nPort = 2\n");
  ahu::config::ResetForTesting();
  ahu::config::SetExecutableDirForTesting(bin_.string());
  Log();
  ahu::WarnAboutUnknownKeys();
  const auto warnings = Records("[WARN]");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              HasSubstr("configuration key Server.Prot in " + (work_ / "config.toml").string() +
                        " is not one the gateway reads: did you mean Server.Port?"));
}

}  // namespace
