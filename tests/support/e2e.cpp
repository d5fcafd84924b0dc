/*
 * Starts the gateway and the simulated terminals as child processes and turns what they print into
 * values that tests can compare. Nothing parsed is kept: a query such as Log, Count or Writes
 * reads the output captured so far from its beginning, so later calls see more, and the waits
 * simply repeat a count until it is high enough. HttpGet is independent of both processes and
 * serves for status and metrics style requests to a URL.
 */
#include "tests/support/e2e.h"

#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "schema/status.h"

namespace ahu::testing {
namespace {

using namespace std::chrono_literals;

// The tm fields count years from 1900 and months from 0, and a tm_isdst of -1 leaves it to mktime
// to find out whether summer time applies. The stamp is read in this process's time zone, so it
// can be compared with the test's own clock only if the child writes in the same zone.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int min,
                                                int sec, int millis) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::milliseconds(millis);
}

// "2026-12-21 09:31:38.011 [INFO] text" (gateway log) or "2026/12/21 09:31:38 text"
// (cloud-link log).
std::optional<LogRecord> ParseRecord(const std::string& line) {
  // sscanf does not count %n in its result, so 7 means that every number was read, and `used` is
  // then the offset of the text. For "2026-12-21 09:31:38.011 [INFO] text" it is 24, where
  // "[INFO]" begins.
  int y, mo, d, h, mi, s, ms = 0, used = 0;
  if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %n", &y, &mo, &d, &h, &mi, &s, &ms,
                  &used) == 7 &&
      used > 0) {
    return LogRecord{LocalTime(y, mo, d, h, mi, s, ms), line.substr(used)};
  }
  // On a line with slashes the first format stops after the year; this one reads all fields
  // afresh. For "2026/12/21 09:31:38 text" `used` becomes 20.
  if (std::sscanf(line.c_str(), "%4d/%2d/%2d %2d:%2d:%2d %n", &y, &mo, &d, &h, &mi, &s, &used) ==
          6 &&
      used > 0) {
    return LogRecord{LocalTime(y, mo, d, h, mi, s, 0), line.substr(used)};
  }
  return std::nullopt;
}

// A last line without a newline is returned too, so output caught in the middle of a write can end
// in a partial line. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Every line gets its own newline, the last included, so that a table header written after the
// result starts on a new line.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) joined += (joined.empty() ? "" : ",") + part;
  return joined;
}

}  // namespace

// Built at the first call and kept until the process ends, so callers may hold on to the
// reference.
const std::vector<std::string>& StatusKeys() {
  static const std::vector<std::string> keys(schema::kStatusKeys.begin(),
                                             schema::kStatusKeys.end());
  return keys;
}

// ordered_json keeps members in insertion order, which for parsed text is the order in the
// document; the plain json type would sort them.
std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The search goes on behind each match, so "aa" is found twice in "aaaa". `text` must not be
// empty, since its length is what moves the search forward.
std::size_t CountOf(const std::string& in, const std::string& text) {
  std::size_t count = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

HttpAnswer HttpGet(const std::string& url, const std::string& acceptEncoding) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs. Returning the full byte count tells curl that the data was taken; any
  // other count would abort the transfer.
  auto append = +[](char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  if (!acceptEncoding.empty()) {
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());
  }
  // An HTTP error such as 404 still counts as CURLE_OK and yields its status. After a timeout the
  // status stays 0, although part of the body may have been stored.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_easy_cleanup(curl);
  return answer;
}

