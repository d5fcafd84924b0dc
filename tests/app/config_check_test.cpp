// The configuration check: nearest names, kinds of values, the --check-config report and
// the start-up warning about unknown keys.
#include "app/config_check.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/config/values.h"
#include "schema/config_keys.h"
#include "tests/base/config/fixture.h"
#include "tests/support/child.h"

namespace {

using ahu::CheckValue;
using ahu::KeyKind;
using ahu::NearestKnownKey;
using ahu::testing::ConfigTest;
using ahu::testing::WriteFile;
namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Pins how far a misspelling may be from a known key and still get a suggestion. A dropped, added
// or swapped letter, another case and a missing table name all find their key, while
// "Server.Workers" shows that sharing the table alone is not enough. An empty expectation means no
// suggestion. The tests of the report and of the start-up warning further down see the same
// suggestions as "did you mean".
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

// Unknown keys are reported as full dotted paths of leaves, in sorted order, as nlohmann::json
// keeps its objects sorted: Server.Tls.Nested.Deep therefore comes before Server.Tls.Password,
// though the text has them reversed. An array is one leaf (Nimbra.Servers), and an empty table has
// no leaf to report.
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
  // A root that is not an object has no keys, so the answer is an empty list and not a failure.
  EXPECT_TRUE(ahu::UnknownKeys(nlohmann::json::array({1})).empty());
}

class CheckValueTest : public ConfigTest {};

