// The store's settings as the configuration file gives them.
#include "app/store_settings.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/base/config/fixture.h"

namespace ahu {
namespace {

// One configuration and the settings expected from it. The name also becomes the test's name, so
// it must be unique and hold only letters, digits and underscores.
struct SettingsCase {
  std::string name;
  std::string toml;  // the [Nimbra] table's lines
  std::string dir;
  uint64_t maxMB;
  std::size_t maxInflight;
  uint32_t rate;
};

// GoogleTest finds this by argument type and prints the name in place of the struct's bytes.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

// A row that leaves a number out expects its default: 1024, 1000 or 2000. The upper bounds are
// 65535 for StoreInflight and 1 << 24, that is 16777216, for StoreMaxMB.
const std::vector<SettingsCase> kCases = {
    {"AbsentKeysLeaveTheStoreOffWithTheDefaults", "Server = \"http://x\"\n", "", 1024, 1000, 2000},
    {"EachKeyAsGiven",
     "StoreDir = \"/var/lib/ahu\"\nStoreMaxMB = 64\nStoreInflight = 50\nStoreRate = 300\n",
     "/var/lib/ahu", 64, 50, 300},
    {"NumbersWrittenAsText", "StoreMaxMB = \"2048\"\nStoreRate = \"5000\"\n", "", 2048, 1000, 5000},
    {"ZeroAndNegativeTakeTheDefaults", "StoreMaxMB = 0\nStoreInflight = -5\nStoreRate = 0\n", "",
     1024, 1000, 2000},
    {"FractionsAreCut", "StoreMaxMB = 1.9\nStoreRate = 2500.7\n", "", 1, 1000, 2500},
    {"TextThatIsNoNumberTakesTheDefault", "StoreMaxMB = \"lots\"\n", "", 1024, 1000, 2000},
    {"AtMostOnePacketIdentifierPerMessageInFlight", "StoreInflight = 100000\n", "", 1024, 65535,
     2000},
    {"SizesBeyondAnyDiskAreCut", "StoreMaxMB = 9223372036854775807\n", "", uint64_t{1} << 24, 1000,
     2000},
    {"KeysAreMatchedWithTheirCase", "storedir = \"/x\"\nSTOREMAXMB = 5\n", "", 1024, 1000, 2000},
};

// ConfigTest already derives from ::testing::Test, so only the parameter interface is added.
// Inside ahu, plain testing is ahu::testing, hence the leading colons for GoogleTest's own.
class StoreSettings : public testing::ConfigTest,
                      public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(StoreSettings, AreReadFromTheNimbraTable) {
  const SettingsCase& c = GetParam();
  // Written before the first read, into the working directory the fixture has set.
  testing::WriteFile(work_ / "config.toml", "[Nimbra]\n" + c.toml);
  const store::Settings s = ReadStoreSettings();
  EXPECT_EQ(s.dir, c.dir);
  // The directory alone switches the store on: sizes without StoreDir leave it off.
  EXPECT_EQ(s.Enabled(), !c.dir.empty());
  EXPECT_EQ(s.maxMB, c.maxMB);
  EXPECT_EQ(s.maxInflight, c.maxInflight);
  EXPECT_EQ(s.ratePerSecond, c.rate);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreSettings, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ahu
