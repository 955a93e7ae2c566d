// The core library's shared HTTP client (one per build of the library, built
// at first use, 10 seconds per request) and the reading of JSON that came
// from the network.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "core/jsonx.h"
#include "core/result.h"

namespace tavo {

struct CoreHttpReply {
  long status = 0;
  std::string body;
};

// Answer bodies above this size are refused.
inline constexpr std::size_t kCoreBodyCap = 1048576;

// Built at first use with a 10-second limit per request and then shared; a
// failed build is tried again at the next use ("创建 HTTP 客户端失败").
Result<std::shared_ptr<http::Client>> core_http_client();

// One GET through the shared client. A failure text always names the
// request's address, so the sanitiser never lets a host through.
Result<CoreHttpReply> core_http_get(const std::string& url);

// One GET through the shared client, the answer as the transport gives it.
http::Response core_http_request(const std::string& url, const http::RequestOptions& ro = {});

// "404 Not Found": the code, a blank and the standard reason phrase (the
// code alone when it has none).
std::string http_status_text(long status);

// Why a body that the transport cut short was not taken, for an answer
// whose status was 2xx: too large (announced or grown) or unreadable; none
// when the body arrived whole.
std::optional<std::string> body_failure(const http::Response& r, std::size_t cap = kCoreBodyCap);

// The whole body as UTF-8 text, at most kCoreBodyCap bytes.
Result<std::string> read_capped_body(const http::Response& r);

// One GET whose 2xx answer is read as capped text. A failure names what was
// asked for (`what`) and, when no answer came, the address.
Result<std::string> core_fetch_text(const std::string& url, const std::string& what,
                                    const http::RequestOptions& ro = {});

// Deeper documents are refused rather than walked recursively later on.
inline constexpr int kNetworkJsonDepth = 128;

Result<json> parse_network_json(std::string_view text, int max_depth = kNetworkJsonDepth);

// nlohmann's parse error without its "[json.exception...]" prefix.
std::string json_error_text(const std::exception& e);

}  // namespace tavo
