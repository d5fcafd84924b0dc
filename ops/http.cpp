/*
 * Checks and takes apart a request head, and builds the text of the answer. HeadEnd finds where
 * the head stops; ParseRequestHead then works on a complete head and gives either a Request or the
 * status to refuse it with, asking AcceptsGzip about the codings the client takes. ResponseHead
 * and Chunk make the bytes to send, with the body's framing chosen by whether its length is known.
 * Nothing is kept between calls.
 */
#include "ops/http.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text/ascii.h"

namespace ahu::ops {
namespace {

// The characters HTTP allows in a method or field name. The view leaves out the literal's closing
// NUL, so a NUL byte in the input is refused, as are bytes from 0x80 up.
bool TokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

ParsedRequest Refuse(int status) { return {std::nullopt, status}; }

}  // namespace

std::optional<size_t> HeadEnd(std::string_view bytes) {
  // A bare line feed ends a line too, as most servers allow.
  for (size_t i = 0; i < bytes.size(); ++i) {
    // In "GET / HTTP/1.1\r\n\r\n" the first line feed is at 15 and "\r\n" follows at 16 and 17, so
    // the result is 18, the size of the whole head.
    if (bytes[i] != '\n') continue;
    if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
    if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

ParsedRequest ParseRequestHead(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return Refuse(400);
  const auto sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted: "GET / HTTP/1.1" has them at 3 and 5, while "GET  / HTTP/1.1"
  // has a third at 6 and is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(400);
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  for (char c : method) {
    if (!TokenChar(c)) return Refuse(400);
  }
  if (!version.starts_with("HTTP/")) return Refuse(400);
  // The order of the checks decides the status: a malformed line gets 400, a well-formed one of
  // another HTTP version 505, and 405 is left for a request whose only trouble is its method.
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return Refuse(505);
  if (!target.starts_with('/')) return Refuse(400);
  for (char c : target) {
    // The cast keeps bytes from 0x80 up out of this test: as a signed char they would be negative
    // and count as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Refuse(400);
  }
  if (method != "GET" && method != "HEAD") return Refuse(405);
  Request r;
  r.method = method;
  // "/a?x=1#top" gives the path "/a" and the query "x=1". The fragment goes first, so that a "?"
  // inside it starts no query.
  const std::string_view beforeFragment = target.substr(0, target.find('#'));
  const size_t question = beforeFragment.find('?');
  r.path = beforeFragment.substr(0, question);
  if (question != std::string_view::npos) r.query = beforeFragment.substr(question + 1);
  r.http11 = version == "HTTP/1.1";

  // The header fields, one a line, up to the empty line.
  std::string_view rest = head.substr(std::min(head.size(), head.find('\n') + 1));
  while (!rest.empty()) {
    const size_t lineEnd = rest.find('\n');
    std::string_view field = rest.substr(0, lineEnd);
    // The last line may lack its line feed; npos + 1 would be 0, and the loop would read the same
    // line for ever.
    rest = lineEnd == std::string_view::npos ? std::string_view() : rest.substr(lineEnd + 1);
    if (field.ends_with('\r')) field.remove_suffix(1);
    if (field.empty()) break;
    // A line that folds onto the one before is obsolete, and a field needs its colon.
    if (field.front() == ' ' || field.front() == '\t') return Refuse(400);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return Refuse(400);
    const std::string_view name = field.substr(0, colon);
    for (char c : name) {
      // This also refuses a space between the name and the colon, as in "Host : x".
      if (!TokenChar(c)) return Refuse(400);
    }
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (text::EqualsIgnoringAsciiCase(name, "Accept-Encoding")) {
      // The field may come more than once; one that allows gzip is enough.
      r.acceptsGzip = r.acceptsGzip || AcceptsGzip(value);
    } else if (text::EqualsIgnoringAsciiCase(name, "Authorization")) {
      if (!r.authorization.empty()) return Refuse(400);  // two of them: which one?
      r.authorization = value;
    }
  }
  return {std::move(r), 0};
}

bool AcceptsGzip(std::string_view value) {
  // "gzip", "gzip;q=0.5", "*;q=0", "br, gzip": a coding with a weight above 0; a coding
  // named gzip decides over "*".
  std::optional<bool> gzip, any;
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semicolon = item.find(';');
    std::string_view coding = item.substr(0, semicolon);
    auto trim = [](std::string_view v) {
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return v;
    };
    coding = trim(coding);
    bool allowed = true;
    if (semicolon != std::string_view::npos) {
      const std::string_view param = trim(item.substr(semicolon + 1));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
        // Only the parameter right after the coding is looked at. "0.5" has a 5 that the search
        // finds, so it is allowed; "0.0" has nothing but zeros and dots, so it is not.
        const std::string_view q = trim(param.substr(2));
        // 0, 0.0, 0.00, 0.000: not acceptable; anything else is a weight above 0.
        allowed = !(q.starts_with('0') && q.find_first_not_of("0.", 0) == std::string_view::npos);
      }
    }
    if (text::EqualsIgnoringAsciiCase(coding, "gzip") ||
        text::EqualsIgnoringAsciiCase(coding, "x-gzip")) {
      gzip = allowed;
    } else if (coding == "*") {
      any = allowed;
    }
  }
  // "*;q=0, gzip" gives true and "gzip;q=0, *" gives false, whatever the order of the items; with
  // neither named the answer goes out uncompressed.
  return gzip.value_or(any.value_or(false));
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

std::string ResponseHead(int status, const std::vector<Header>& headers,
                         std::optional<size_t> contentLength, bool http11) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, ReasonPhrase(status));
  for (const Header& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  if (contentLength) {
    out += fmt::format("Content-Length: {}\r\n", *contentLength);
  } else if (http11) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  out +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n\r\n";
  return out;
}

std::string Chunk(std::string_view data) {
  // This ends the body, so an empty piece in the middle must not be sent as a chunk, such as when
  // GzipStream::Append has no output yet. The size is in hexadecimal: 26 bytes start with "1a".
  if (data.empty()) return "0\r\n\r\n";
  std::string out = fmt::format("{:x}\r\n", data.size());
  out.append(data);
  out += "\r\n";
  return out;
}

}  // namespace ahu::ops