double SecondsBetween(std::chrono::system_clock::time_point from,
                      std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

GatewayProcess::GatewayProcess(const std::string& binary, const std::string& platformUrl, int port,
                               GatewaySettings settings)
    : port_(port), settings_(std::move(settings)) {
  // The file must be there before the process starts. The body reads settings_ because the
  // parameter has been moved from. Each group of extra lines follows its own table header, so
  // serverLines must stay ahead of "[Nimbra]"; values go in without TOML escaping.
  WriteFile(dir_.path() / "config.toml",
            "[Server]\nRunMode = \"" + settings_.runMode +
                "\"\nAddr = \"127.0.0.1\"\nPort = " + std::to_string(port) + "\n" +
                JoinLines(settings_.serverLines) + "[Nimbra]\nServer = \"" + platformUrl +
                "\"\nProductKey = \"" + settings_.productKey + "\"\nDeviceCode = \"" +
                settings_.deviceCode + "\"\nDebug = true\n" + JoinLines(settings_.nimbraLines));
  std::map<std::string, std::string> env = settings_.env;
  // Set after the copy, so it wins over a value from the test, while settings() still returns what
  // the test gave. Colour codes ahead of the time stamp would keep ParseRecord from recognising a
  // line.
  env["NO_COLOR"] = "1";
  process_ = std::make_unique<Process>(
      std::vector<std::string>{binary},
      ProcessOptions{
          .env = std::move(env), .cwd = dir_.path(), .openFileLimit = settings_.openFileLimit});
}

std::size_t GatewayProcess::Count(const std::string& text) const { return CountOf(Stdout(), text); }

// The count runs from the start of the process. To wait for one more occurrence, pass the earlier
// count plus one.
bool GatewayProcess::WaitForCount(const std::string& text, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Count(text) >= count; }, timeout);
}

// Lines that do not start with a time stamp are left out, among them the further lines of a record
// that spans several.
std::vector<LogRecord> GatewayProcess::Log() const {
  std::vector<LogRecord> records;
  for (const auto& line : Lines(Stdout())) {
    if (auto record = ParseRecord(line)) records.push_back(std::move(*record));
  }
  return records;
}

std::vector<LogRecord> GatewayProcess::Find(const std::string& text) const {
  std::vector<LogRecord> found;
  for (auto& record : Log()) {
    if (record.text.find(text) != std::string::npos) found.push_back(std::move(record));
  }
  return found;
}

// rfind with position 0 tests only the start of the line, so a record that mentions "payload:"
// further on is not taken.
std::vector<std::string> GatewayProcess::Payloads() const {
  static const std::string prefix = "payload:";
  std::vector<std::string> payloads;
  for (const auto& line : Lines(Stdout())) {
    if (line.rfind(prefix, 0) == 0) payloads.push_back(line.substr(prefix.size()));
  }
  return payloads;
}

// The identifiers travel as one argument: "T1" and "T2" become "--ids T1,T2", so an identifier
// cannot contain a comma.
UnitSim::UnitSim(const std::string& binary, int gatewayPort, const std::vector<std::string>& ids,
                 const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {binary, "--gateway", "127.0.0.1:" + std::to_string(gatewayPort),
                                   "--ids", Join(ids)};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(argv);
}

bool UnitSim::WaitConnected(const std::string& id, std::chrono::milliseconds timeout,
                            std::size_t count) const {
  // The colon closes the identifier, so waiting for "T1" is not satisfied by a line of "T10".
  const std::string line = "unit " + id + ": connected to ";
  return WaitUntil([&] { return CountOf(Stdout(), line) >= count; }, timeout);
}

std::vector<RegisterWrite> UnitSim::Writes() const {
  std::vector<RegisterWrite> writes;
  static const std::string marker = ": register ";
  for (const auto& line : Lines(Stdout())) {
    // In "unit T1: register 40 <- 7" the marker is at 7, so the unit is the 2 characters from
    // offset 5, "T1". Searching from the right keeps an identifier whole even if it contains the
    // marker itself.
    auto at = line.rfind(marker);
    if (line.rfind("unit ", 0) != 0 || at == std::string::npos) continue;
    int reg = 0, value = 0;
    if (std::sscanf(line.c_str() + at + marker.size(), "%d <- %d", &reg, &value) != 2) continue;
    writes.push_back({line.substr(5, at - 5), reg, value});
  }
  return writes;
}

std::optional<int> UnitSim::Stop() { return process_->Stop(); }

}  // namespace ahu::testing