// The message of each value is built from what the gateway reads, so the file is real.
TEST_F(CheckValueTest, KindsOfValues) {
  // One setting written to a real file, and what CheckValue must say of it. The text is looked at
  // only when the verdict is 1 or 2; a verdict of 0 demands no finding at all.
  struct Case {
    const char* key;
    KeyKind kind;
    std::string toml;  // the line under its table, or "" for an absent key
    int verdict;       // 0: fine, 1: warning, 2: error
    std::string text;  // part of the message
    bool required = false;
  };
  // This directory is only named here, not made, so the cases using it cover a store directory
  // that is still to be created, also two levels further down. The regular file below is the
  // opposite: neither it nor a path beneath it can become a directory.
  const std::string dir = (work_ / "store").string();
  const std::string file = (work_ / "file").string();
  WriteFile(file, "not a directory");
  WriteFile(work_ / "web-empty.yml", "");
  // The password is plain text where a bcrypt hash is required. It also serves as the marker that
  // the loop looks for in every message, to see that no value of the web configuration leaks. The
  // file web-none.yml is named in a case but not written here.
  WriteFile(work_ / "web-bad.yml", "basic_auth_users:\n  prom: hunter2\n");
  // The cases that expect an address on port 9100 to be fine need that port to be free on the
  // machine, since an address in use is a warning. Those with port 0 do not depend on it, because
  // the system then picks a free port.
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
      // A web configuration, beside the configuration file or absolute, read as the status
      // endpoint reads it; what is wrong never shows a value.
      {"StatusWebConfig", KeyKind::WebConfig, "", 0, ""},
      {"StatusWebConfig", KeyKind::WebConfig, "StatusWebConfig = \"\"", 0, ""},
      {"StatusWebConfig", KeyKind::WebConfig, "StatusWebConfig = \"web-empty.yml\"", 0, ""},
      {"StatusWebConfig", KeyKind::WebConfig, "StatusWebConfig = \"web-none.yml\"", 2,
       "web-none.yml: cannot be read: the status endpoint is not served"},
      {"StatusWebConfig", KeyKind::WebConfig, "StatusWebConfig = \"web-bad.yml\"", 2,
       "basic_auth_users.prom is not a bcrypt hash"},
      {"StatusWebConfig", KeyKind::WebConfig, "StatusWebConfig = [1]", 2, "not a file name"},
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
      {"StoreMaxMB", KeyKind::Count, "StoreMaxMB = 99", 0, ""},
      // Addresses and ranges: what would stop the start is an error here.
      {"ProxyFrom", KeyKind::Ranges, "ProxyFrom = \"10.0.0.5, 10.1.0.0/16 [::1]\"", 0, ""},
      {"ProxyFrom", KeyKind::Ranges, "ProxyFrom = \"\"", 0, ""},
      {"ProxyFrom", KeyKind::Ranges, "ProxyFrom = \"lb.example.com\"", 2,
       "Server.ProxyFrom = \"lb.example.com\": lb.example.com is not an IP address or a range: "
       "the gateway does not start"},
      {"ProxyFrom", KeyKind::Ranges, "ProxyFrom = \"10.0.0.5/8\"", 2,
       "has bits set beyond its prefix: the range is 10.0.0.0/8"},
      {"ProxyFrom", KeyKind::Ranges, "ProxyFrom = [\"10.0.0.5\"]", 2, "is an array, not a text"},
      // Keys the gateway cannot work without.
      {"ProductKey", KeyKind::Text, "ProductKey = \"pk-1\"", 0, "", true},
      {"ProductKey", KeyKind::Text, "ProductKey = 5", 0, "", true},
      {"ProductKey", KeyKind::Text, "", 2,
       "Server.ProductKey is absent: the platform will refuse the gateway", true},
      {"ProductKey", KeyKind::Text, "ProductKey = \"\"", 2,
       "Server.ProductKey is empty: the platform will refuse the gateway", true},
      {"ProductKey", KeyKind::Text, "ProductKey = {}", 2, "is a table, not a text", true},
      // The platform's address: http or https, with something after the scheme.
      {"Server", KeyKind::Url, "Server = \"https://iot.example.com\"", 0, "", true},
      {"Server", KeyKind::Url, "Server = \"http://127.0.0.1:8080\"", 0, "", true},
      {"Server", KeyKind::Url, "Server = \"HTTPS://iot.example.com\"", 0, "", true},
      {"Server", KeyKind::Url, "Server = \"htp://iot.example.com\"", 2,
       "Server.Server = \"htp://iot.example.com\" is not an http:// or https:// address: "
       "registration cannot be sent",
       true},
      {"Server", KeyKind::Url, "Server = \"iot.example.com\"", 2, "is not an http:// or https://",
       true},
      {"Server", KeyKind::Url, "Server = \"ftp://iot.example.com\"", 2,
       "is not an http:// or https://", true},
      {"Server", KeyKind::Url, "Server = \"https://\"", 2, "is not an http:// or https://", true},
      {"Server", KeyKind::Url, "", 2, "Server.Server is absent: registration cannot be sent", true},
      {"Server", KeyKind::Url, "Server = \"\"", 2,
       "Server.Server is empty: registration cannot be sent", true},
      {"Server", KeyKind::Url, "Server = [\"https://x\"]", 2, "is an array, not a text", true},
      // The store's directory: one that the store could make or write.
      {"StoreDir", KeyKind::Directory, "StoreDir = \"" + dir + "\"", 0, ""},
      {"StoreDir", KeyKind::Directory, "StoreDir = \"" + dir + "/a/b\"", 0, ""},
      {"StoreDir", KeyKind::Directory, "StoreDir = \"\"", 0, ""},
      {"StoreDir", KeyKind::Directory, "StoreDir = \"" + file + "\"", 2,
       "cannot be used: it is not a directory: the gateway runs without it"},
      {"StoreDir", KeyKind::Directory, "StoreDir = \"" + file + "/store\"", 2,
       "cannot be used: it cannot be made: " + file + " is no directory"},
      // The status endpoint's address: one it could listen on.
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"127.0.0.1:0\"", 0, ""},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"localhost:0\"", 0, ""},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \":0\"", 0, ""},
      // TEST-NET-1: no interface of this machine has it.
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"192.0.2.1:9100\"", 2,
       "Server.StatusAddr = \"192.0.2.1:9100\" cannot be bound (Cannot assign requested "
       "address): the gateway runs without it"},
      {"StatusAddr", KeyKind::Address, "StatusAddr = \"no-such-host.invalid:9100\"", 2,
       "cannot be bound (its host does not resolve: "},
  };
  // Each case overwrites the same config.toml, so the reader is reset and pointed at its directory
  // again before it is asked. Every key is put under [Server], whichever table it belongs to in
  // real use, which is why the messages speak of Server.ProductKey or Server.StoreMaxMB.
  for (const Case& c : cases) {
    WriteFile(work_ / "config.toml", "[Server]\n" + c.toml + "\n");
    ahu::config::ResetForTesting();
    ahu::config::SetExecutableDirForTesting(bin_.string());
    // ConfigKey holds its name as a view, so the joined name needs a variable that lives as long
    // as the key does.
    const std::string name = std::string("Server.") + c.key;
    const ahu::ConfigKey key{name, c.kind, "", c.required};
    const auto current = ahu::config::Loaded();
    // Null tells CheckValue that the key is absent. The tree is const, and indexing a const
    // nlohmann::json with a key it lacks is undefined, so both levels are tested with contains
    // before they are read.
    const nlohmann::json* value = nullptr;
    if (current.tree.contains("Server") && current.tree["Server"].contains(c.key)) {
      value = &current.tree["Server"][c.key];
    }
    const auto finding = CheckValue(key, value);
    SCOPED_TRACE(c.toml);
    if (c.verdict == 0) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when
      // there is a finding to dereference.
      EXPECT_FALSE(finding) << finding->text;
      continue;
    }
    // Fatal, as the lines below dereference the finding.
    ASSERT_TRUE(finding);
    // Verdict 1 must come out as a finding that is not an error, verdict 2 as one that is.
    EXPECT_EQ(finding->error, c.verdict == 2);
    EXPECT_THAT(finding->text, HasSubstr(c.text));
    EXPECT_THAT(finding->text, Not(HasSubstr("hunter2")));
  }
}

