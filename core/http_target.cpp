/*
 * Reads the scheme, host and port of an address on two paths: a hand-written reader for plain
 * http(s) addresses whose host libcurl would keep unchanged, and libcurl's URL parser for
 * everything else. parse_target tries the plain reader first and uses libcurl whenever the plain
 * reader returns nullopt. For any address the plain reader accepts, it must give the same Target
 * libcurl would. The small character and number checks below serve only the plain reader.
 */
#include "core/http_target.h"

#include "core/text.h"

namespace tavo::http::detail {

namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

// Tries every start position, and an empty word matches at 0. Any host containing "invalid"
// anywhere, even inside a longer label, is left to libcurl's parser rather than judged here.
bool contains_nocase(std::string_view s, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= s.size(); ++i)
    if (starts_with_nocase(s.substr(i), word)) return true;
  return false;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_host_char(char c) {
  return is_letter(c) || is_digit(c) || c == '.' || c == '-';
}

// Decimal digits without a leading zero, at most `max`.
bool is_plain_number(std::string_view s, unsigned max) {
  // At most five digits keeps v within unsigned range before the comparison. A single "0" passes,
  // so a caller that refuses port 0 must check it separately.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  unsigned v = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v <= max;
}

// A dotted quad libcurl keeps as written: four decimal parts 0-255 without
// leading zeros.
bool is_plain_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t b = i;
    while (i < host.size() && is_digit(host[i])) ++i;
    if (!is_plain_number(host.substr(b, i - b), 255)) return false;
    if (++parts == 4) return i == host.size();
    if (i >= host.size() || host[i] != '.') return false;
    ++i;
  }
}

// libcurl rewrites hosts made of numbers ("127.1", "0x7f.1", "2130706433")
// into a dotted quad; a name whose last label starts with a letter is never
// such a number.
bool host_kept_as_written(std::string_view host) {
  // Example: "example.com" is kept by its last label "com". "127.1" has the last label "1" and
  // fails the dotted-quad test, so it goes to libcurl. A trailing dot leaves an empty last label
  // and also goes to libcurl.
  auto dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (!last.empty() && is_letter(last[0])) return true;
  return is_plain_ipv4(host);
}

// Far below libcurl's own limit on an address's length.
constexpr std::size_t kMaxPlainLength = 1 << 16;

}  // namespace

std::string Url::get(CURLUPart part) const {
  char* out = nullptr;
  // libcurl allocates the returned text, so it is copied and then freed with curl_free. A failed
  // or absent part yields "".
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<Target> parse_plain_target(std::string_view url) {
  if (url.size() > kMaxPlainLength) return std::nullopt;
  // Control characters, spaces and bytes outside printable ASCII all refuse.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
      return std::nullopt;
  Target t;
  if (starts_with_nocase(url, "https://"))
    t.scheme = "https";
  else if (starts_with_nocase(url, "http://"))
    t.scheme = "http";
  else
    return std::nullopt;
  std::size_t i = t.scheme.size() + 3, host_at = i;
  while (i < url.size() && is_host_char(url[i])) ++i;
  std::string_view host = url.substr(host_at, i - host_at);
  if (host.empty() || contains_nocase(host, "invalid") || !host_kept_as_written(host))
    return std::nullopt;
  std::string_view port;
  if (i < url.size() && url[i] == ':') {
    std::size_t port_at = ++i;
    while (i < url.size() && is_digit(url[i])) ++i;
    port = url.substr(port_at, i - port_at);
    // is_plain_number lets "0" through, hence the separate test. An empty port ("host:/") refuses.
    if (!is_plain_number(port, 65535) || port == "0") return std::nullopt;
  }
  if (i >= url.size() || url[i] != '/') return std::nullopt;
  t.host = host;
  t.port = port;
  return t;
}

Target parse_target_with_curl(const std::string& url) {
  Target t;
  Url u;
  // u.h is null when libcurl could not allocate the handle. CURLU_NON_SUPPORT_SCHEME lets libcurl
  // parse any scheme, which is then filtered here. Every failure leaves the empty Target.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return t;
  std::string scheme = ascii_lower(u.get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") return t;
  t.scheme = std::move(scheme);
  t.host = u.get(CURLUPART_HOST);
  t.port = u.get(CURLUPART_PORT);
  return t;
}

Target parse_target(const std::string& url) {
  // nullopt from the plain reader means "not judged here", not "unusable".
  if (auto t = parse_plain_target(url)) return std::move(*t);
  return parse_target_with_curl(url);
}

}  // namespace tavo::http::detail
