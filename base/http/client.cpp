#include "base/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace ahu::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One request of an exchange: the first POST, or a hop after a redirect.
struct Hop {
  bool post = true;
  std::string url;
};

// What the callbacks learn while one hop runs.
struct Transfer {
  std::size_t maxBody = 0;
  std::string body;
  long status = 0;           // status of the header block being read
  bool headersDone = false;  // that block ended (blank line)
};

// The outcome of one hop.
struct Answer {
  bool answered = false;  // a final (non-1xx) header block arrived
  bool sent = false;
  long status = 0;
  std::string body;
  std::string redirectUrl;  // absolute, as libcurl resolved the Location header
  std::string shown;        // the hop's address without user info, for messages
  std::string error;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * count;
  if (len > t->maxBody - t->body.size()) return 0;  // stops the transfer: body unreadable
  t->body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": a new header block (after 1xx blocks, the final one).
    t->headersDone = false;
    t->status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        t->status = t->status * 10 + (line[i] - '0');
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
  }
  return line.size();
}

// Parses `text` without guessing a scheme, drops any user info (no credentials are ever
// sent) and accepts only http and https.
std::string parseUrl(const std::string& text, Url& url, std::string& cleaned) {
  url.reset(curl_url());
  if (!url) return "out of memory";
  if (auto rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS))
    return fmt::format("parse \"{}\": {}", text, curl_url_strerror(rc));
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  char* scheme = nullptr;
  char* full = nullptr;
  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(url.get(), CURLUPART_URL, &full, 0);
  const std::string s = scheme ? scheme : "";
  cleaned = full ? full : text;
  curl_free(scheme);
  curl_free(full);
  if (s != "http" && s != "https") return fmt::format("unsupported protocol scheme \"{}\"", s);
  return {};
}

HeaderList defaultHeaders() {
  curl_slist* list = nullptr;
  for (const char* h : {"Content-Type: application/json", "Connection: close",
                        "Accept:",   // libcurl's own default; not part of our set
                        "Expect:"})  // never wait for 100-continue
    list = curl_slist_append(list, h);
  return HeaderList(list);
}

void configure(CURL* h, CURLU* url, const Hop& hop, const std::string& body,
               const curl_slist* headers, milliseconds left, const std::string& caFile, Transfer& t,
               char* errbuf) {
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, see Post
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // ignore http_proxy, https_proxy, all_proxy
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Whatever the system's OpenSSL configuration would allow.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // worker threads: no SIGALRM for DNS timeouts
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, Client::kUserAgent.data());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (hop.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
}

std::string method(const Hop& hop) { return hop.post ? "POST" : "GET"; }

Answer perform(const Hop& hop, const std::string& body, milliseconds left, size_t maxBody,
               const std::string& caFile) {
  Answer a;
  Url url;
  std::string& shown = a.shown;
  shown = hop.url;
  if (auto err = parseUrl(hop.url, url, shown); !err.empty()) {
    a.error = fmt::format("{} {}", method(hop), err);
    return a;
  }
  Easy h(curl_easy_init());
  const HeaderList headers = defaultHeaders();
  if (!h || !headers) {
    a.error = "out of memory";
    return a;
  }
  Transfer t;
  t.maxBody = maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  configure(h.get(), url.get(), hop, body, headers.get(), left, caFile, t, errbuf);
  const CURLcode rc = curl_easy_perform(h.get());

  long requestSize = 0;
  curl_easy_getinfo(h.get(), CURLINFO_REQUEST_SIZE, &requestSize);
  a.sent = requestSize > 0;
  // A failure after the final header block is a body that could not be read: the status
  // still counts, the body is empty. A timeout always fails the whole exchange.
  a.answered = t.headersDone && t.status >= 200 && rc != CURLE_OPERATION_TIMEDOUT;
  if (!a.answered) {
    const char* detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    a.error = fmt::format("{} {}: {}", method(hop), shown,
                          rc == CURLE_OK ? "no answer from server" : detail);
    return a;
  }
  a.status = t.status;
  if (rc == CURLE_OK) a.body = std::move(t.body);
  char* location = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_REDIRECT_URL, &location);
  if (location) a.redirectUrl = location;
  return a;
}

bool isFollowed(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isHttps(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  return url.size() >= kScheme.size() &&
         std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

}  // namespace

Client::Client(milliseconds timeout, std::size_t maxBody, std::string caFile)
    : timeout_(timeout), maxBody_(maxBody), caFile_(std::move(caFile)) {
  globalInit();
}

Result Client::Post(const std::string& url, const std::string& body) const {
  const auto deadline = Clock::now() + timeout_;
  Result result;
  Hop hop{true, url};
  for (int redirects = 0;; ++redirects) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= milliseconds::zero()) {
      result.error =
          fmt::format("{} {}: timeout after {} ms", method(hop), hop.url, timeout_.count());
      return result;
    }
    Answer a = perform(hop, body, left, maxBody_, caFile_);
    result.sent = result.sent || a.sent;
    if (!a.answered) {
      result.error = std::move(a.error);
      return result;
    }
    if (!isFollowed(a.status) || a.redirectUrl.empty()) {
      result.status = a.status;
      result.body = std::move(a.body);
      return result;
    }
    if (isHttps(hop.url) && !isHttps(a.redirectUrl)) {
      result.error =
          fmt::format("{} {}: refused a redirect that leaves https", method(hop), a.shown);
      return result;
    }
    if (redirects == kMaxRedirects) {
      result.error = fmt::format("{} {}: stopped after {} redirects", method(hop), a.redirectUrl,
                                 kMaxRedirects);
      return result;
    }
    // 307 and 308 repeat the request as it was; 301, 302 and 303 turn it into a GET.
    const bool keep = a.status == 307 || a.status == 308;
    hop = Hop{hop.post && keep, std::move(a.redirectUrl)};
  }
}

}  // namespace ahu::http
