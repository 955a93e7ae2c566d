// What the transport needs to know of an address before it fetches it:
// scheme, host and port. Used by the transport; kept apart so the quick
// reading of plain addresses can be checked against libcurl's URL parser.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

namespace tavo::http::detail {

// Owns one libcurl URL handle.
struct Url {
  CURLU* h = curl_url();
  ~Url() { curl_url_cleanup(h); }
  Url() = default;
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  // The part as libcurl gives it; "" when it has none.
  std::string get(CURLUPart part) const;
};

struct Target {
  std::string scheme;      // "http" or "https"; "" when the address cannot be fetched
  std::string host, port;  // port "" when the address names none

  bool operator==(const Target&) const = default;
};

// The target of any address, read as libcurl reads it.
Target parse_target(const std::string& url);

// Only addresses of the plain form "http(s)://host[:port]/..." (printable
// ASCII throughout, a host of letters, digits, dots and dashes that libcurl
// would not rewrite, not a reserved ".invalid" name); nullopt for anything
// else, which then goes through libcurl's parser.
std::optional<Target> parse_plain_target(std::string_view url);

// libcurl's parser alone.
Target parse_target_with_curl(const std::string& url);

}  // namespace tavo::http::detail
