// The status page in headless Chromium, against a gateway with a few hundred load
// terminals of which some answer with bad CRCs, some never answer and some have gone
// offline: the page of the list it draws (as /terminals has it), its tabs, filter and
// sort (set through the page's address, as a link to a view would), a unit's detail, every
// column readable at 1280 px, and the screenshot of docs/status-page.png. The DOM is
// Chromium's, after the page's scripts have run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "tests/e2e/ops/ops_fixture.h"
#include "tests/support/dirs.h"

namespace {

using namespace std::chrono_literals;
using ahu::testing::Process;
using ahu::testing::StatusGatewayTest;
using ahu::testing::TempDir;
using ahu::testing::WaitUntil;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Debian's chromium, found on PATH.
std::string FindChromium() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// Runs headless Chromium on `url` with `extra` (--dump-dom or --screenshot=...), a fresh
// profile, a window of 1280 by 900 and enough virtual time for the page's requests and
// its first drawing.
std::string Chromium(const std::string& url, std::vector<std::string> extra) {
  const std::string binary = FindChromium();
  TempDir profile, out;
  std::vector<std::string> argv = {binary,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string(),
                                   "--window-size=1280,900",
                                   "--virtual-time-budget=4000"};
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  Process p(argv, {.cwd = out.path()});
  const auto status = p.Wait(60s);
  EXPECT_EQ(status, 0) << p.Stderr();
  return p.Stdout();
}

struct Row {
  std::string id;
  std::string cls;
  std::map<std::string, std::string> cells;  // by column key
};

// The rows of the list in the dumped DOM, in their drawn order.
std::vector<Row> TableRows(const std::string& dom) {
  std::vector<Row> rows;
  const auto body = dom.find("<tbody id=\"terminals\">");
  if (body == std::string::npos) return rows;
  const std::string table = dom.substr(body, dom.find("</tbody>", body) - body);
  const std::regex row(
      "<tr data-id=\"([^\"]*)\" data-key=\"[^\"]*\" class=\"([^\"]*)\">(.*?)</tr>");
  const std::regex cell("<td[^>]*data-key=\"([^\"]+)\"[^>]*>(?:<span[^>]*>)?([^<]*)");
  for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator();
       ++r) {
    Row out{(*r)[1], (*r)[2], {}};
    const std::string cells = (*r)[3];
    for (auto c = std::sregex_iterator(cells.begin(), cells.end(), cell);
         c != std::sregex_iterator(); ++c) {
      out.cells[(*c)[1]] = (*c)[2];
    }
    rows.push_back(out);
  }
  return rows;
}

std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (const Row& r : rows) ids.push_back(r.id);
  return ids;
}

std::vector<std::string> Ids(const nlohmann::json& list) {
  std::vector<std::string> ids;
  for (const auto& t : list["terminals"]) ids.push_back(t["id"]);
  return ids;
}

// The number a card shows, or -1.
long Card(const std::string& dom, const std::string& label) {
  std::smatch m;
  const std::regex card("<div class=\"n\">([0-9]+)</div><div class=\"l\">" + label + "</div>");
  return std::regex_search(dom, m, card) ? std::stol(m[1]) : -1;
}

// The gateway of the fixture, failing from the second failed poll in a row, with load
// terminals: good ones, ones that never answer, ones whose answers carry bad CRCs, and
// ones that register and then go.
class StatusPage : public StatusGatewayTest {
 protected:
  static constexpr int kGood = 200, kSilent = 30, kBadCrc = 30, kGone = 40;

  void SetUp() override {
    serverLines_ = "FailingPolls = 2\n";
    StatusGatewayTest::SetUp();
    if (HasFatalFailure()) return;
    auto load = [&](int first, int count, std::vector<std::string> extra) {
      std::vector<std::string> argv = {LOAD_TERMINALS_BIN,
                                       "--addr",
                                       "127.0.0.1:" + std::to_string(terminalPort_),
                                       "--count",
                                       std::to_string(count),
                                       "--first-id",
                                       std::to_string(first)};
      argv.insert(argv.end(), extra.begin(), extra.end());
      load_.push_back(std::make_unique<Process>(argv));
    };
    load(1, kGood, {});
    load(1001, kSilent, {"--silent"});
    load(2001, kBadCrc, {"--bad-crc"});
    load(3001, kGone, {"--seconds", "14"});  // registered at 10 s, gone at 14 s
    // Failing from the second failed poll: bad CRCs at 10 s and 20 s, no answer by 15 s
    // and by 25 s.
    const int all = kGood + kSilent + kBadCrc + kGone;
    ASSERT_TRUE(WaitUntil(
        [&] {
          const auto page = nlohmann::json::parse(Get("/terminals?limit=0").body);
          return page["known"] == all && page["offline"] == kGone &&
                 page["failing"] == kSilent + kBadCrc;
        },
        60s))
        << Get("/terminals?limit=0").body;
  }

