// The status page in headless Chromium: the table it draws from the running units, its
// filter and sort (set through the page's address, as a link to a view would), and a
// screenshot. The DOM is Chromium's, after the page's scripts have run.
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
using ahu::testing::UnitSim;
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
// profile, and enough virtual time for the page's requests and first drawing.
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
  std::map<std::string, std::string> cells;  // by column key
};

// The rows of the terminals table in the dumped DOM, in their drawn order.
std::vector<Row> TableRows(const std::string& dom) {
  std::vector<Row> rows;
  const auto body = dom.find("<tbody id=\"terminals\">");
  if (body == std::string::npos) return rows;
  const std::string table = dom.substr(body, dom.find("</tbody>", body) - body);
  const std::regex row("<tr[^>]*data-id=\"([^\"]*)\"[^>]*>(.*?)</tr>");
  const std::regex cell("<td[^>]*data-key=\"([^\"]+)\"[^>]*>([^<]*)</td>");
  for (auto r = std::sregex_iterator(table.begin(), table.end(), row); r != std::sregex_iterator();
       ++r) {
    Row out{(*r)[1], {}};
    const std::string cells = (*r)[2];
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

using StatusPage = StatusGatewayTest;

TEST_F(StatusPage, DrawsTheRunningUnitsWithFilterAndSort) {
  ASSERT_FALSE(FindChromium().empty()) << "chromium is not on PATH (scripts/setup.sh installs it)";
  UnitSim units(UNIT_SIM_BIN, terminalPort_, {"AHU-0001", "AHU-0002", "AHU-0003"});
  ASSERT_TRUE(WaitUntil([&] { return TerminalIds().size() == 3; }, 30s));

  const std::string dom = Chromium(Url("/"), {"--dump-dom"});
  const auto rows = TableRows(dom);
  EXPECT_EQ(Ids(rows), (std::vector<std::string>{"AHU-0001", "AHU-0002", "AHU-0003"})) << dom;
  // Each row as /terminals has it.
  const auto json = Terminals()["terminals"];
  for (const Row& r : rows) {
    const auto it =
        std::find_if(json.begin(), json.end(), [&](auto& t) { return t["id"] == r.id; });
    ASSERT_NE(it, json.end()) << r.id;
    EXPECT_EQ(r.cells.at("id"), r.id);
    EXPECT_EQ(r.cells.at("failed"), std::to_string((*it)["consecutive_failed_polls"].get<int>()));
    EXPECT_EQ(r.cells.at("ok"), std::to_string((*it)["polls"]["ok"].get<int>()));
    EXPECT_FALSE(r.cells.at("registered_at").empty());
  }
  EXPECT_THAT(dom, HasSubstr("<span id=\"state\" class=\"ok\">ready</span>"));
  EXPECT_THAT(dom, HasSubstr("3 of 3 terminals"));
  EXPECT_TRUE(std::regex_search(
      dom, std::regex("<div class=\"n\">3</div><div class=\"l\">Terminals registered</div>")))
      << dom;

  const auto desc = TableRows(Chromium(Url("/#sort=id&dir=desc"), {"--dump-dom"}));
  EXPECT_EQ(Ids(desc), (std::vector<std::string>{"AHU-0003", "AHU-0002", "AHU-0001"}));
  const std::string filtered = Chromium(Url("/#filter=0002"), {"--dump-dom"});
  EXPECT_EQ(Ids(TableRows(filtered)), (std::vector<std::string>{"AHU-0002"}));
  EXPECT_THAT(filtered, HasSubstr("1 of 3 terminals"));

  // A screenshot for the eye (docs/status-page.png is one such).
  const fs::path shot = ahu::testing::BinaryDir() / "status-page.png";
  fs::remove(shot);
  Chromium(Url("/"), {"--window-size=1400,520", "--screenshot=" + shot.string()});
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 10'000u);
}

}  // namespace