// The value of `key` in the file as the reader holds it, or null.
const nlohmann::json* ValueIn(const ahu::config::Current& current, std::string_view key) {
  // The result points into the tree of `current`, so the callers keep that object in a local until
  // CheckValue has returned.
  return ahu::config::Find(current.tree, key);
}

// In use now: most likely by the gateway that runs, checked before a restart.
TEST_F(CheckValueTest, AStatusAddressInUseIsAWarning) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so the port is 0 and bind takes any free one. A fixed port could already be taken on
  // the machine that runs the test.
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t size = sizeof at;
  // Overwrites `at` with the address really bound. Its port is in network byte order, hence the
  // ntohs when the text is built.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
  WriteFile(work_ / "config.toml", "[Server]\nStatusAddr = \"" + address + "\"\n");
  const auto current = ahu::config::Loaded();
  // The socket must stay open during this call, as it is what makes the address busy. It is closed
  // before the assertions, because a failing ASSERT_TRUE returns from the test at once and would
  // leave it open.
  const auto finding =
      CheckValue(ahu::schema::Key("Server.StatusAddr"), ValueIn(current, "Server.StatusAddr"));
  ::close(fd);
  ASSERT_TRUE(finding);
  // Only a warning, unlike an address that this machine does not have: the port may well be free
  // again by the time the gateway starts.
  EXPECT_FALSE(finding->error);
  EXPECT_EQ(finding->text, "Server.StatusAddr = \"" + address +
                               "\" is in use now (a gateway already running?): the status "
                               "endpoint cannot listen while it is");
}

