// The image side's HTTP helpers: every request of the channels, the workers
// and the previews goes through them. Errors are fixed sentences that carry no
// address.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/jsonx.h"
#include "core/result.h"

namespace tavo::imgdl {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::string;

inline constexpr const char* BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";

// Bodies larger than this are refused as unreadable.
inline constexpr std::size_t MAX_BODY_BYTES = 100u * 1024 * 1024;

// What a picture's fetch says when its body could not be read whole.
inline constexpr const char* BODY_READ_FAILED = "读取图片数据失败，请重试";

// The answer of a search or of the daily picks is refused past this size:
// real ones stay far below a megabyte, and a larger one would only cost a
// job memory and time.
inline constexpr std::size_t SEARCH_MAX_BODY = 8u * 1024 * 1024;
inline constexpr const char* SEARCH_TOO_LARGE = "响应超过 8388608 字节，已放弃";
static_assert(SEARCH_MAX_BODY == 8388608, "the refusal names the cap");

// How much of a failing status's body is kept, for a channel that reads the
// service's own error answer.
inline constexpr std::size_t STATUS_BODY_MAX = 64u * 1024;

// A failing status and its body (empty when it was larger than
// STATUS_BODY_MAX or could not be read whole).
struct StatusAnswer {
  long status = 0;
  std::string body;
};

// The process's ordinary client (environment proxy), built once; a failed
// build is remembered. A reference, so that requests from many threads do
// not all count on one shared count.
const Result<std::shared_ptr<http::Client>>& shared_client();

// While one lives, the requests of these helpers made on its thread are cut
// off soon after `flag` turns true: the download job and its workers hold one
// on their stop flag. Requests of other threads are not affected.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* flag);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  const std::atomic<bool>* outer_;
};
// The options of a request made on this thread: its innermost scope's flag.
http::RequestOptions request_options();

Result<Bytes> get_bytes(const std::string& url, const Headers& headers);
// As get_bytes, but reading stops once the body passes max_body bytes, and
// such a body gives the error `too_large`.
Result<Bytes> get_bytes_within(const std::string& url, const Headers& headers, std::size_t max_body,
                               const std::string& too_large);
// The readers of a search's answer: at most SEARCH_MAX_BODY bytes are read.
Result<std::string> get_text(const std::string& url, const Headers& headers);
Result<json> get_json(const std::string& url, const Headers& headers);
Result<Bytes> get_bytes_via_proxy(const std::string& url, const Headers& headers);
Result<json> get_json_via_proxy(const std::string& url, const Headers& headers);
// As above; a status failure also leaves its status and body in `refusal`.
Result<json> get_json_via_proxy(const std::string& url, const Headers& headers,
                                StatusAnswer& refusal);
// As get_bytes and get_bytes_via_proxy, but the body goes to the sink as it
// arrives; a failed attempt may already have put some of it there.
Status stream_bytes(const std::string& url, const Headers& headers, http::BodySink& sink);
Status stream_bytes_via_proxy(const std::string& url, const Headers& headers, http::BodySink& sink);

// Settings file, then environment, then the system proxy; read at every call.
std::optional<std::string> resolve_proxy();
std::optional<std::string> normalize_proxy(const std::string& text);
// A ProxyServer text ("h:p", or "http=h:p;https=h:p") → the proxy it names.
std::optional<std::string> proxy_from_server_text(std::string_view text);
std::pair<std::string, std::string> referer_for(const std::string& url);
std::string url_encode(const std::string& text);

// The domains that referer_for recognises, and the Referer each one gets.
struct RefererRule {
  const char* pattern;
  const char* referer;
};
extern const std::vector<RefererRule> REFERER_RULES;

}  // namespace tavo::imgdl