  std::vector<std::unique_ptr<Process>> load_;
};

TEST_F(StatusPage, DrawsOnePageOfTheUnitsWithTabsFilterSortAndDetail) {
  ASSERT_FALSE(FindChromium().empty()) << "chromium is not on PATH (scripts/setup.sh installs it)";
  const int all = kGood + kSilent + kBadCrc + kGone;

  // The first page of every unit, by identifier, each row as /terminals has it.
  const std::string dom = Chromium(Url("/"), {"--dump-dom"});
  const auto rows = TableRows(dom);
  const auto list = nlohmann::json::parse(Get("/terminals?sort=id&limit=100").body);
  EXPECT_EQ(Ids(rows), Ids(list)) << dom;
  ASSERT_EQ(rows.size(), 100u);
  for (const Row& r : rows) {
    const auto it = std::find_if(list["terminals"].begin(), list["terminals"].end(),
                                 [&](auto& t) { return t["id"] == r.id; });
    ASSERT_NE(it, list["terminals"].end()) << r.id;
    EXPECT_EQ(r.cells.at("connections"), std::to_string((*it)["connections"].get<int>()));
    EXPECT_EQ(r.cells.at("state"), (*it)["state"] == "offline" ? "offline"
                                   : (*it)["failing"]          ? "failing"
                                                               : "online");
  }
  EXPECT_THAT(dom, HasSubstr("<span id=\"state\" class=\"ok\">ready</span>"));
  EXPECT_THAT(dom, HasSubstr("1–100 of " + std::to_string(all) + " units"));
  EXPECT_EQ(Card(dom, "Online"), all - kGone);
  EXPECT_EQ(Card(dom, "Offline"), kGone);
  EXPECT_EQ(Card(dom, "Failing now"), kSilent + kBadCrc);
  EXPECT_THAT(dom, HasSubstr("data-tab=\"offline\" role=\"tab\" aria-selected=\"false\">Offline " +
                             std::to_string(kGone)));
  // Every column readable in a window 1280 pixels wide.
  EXPECT_THAT(dom, HasSubstr("data-clipped-heads=\"0\""));
  EXPECT_THAT(dom, HasSubstr("data-table-fits=\"true\""));

  // The offline tab: the gone units, longest gone first.
  const auto offline = TableRows(Chromium(Url("/#tab=offline"), {"--dump-dom"}));
  EXPECT_EQ(Ids(offline),
            Ids(nlohmann::json::parse(Get("/terminals?state=offline&sort=closed_at").body)));
  ASSERT_EQ(offline.size(), size_t{kGone});
  for (const Row& r : offline) {
    EXPECT_THAT(r.cls, HasSubstr("offline")) << r.id;
    EXPECT_THAT(r.cells.at("since"), HasSubstr("gone ")) << r.id;
  }
  // The failing tab: rows that stand out, every one failing.
  const auto failing = TableRows(Chromium(Url("/#tab=failing"), {"--dump-dom"}));
  EXPECT_EQ(failing.size(), size_t{kSilent + kBadCrc});
  for (const Row& r : failing) EXPECT_EQ(r.cls, "failing") << r.id;

  // A filter and a sort, from the address.
  const auto filtered = TableRows(Chromium(Url("/#id=t00201&sort=id&dir=desc"), {"--dump-dom"}));
  EXPECT_EQ(Ids(filtered),
            Ids(nlohmann::json::parse(Get("/terminals?id=t00201&sort=id&dir=desc").body)));
  EXPECT_FALSE(filtered.empty());
  const auto second = TableRows(Chromium(Url("/#offset=100"), {"--dump-dom"}));
  EXPECT_EQ(Ids(second),
            Ids(nlohmann::json::parse(Get("/terminals?sort=id&limit=100&offset=100").body)));

  // A unit's detail: its last status values and its events.
  const std::string gone =
      Ids(nlohmann::json::parse(Get("/terminals?state=offline&sort=closed_at&limit=1").body))[0];
  const std::string detail = Chromium(Url("/#tab=offline&unit=" + gone), {"--dump-dom"});
  EXPECT_THAT(detail, HasSubstr("<aside id=\"detail\" aria-label=\"Unit detail\">"));
  EXPECT_THAT(detail, HasSubstr("<h2>" + gone + "</h2>"));
  EXPECT_THAT(detail, HasSubstr("<dt>power</dt><dd>1</dd>"));
  EXPECT_THAT(detail, HasSubstr("closed: end_of_stream</li>"));
  EXPECT_THAT(detail, HasSubstr("data-event=\"connected\""));

  // The screenshot of the docs: the offline tab with a unit's detail, 1280 pixels wide.
  const fs::path shot = ahu::testing::BinaryDir() / "status-page.png";
  fs::remove(shot);
  Chromium(Url("/#tab=offline&unit=" + gone), {"--screenshot=" + shot.string()});
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 30'000u);
}

}  // namespace