// A directory that this user may not write (as root the check runs as "nobody").
TEST_F(CheckValueTest, AStoreDirectoryThatCannotBeWrittenIsAnError) {
  const fs::path locked = work_ / "locked";
  // Made while the directory can still be written; the permissions set below would stop an
  // ordinary user from adding anything to it.
  fs::create_directories(locked / "inside");
  // The file must stay readable to "nobody", as the check reads it at every lookup.
  for (const fs::path& p : {work_.parent_path(), work_}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  // Read and search, but no write, for the owner and for others alike: the owner's bits decide
  // when the test runs as an ordinary user, the others' bits when the child runs as "nobody".
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  // Two values for the two ways to fail: Nimbra.StoreDir names the locked directory itself, which
  // exists but cannot be written, and Server.StoreDir a directory that would have to be made
  // inside it.
  WriteFile(work_ / "config.toml", "[Nimbra]\nStoreDir = \"" + locked.string() +
                                       "\"\n[Server]\nStoreDir = \"" + (locked / "new").string() +
                                       "\"\n");
  const auto current = ahu::config::Loaded();
  // Returns plain text and not the finding, so that the same lambda serves in this process and in
  // the child, whose answers come back through a descriptor. "no finding" matches neither
  // expectation, so a missing finding fails with a readable message.
  auto check = [&](std::string_view name) {
    const ahu::ConfigKey key{name, KeyKind::Directory, ""};
    const auto finding = CheckValue(key, ValueIn(current, name));
    return finding ? finding->text : std::string("no finding");
  };
  std::string existing, made;
  // Permission bits do not hold root back, so as root the check would find nothing wrong. Giving
  // up root cannot be undone in this process, so it is done in a child.
  if (::geteuid() != 0) {
    existing = check("Nimbra.StoreDir");
    made = check("Server.StoreDir");
  } else {
    ahu::testing::Child child([&](int fd) {
      // The group goes first: once the user is no longer root, the process may not change its
      // group. If either call fails the child writes nothing, both texts stay empty and the
      // expectations below fail.
      if (::setgid(ahu::testing::kNobody) != 0 || ::setuid(ahu::testing::kNobody) != 0) return;
      ahu::testing::WriteAll(fd, check("Nimbra.StoreDir") + '\n' + check("Server.StoreDir"));
    });
    const std::string out = child.Output();
    // The child sends both answers with one newline between them. "a\nb" gives "a" here and "b" on
    // the next line; without a newline the whole output lands here and the second stays empty.
    existing = out.substr(0, out.find('\n'));
    made = out.find('\n') == std::string::npos ? "" : out.substr(out.find('\n') + 1);
  }
  EXPECT_THAT(existing, HasSubstr("cannot be used: it cannot be written: Permission denied"));
  // The message names the locked parent and not the new directory, since the parent is where the
  // permission is missing.
  EXPECT_THAT(made, HasSubstr("cannot be used: it cannot be made in " + locked.string() +
                              ": Permission denied"));
}

// A count above its bound is read as the bound.
TEST_F(CheckValueTest, ACountAboveItsBound) {
  // 100000 is cut down to 65535, the same limit that ReadStoreSettings applies to this key. The
  // setting still works, so this is a warning.
  WriteFile(work_ / "config.toml", "[Nimbra]\nStoreInflight = 100000\n");
  const auto current = ahu::config::Loaded();
  // Uses the key's row from the schema and not one built by hand as in the tests above, so what is
  // tested is what the table says of this key.
  const auto finding = CheckValue(ahu::schema::Key("Nimbra.StoreInflight"),
                                  ValueIn(current, "Nimbra.StoreInflight"));
  ASSERT_TRUE(finding);
  EXPECT_FALSE(finding->error);
  EXPECT_EQ(finding->text, "Nimbra.StoreInflight = 100000 is above 65535: the gateway reads 65535");
}

// A key's line as the check prints it: names padded to the longest name of the table.
std::string Row(std::string_view key, std::string_view value) {
  // Measured from the table itself, so a new key with a longer name widens the expected rows
  // without an edit here.
  std::size_t width = 0;
  for (const ahu::schema::ConfigKey& k : ahu::schema::kConfigKeys)
    width = std::max(width, k.name.size());
  std::string line(key);
  // Pads with spaces. With a longest name of 22 characters, "Server.Port" gets 11 of them. The max
  // matters for a key longer than every name in the table, which resize would otherwise cut short.
  line.resize(std::max(width, key.size()), ' ');
  return line + " = " + std::string(value) + "\n";
}

// Runs the complete --check-config report over a file that the test has written, and looks at its
// text and its status. Tests set up one config file each, or rewrite it in a loop, and then call
// Check.
class CheckConfigTest : public ConfigTest {
 protected:
  // Files made as a site keeps one that holds the product key: unreadable to others.
  void SetUp() override {
    ConfigTest::SetUp();
    // Files created from here on lose all bits for others: the usual 0666 becomes 0640. Without
    // this a file with a product key could draw the warning about its mode and upset the tests
    // that count warnings. The umask belongs to the whole process, so TearDown puts the old one
    // back for the tests that follow.
    savedUmask_ = ::umask(027);
  }
  void TearDown() override {
    ::umask(savedUmask_);
    ConfigTest::TearDown();
  }

  // Returns the status of the check: the tests expect 2 when there is an error and 0 when there
  // are at most warnings. The reset comes first so that a test may rewrite the file and call this
  // again.
  int Check(std::string& out) {
    ahu::config::ResetForTesting();
    ahu::config::SetExecutableDirForTesting(bin_.string());
    Log();  // the reader's own records go to the capture
    return ahu::CheckConfig(out);
  }

  mode_t savedUmask_ = 0;
};

TEST_F(CheckConfigTest, ReportsEveryKnownKeyAndWhatIsWrong) {
  // Three things are wrong here: a port that is no number, a key one slip away from a known one,
  // and a key that resembles none. The first two are errors and the third is a warning, which
  // gives the status 2 and the totals in the last line.
  WriteFile(work_ / "config.toml",
            "[Server]\nRunMode = \"debug\"\nPort = \"abc\"\nProt = 9000\n"
            "[Nimbra]\nServer = \"http://p\"\nProductKey = \"pk\"\nDeviceCode = \"dc\"\n"
            "Debug = \"on\"\nSecretToken = \"hunter2\"\n");
  std::string out;
  EXPECT_EQ(Check(out), 2);
  // Fixes the head of the report: the file's path, then these four rows with nothing between them.
  // The port's row shows 0, the value that would be used, while "abc" appears only in the error.
  EXPECT_THAT(out,
              StartsWith("configuration file: " + (work_ / "config.toml").string() + "\n" +
                         Row("Server.RunMode", "\"debug\"") + Row("Server.Addr", "\"\" (absent)") +
                         Row("Server.Port", "0") + Row("Server.StatusAddr", "\"\" (absent)")));
  // The values are shown as they are read and not as written: Debug = "on" becomes true, and
  // absent counts show their defaults. For the product key "pk" there is only its length.
  const char* rows[][2] = {
      {"Server.Threads", "0 (absent: the default)"},
      {"Nimbra.Server", "\"http://p\""},
      {"Server.PayloadLines", "true (absent)"},
      {"Nimbra.ProductKey", "(set, 2 bytes)"},
      {"Nimbra.DeviceCode", "\"dc\""},
      {"Nimbra.Debug", "true"},
      {"Nimbra.StoreDir", "\"\" (absent)"},
      {"Nimbra.StoreMaxMB", "1024 (absent: the default)"},
      {"Nimbra.StoreInflight", "1000 (absent: the default)"},
      {"Nimbra.StoreRate", "2000 (absent: the default)"},
  };
  for (const auto& [key, value] : rows) EXPECT_THAT(out, HasSubstr(Row(key, value))) << key;
  // Every row of the table once, in the table's order.
  std::size_t at = 0;
  for (const ahu::schema::ConfigKey& key : ahu::schema::kConfigKeys) {
    // The newline before the name and the space after it make only a whole name at the start of a
    // line match, so neither the messages at the end nor a longer key count as the row.
    const std::size_t found = out.find("\n" + std::string(key.name) + " ", at);
    EXPECT_NE(found, std::string::npos) << key.name << " missing or out of order";
    // The next search starts past this row, so a row that comes too early is not found. When a
    // name is missing the position stays, and one gap does not fail all the rows after it.
    if (found != std::string::npos) at = found + 1;
  }
  // The findings about values come first, then the unknown keys in sorted order, so
  // Nimbra.SecretToken stands before Server.Prot although it is further down in the file.
  EXPECT_THAT(out, EndsWith("error: Server.Port = \"abc\" is not an integer: the gateway reads 0\n"
                            "warning: Nimbra.SecretToken is not a key the gateway reads\n"
                            "error: Server.Prot is not a key the gateway reads: did you mean "
                            "Server.Port?\n"
                            "configuration has 2 error(s) and 1 warning(s)\n"));
  // The value of a key that nothing reads is never shown: it may be a secret.
  EXPECT_THAT(out, Not(HasSubstr("hunter2")));
}

TEST_F(CheckConfigTest, AUsableFileWithWarningsOnly) {
  // Everything the gateway needs is here, with port 0 so that the status address can be bound on
  // any machine. SiteTag resembles no known key, so it stays a warning and the status is 0.
  WriteFile(work_ / "config.toml",
            "[Server]\nRunMode = \"PROD\"\nPort = 9000\nStatusAddr = \"127.0.0.1:0\"\n"
            "[Nimbra]\nServer = \"http://p\"\nProductKey = \"pk\"\nDeviceCode = \"d\\u0007c\"\n"
            "SiteTag = 1\n");
  std::string out;
  EXPECT_EQ(Check(out), 0);
  // The device code holds a real control character once TOML has read the escape. The report
  // escapes it again and does not send it raw to a terminal.
  EXPECT_THAT(out, HasSubstr(Row("Nimbra.DeviceCode", "\"d\\u0007c\"")));
  EXPECT_THAT(out, HasSubstr(Row("Nimbra.Debug", "false (absent)")));
  EXPECT_THAT(out, HasSubstr("warning: Nimbra.SiteTag is not a key the gateway reads\n"));
  EXPECT_THAT(out, HasSubstr("configuration usable, 1 warning(s)\n"));
}

// Server.PayloadLines is on unless turned off: absent reads true.
TEST_F(CheckConfigTest, PayloadLinesAreOnUnlessTurnedOff) {
  const std::pair<const char*, std::string> cases[] = {
      {"", Row("Server.PayloadLines", "true (absent)")},
      {"PayloadLines = false\n", Row("Server.PayloadLines", "false")},
      {"PayloadLines = \"off\"\n", Row("Server.PayloadLines", "false")},
      {"PayloadLines = 0\n", Row("Server.PayloadLines", "false")},
      {"PayloadLines = true\n", Row("Server.PayloadLines", "true")},
      {"PayloadLines = \"maybe\"\n",
       "error: Server.PayloadLines = \"maybe\" is not a boolean: the gateway reads true\n"},
  };
  // The last case looks for its error line and not for a row: a text that is no boolean reads as
  // true, so the row alone could not tell it from a valid setting.
  for (const auto& [line, expected] : cases) {
    WriteFile(work_ / "config.toml",
              std::string("[Server]\nRunMode = \"PROD\"\nPort = 9000\n") + line);
    ahu::config::ResetForTesting();
    ahu::config::SetExecutableDirForTesting(bin_.string());
    std::string out;
    // The status is not looked at: these files have no [Nimbra] table, so the check also reports
    // the required keys as absent.
    Check(out);
    EXPECT_THAT(out, HasSubstr(expected)) << line;
  }
}

// The product key is a secret: the check says only that it is set, and warns when every
// user of the machine may read the file that holds it.
TEST_F(CheckConfigTest, TheProductKeyIsNotShownAndItsFileNotOpenToOthers) {
  struct Case {
    const char* productKey;  // nullptr: none in the file
    fs::perms mode;
    bool warned;
  };
  using P = fs::perms;
  // Only the read bit for others decides. Modes 0600 and 0640 are fine, while 0644, 0404 and 0777
  // are warned about. The last two cases are as open as 0644 but hold no key, so there is nothing
  // to protect.
  const Case cases[] = {
      {"pk-secret-1", P::owner_read | P::owner_write, false},
      {"pk-secret-1", P::owner_read | P::owner_write | P::group_read, false},
      {"pk-secret-1", P::owner_read | P::owner_write | P::group_read | P::others_read, true},
      {"pk-secret-1", P::owner_read | P::others_read, true},
      {"pk-secret-1", P::all, true},
      {nullptr, P::owner_read | P::owner_write | P::group_read | P::others_read, false},
      {"", P::owner_read | P::owner_write | P::group_read | P::others_read, false},
  };
  for (const Case& c : cases) {
    const fs::path file = work_ / "config.toml";
    std::string text = "[Server]\nRunMode = \"PROD\"\nPort = 9000\n[Nimbra]\n";
    // A null leaves the line out, while "" writes a key with an empty value; the two are separate
    // cases.
    if (c.productKey != nullptr) text += std::string("ProductKey = \"") + c.productKey + "\"\n";
    WriteFile(file, text);
    // Set after the file is written, so that the mode is the one of the case and not what the
    // fixture's umask left.
    fs::permissions(file, c.mode);
    std::string out;
    Check(out);
    // Ends just before the mode's digits, so one text serves for every mode in the table.
    const std::string warning =
        "warning: " + file.string() + " holds the product key and every user may read it (mode ";
    // Compares in both directions: a warning that is missing and one that should not be there each
    // fail.
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
    EXPECT_THAT(out, Not(HasSubstr("pk-secret-1")));
    // The null test must come before the dereference. The 11 bytes are the length of
    // "pk-secret-1", the only non-empty key in the table.
    if (c.productKey != nullptr && *c.productKey != '\0') {
      EXPECT_THAT(out, HasSubstr(Row("Nimbra.ProductKey", "(set, 11 bytes)")));
    }
  }
}

// What cannot work is an error, each once, and the check ends with status 2.
TEST_F(CheckConfigTest, SettingsThatCannotWorkAreErrors) {
  // Six faults in one file: an address this machine does not have, a wrong scheme, an empty
  // product key, no DeviceCode at all, a store directory that is really a file (the configuration
  // file itself), and a misspelled Debug.
  WriteFile(work_ / "config.toml",
            "[Server]\nRunMode = \"PROD\"\nPort = 9000\nStatusAddr = \"192.0.2.1:9100\"\n"
            "[Nimbra]\nServer = \"htp://iot.example.com\"\nProductKey = \"\"\n"
            "StoreDir = \"" +
                (work_ / "config.toml").string() + "\"\nDebugg = 1\n");
  std::string out;
  EXPECT_EQ(Check(out), 2);
  const char* errors[] = {
      "error: Server.StatusAddr = \"192.0.2.1:9100\" cannot be bound (",
      "error: Nimbra.Server = \"htp://iot.example.com\" is not an http:// or https:// address",
      "error: Nimbra.ProductKey is empty: the platform will refuse the gateway\n",
      "error: Nimbra.DeviceCode is absent: the platform will refuse the gateway\n",
      "error: Nimbra.StoreDir = \"",
      "error: Nimbra.Debugg is not a key the gateway reads: did you mean Nimbra.Debug?\n",
      "configuration has 6 error(s) and 0 warning(s)\n",
  };
  // The searches alone would not notice a message given twice; the total of 6 errors among the
  // expected texts does.
  for (const char* error : errors) EXPECT_THAT(out, HasSubstr(error)) << out;
}

// Server.ProxyFrom without the PROXY protocol does nothing, and the PROXY protocol
// without it believes a header from anyone: each a warning.
TEST_F(CheckConfigTest, TheProxyProtocolAndItsBalancersGoTogether) {
  const struct {
    const char* lines;
    const char* warning;  // "": none of these
  } cases[] = {
      {"ProxyProtocol = true\n",
       "warning: Server.ProxyProtocol is on and Server.ProxyFrom is empty: a client that reaches "
       "the terminal port directly may send a PROXY header and claim any address\n"},
      {"ProxyFrom = \"10.0.0.5\"\n",
       "warning: Server.ProxyFrom is set but Server.ProxyProtocol is off: the list has no use\n"},
      {"ProxyProtocol = true\nProxyFrom = \"10.0.0.5\"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The lines of the case go in before the [Nimbra] header, because a TOML key belongs to the
    // last table opened above it. The rest of the file is complete, so the totals below count only
    // what the two proxy settings cause.
    WriteFile(work_ / "config.toml", std::string("[Server]\nRunMode = \"info\"\nPort = 9000\n") +
                                         c.lines +
                                         "[Nimbra]\nServer = \"http://p\"\nProductKey = \"pk\"\n"
                                         "DeviceCode = \"dc\"\n");
    std::string out;
    EXPECT_EQ(Check(out), 0) << out;
    if (*c.warning != '\0') {
      EXPECT_THAT(out, HasSubstr(c.warning)) << c.lines;
      EXPECT_THAT(out, HasSubstr("configuration usable, 1 warning(s)\n")) << c.lines;
    } else {
      EXPECT_THAT(out, HasSubstr("configuration usable, 0 warning(s)\n")) << c.lines;
    }
  }
}

// No config.toml is written here, so the INI file is the one that is found. Its port arrives as
// the text "9000", which is accepted just as a quoted number in TOML is.
TEST_F(CheckConfigTest, OtherFormatsReadTheSameWay) {
  // INI holds only text: a port written there is still an integer to the gateway.
  WriteFile(work_ / "config.ini",
            "[Server]\nRunMode = info\nPort = 9000\n[Nimbra]\nServer = http://p\n"
            "ProductKey = pk\nDeviceCode = dc\nDebug = no\n");
  std::string out;
  EXPECT_EQ(Check(out), 0) << out;
  EXPECT_THAT(out, HasSubstr(Row("Server.Port", "9000")));
  EXPECT_THAT(out, HasSubstr("configuration usable, 0 warning(s)\n"));
}

TEST_F(CheckConfigTest, NoFileOrAnUnparsableOne) {
  std::string out;
  // Must run before any file is written, as the empty directory is what this first half tests.
  EXPECT_EQ(Check(out), 2);
  EXPECT_THAT(out, HasSubstr("error: no configuration file found"));
  // Checked before the second run, so that only the records of the first are counted.
  EXPECT_EQ(Records("[ERRO]").size(), 1u);  // the reader's list of the places searched

  WriteFile(work_ / "config.toml", "[Server\n");
  // Emptied so that nothing from the first report can satisfy the expectations about the second.
  out.clear();
  EXPECT_EQ(Check(out), 2);
  // The path is reported even though the file cannot be parsed, so the user knows which file to
  // mend.
  EXPECT_THAT(out, HasSubstr("configuration file: " + (work_ / "config.toml").string()));
  EXPECT_THAT(out, HasSubstr("error: the file cannot be parsed"));
}

TEST_F(CheckConfigTest, StartUpWarnsAboutUnknownKeysOnly) {
  // Required keys are absent here too, yet exactly one warning is expected: start-up speaks only
  // of keys that it does not know. The misspelling that the full check counts as an error is
  // logged here as a warning.
  WriteFile(work_ / "config.toml", "[Server]\nRunMode = \"debug\"\nProt = 1\nPort = 2\n");
  ahu::config::ResetForTesting();
  ahu::config::SetExecutableDirForTesting(bin_.string());
  Log();
  ahu::WarnAboutUnknownKeys();
  const auto warnings = Records("[WARN]");
  // Fatal, because the next line takes the first element.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              HasSubstr("configuration key Server.Prot in " + (work_ / "config.toml").string() +
                        " is not one the gateway reads: did you mean Server.Port?"));
}

}  // namespace
