/*
 * Runs the local platform as a child process and talks to it in two ways: blocking HTTP requests
 * through libcurl, and reading the uplink log it leaves in the data directory. Answers that carry
 * a result code pass through one check that turns a refusal into an exception, while plain Get and
 * Post hand back the raw body. The URL and ports are recorded at each launch, so a restart can ask
 * for the same ports again; it has to come after a stop.
 */
#include "tests/support/platform_sim.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace ahu::testing {
using support::ReadFile;

namespace {

// libcurl may deliver one body in several pieces, so each is appended; returning any other count
// than was offered would abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// A null `body` makes a GET, any other a POST. Only transport failures throw: an HTTP error status
// still returns its body, leaving the verdict to the caller.
std::string Http(const std::string& url, const std::string* body) {
  CURL* curl = curl_easy_init();
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  // Setting the post fields is also what switches the request to POST.
  if (body) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body->c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) throw std::runtime_error("http " + url + ": " + curl_easy_strerror(rc));
  return answer;
}

// "2026-12-21T09:31:49.005Z", as the platform writes its log times.
std::chrono::system_clock::time_point ParseIsoTime(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
    throw std::runtime_error("not an ISO-8601 time: " + text);
  }
  // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // timegm reads the fields as UTC, whatever the machine's time zone. The fraction was read as a
  // plain integer, so it must have three digits: ".005" gives 5 ms.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(millis);
}

// The "data" member of a platform answer; throws when the platform refused.
nlohmann::json DataOf(const std::string& what, const std::string& body) {
  auto answer = nlohmann::json::parse(body);
  // An answer without a "code" counts as refused, through the default of -1.
  if (answer.value("code", -1) != 0) throw std::runtime_error(what + " refused: " + body);
  return answer.contains("data") ? answer["data"] : nlohmann::json();
}

}  // namespace

PlatformSim::PlatformSim(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
  launch(0, 0);
}

void PlatformSim::launch(int httpPort, int mqttPort) {
  // The new platform is constructed before the assignment destroys the old one, so the old process
  // must already have released its ports.
  platform_ = std::make_unique<support::LocalPlatform>(
      support::LocalPlatformOptions{.dataDir = data_.path(),
                                    .httpPort = httpPort,
                                    .mqttPort = mqttPort,
                                    .extraArgs = extraArgs_});
  url_ = platform_->Url();
  httpPort_ = platform_->HttpPort();
  mqttPort_ = platform_->MqttPort();
}

std::string PlatformSim::Get(const std::string& path) const { return Http(url_ + path, nullptr); }

std::string PlatformSim::Post(const std::string& path, const std::string& json) const {
  return Http(url_ + path, &json);
}

void PlatformSim::Stop() { platform_->process().Stop(); }

void PlatformSim::Start() {
  if (platform_->process().Running()) throw std::logic_error("platform-sim is still running");
  launch(httpPort_, mqttPort_);
}

void PlatformSim::SendCommand(const std::string& subDeviceId, const std::string& cmd,
                              const std::optional<nlohmann::json>& params) const {
  nlohmann::json body = {{"subDeviceId", subDeviceId}, {"cmd", cmd}};
  if (params) body["params"] = *params;
  // Called only for its exception on refusal; the data is dropped.
  DataOf("command " + cmd, Post("/sim/command", body.dump()));
}

nlohmann::json PlatformSim::GetData(const std::string& path) const {
  return DataOf(path, Get(path));
}

std::vector<UplinkEntry> PlatformSim::Uplink() const {
  std::vector<UplinkEntry> entries;
  // The whole file is read anew on each call, so entries from before a restart are included.
  std::istringstream in(ReadFile(data_.path() / "uplink.jsonl"));
  std::string line;
  // A line still being written has no line end yet: it is left for the next call.
  while (std::getline(in, line) && !in.eof()) {
    auto j = nlohmann::ordered_json::parse(line);
    entries.push_back({j.at("seq").get<int64_t>(), ParseIsoTime(j.at("time").get<std::string>()),
                       j.at("topic").get<std::string>(), j.at("clientId").get<std::string>(),
                       j.at("message")});
  }
  return entries;
}

std::vector<UplinkEntry> PlatformSim::Uplink(const std::string& action,
                                             const std::string& subDeviceId) const {
  std::vector<UplinkEntry> found;
  for (auto& entry : Uplink()) {
    const auto& m = entry.message;
    // The object check comes first because value() throws on any other JSON type.
    if (entry.topic != "s" || !m.is_object() || m.value("action", "") != action) continue;
    if (!subDeviceId.empty() && m.value("subDeviceId", "") != subDeviceId) continue;
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace ahu::testing
