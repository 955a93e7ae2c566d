// The one HTTP transport (libcurl) of the image side and the core library.
// Blocking GET requests with structured results; a client is safe to share
// between threads and keeps its connections, DNS answers and TLS sessions
// between requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tavo::http {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

enum class ProxyMode {
  Environment,  // HTTP(S)_PROXY / ALL_PROXY / NO_PROXY, read when the client is built
  Explicit,     // Options::proxy for every request, no exclusion list
  None,
};

struct Options {
  ProxyMode proxy_mode = ProxyMode::Environment;
  std::string proxy;  // Explicit mode: an address accepted by parse_proxy
  std::string user_agent;
  std::string accept = "*/*";
  Millis head_timeout{0};     // sending until the final response head; 0 = none
  Millis body_timeout{0};     // from the final head to the end of the body; 0 = none
  Millis overall_timeout{0};  // sending until the end of the body; 0 = none
  Millis connect_timeout{0};  // establishing a connection; 0 = libcurl's default
  Millis stall_timeout{0};    // too few bytes received for this long ends the transfer; 0 = none
  // Too few for stall_timeout: less than this many body bytes since the last
  // such many were complete (the default: nothing at all).
  std::size_t stall_min_bytes = 1;
  int max_redirects = 10;
  std::size_t max_body = 0;  // 0 = no cap
};

enum class Failure {
  None,
  BeforeHead,  // nothing usable arrived: address, header, DNS, connect, TLS, time, redirects
  Status,      // final status outside 200..299; the body is read only when asked
  Body,        // the body could not be read whole (including its time limit)
  TooLarge,    // the body is larger than Options::max_body
  Cancelled,   // RequestOptions::cancel was raised
};

struct Response {
  Failure failure = Failure::None;
  long status = 0;  // of the final head, when one arrived
  Headers headers;  // of the final head, in arrival order
  // Empty unless the request succeeded, or failed with a status whose body
  // was asked for (RequestOptions::status_body_max) and came whole.
  std::string body;
  std::string error;  // libcurl's description of the failure (or ours)
  std::string url;    // the address asked for
  std::string final_url;

  bool ok() const { return failure == Failure::None; }
};

// Per-request overrides.
// Takes a 2xx body piece by piece as it arrives, instead of Response::body.
class BodySink {
 public:
  // False ends the transfer as a failed body.
  virtual bool put(std::string_view bytes) = 0;

 protected:
  ~BodySink() = default;
};

struct RequestOptions {
  Millis overall_timeout{0};  // 0 = the client's
  bool https_only = false;    // an http address, or a redirect to one, is refused
  std::size_t max_body = 0;   // 0 = the client's; reading stops one byte past it
  // When set, the request is cut off soon after the flag turns true (and not
  // sent when it already is); the flag must outlive the call.
  const std::atomic<bool>* cancel = nullptr;
  // When set, the final body goes here (Response::body stays empty); it must
  // outlive the call.
  BodySink* sink = nullptr;
  // End the transfer as soon as a head has arrived: a 2xx answer succeeds
  // with its status and headers and an empty body, and a redirect's body is
  // not waited for either. The connection is not kept.
  bool head_only = false;
  // Read the body of a status failure too, up to this many bytes, into
  // Response::body (never into the sink); a larger or unreadable one leaves
  // it empty. 0 = not read.
  std::size_t status_body_max = 0;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> create(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Extra headers are sent in list order; User-Agent and Accept are added
  // only when the list has none. An empty value is still sent.
  Response get(const std::string& url, const Headers& headers, const RequestOptions& ro = {}) const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether the address names a host under the reserved domain "invalid",
// which never resolves, with no test route for it: nothing can answer there.
bool unreachable_reserved_name(const std::string& url);

// A proxy address as the transport uses it: scheme http, https, socks4,
// socks4a, socks5 or socks5h ("http://" assumed when the text has no usable
// scheme), a host, and an explicit port (80/443 for http/https, 1080 for
// SOCKS). The error says why the text is unusable.
Result<std::string> parse_proxy(const std::string& text);

// The environment's proxy settings, read once per client.
struct EnvProxy {
  bool cgi = false;  // REQUEST_METHOD set: no environment proxy at all
  std::string http, https, all, no_proxy;

  static EnvProxy from_environment();
  // The proxy for this address ("" for none) by its scheme, ALL_PROXY as
  // fall-back.
  std::string proxy_for(const std::string& url) const;
};

// Test seam: set by test code and by tavo-probe's options, never by the
// program's environment or settings.
namespace testing {
struct Seam {
  // "HOST:PORT:127.0.0.1:PORT" rows: connect there instead, keeping the URL,
  // Host and TLS name.
  std::vector<std::string> connect_to;
  std::string cainfo;       // trust this CA file instead of the system's
  double time_scale = 1.0;  // every time limit is multiplied by it
};
void set_seam(Seam seam);
Seam seam();
}  // namespace testing

}  // namespace tavo::http
