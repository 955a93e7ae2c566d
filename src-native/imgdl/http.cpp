/*
 * Provides the HTTP clients and request helpers that channels and downloads use: a direct client
 * built once, and a proxy client rebuilt whenever the resolved proxy text changes. Each helper
 * goes through fetch, which attaches the cancel flag of the thread's innermost CancelScope and
 * turns transport failures into user-facing messages. Search answers are capped at SEARCH_MAX_BODY
 * and either decoded to text or parsed as JSON. The proxy is looked up in the settings, then the
 * environment, then the system setting.
 */
#include "src-native/imgdl/http.h"

#include <cstdlib>
#include <mutex>

#include "core/ansi.h"
#include "core/text.h"
#include "platform/sys/sysproxy.h"
#include "src-native/appcfg.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kInitFailed = "网络组件初始化失败，请重启软件后重试";
constexpr const char* kSendFailed = "网络请求失败，请检查网络后重试";
constexpr const char* kProxySendFailed = "网络请求失败，请检查代理是否可用后重试";
constexpr const char* kBadStatus = "图片服务暂时不可用（返回异常状态码）";
constexpr const char* kBodyFailed = BODY_READ_FAILED;
constexpr const char* kBadJson = "图片服务返回的数据无法解析";
constexpr const char* kNoProxy = "该渠道需要通过代理访问，请先在设置里填写代理地址";
constexpr const char* kBadProxy = "代理地址格式不正确，请检查设置里的代理地址";
constexpr const char* kCancelled = "已停止";

// The cancel flag of the thread's innermost CancelScope.
thread_local const std::atomic<bool>* t_cancel = nullptr;

http::Options client_options() {
  http::Options o;
  o.user_agent = BROWSER_USER_AGENT;
  o.accept = "*/*";
  o.head_timeout = std::chrono::seconds(20);
  o.body_timeout = std::chrono::seconds(20);
  o.max_redirects = 10;
  o.max_body = MAX_BODY_BYTES;
  return o;
}

// Maps each failure kind to one message; send_failed comes from the caller, so proxy requests can
// point at the proxy in their message.
Result<Bytes> fetch(const http::Client& client, const std::string& url, const Headers& headers,
                    const char* send_failed, http::RequestOptions ro = {},
                    const char* too_large = kBodyFailed, StatusAnswer* refusal = nullptr) {
  ro.cancel = t_cancel;
  // The status body is kept, up to STATUS_BODY_MAX, only for a caller that asks for the refusal.
  if (refusal) ro.status_body_max = STATUS_BODY_MAX;
  http::Response r = client.get(url, headers, ro);
  switch (r.failure) {
    case http::Failure::None:
      return std::move(r.body);
    case http::Failure::BeforeHead:
      return Err{send_failed};
    case http::Failure::Status:
      // The refusal is filled only for a bad status; other failures leave it as the caller made
      // it.
      if (refusal) *refusal = {r.status, std::move(r.body)};
      return Err{kBadStatus};
    case http::Failure::Cancelled:
      return Err{kCancelled};
    case http::Failure::TooLarge:
      return Err{too_large};
    // A body failure falls out of the switch to the generic body message below.
    case http::Failure::Body:
      break;
  }
  return Err{kBodyFailed};
}

// A search's answer, under the search cap.
Result<Bytes> fetch_answer(const Result<std::shared_ptr<http::Client>>& client,
                           const std::string& url, const Headers& headers, const char* send_failed,
                           StatusAnswer* refusal = nullptr) {
  // A client that failed to build passes its own error through.
  if (!client) return Err{client.error()};
  http::RequestOptions ro;
  ro.max_body = SEARCH_MAX_BODY;
  return fetch(**client, url, headers, send_failed, ro, SEARCH_TOO_LARGE, refusal);
}

Result<json> parse_json(Result<Bytes> bytes) {
  if (!bytes) return Err{bytes.error()};
  // Bytes are decoded with decode_ansi before a non-throwing parse; invalid JSON becomes a
  // discarded value and then the kBadJson error.
  json v = json::parse(decode_ansi(*bytes), nullptr, false);
  if (v.is_discarded()) return Err{kBadJson};
  return v;
}

// The proxy client: the last proxy text and the client built for it.
struct ProxyCell {
  // Guards text and client together, so a reader never pairs the text of one proxy with the client
  // of another.
  std::mutex mu;
  std::string text;
  std::shared_ptr<http::Client> client;
};
ProxyCell& proxy_cell() {
  static ProxyCell cell;
  return cell;
}

}  // namespace

// referer_for takes the first rule whose pattern appears anywhere in the address, so order decides
// overlaps: an address on sogoucdn.com meets that rule before sogou.com.
const std::vector<RefererRule> REFERER_RULES = {
    {"qhimg.com", "https://image.so.com/"},
    {"qhmsg.com", "https://image.so.com/"},
    {"shanhu.invalid", "https://www.shanhu.invalid/"},
    {"bing.com", "https://cn.bing.com/"},
    {"baidu.com", "https://image.baidu.com/"},
    {"sogoucdn.com", "https://pic.sogou.com/"},
    {"sogou.com", "https://pic.sogou.com/"},
    {"wallhaven.cc", "https://wallhaven.cc/"},
};

// Saves the enclosing flag and restores it on destruction, so scopes nest within a thread; the
// flag must stay alive while its scope is open.
CancelScope::CancelScope(const std::atomic<bool>* flag) : outer_(t_cancel) {
  t_cancel = flag;
}
CancelScope::~CancelScope() {
  t_cancel = outer_;
}

http::RequestOptions request_options() {
  http::RequestOptions ro;
  ro.cancel = t_cancel;
  return ro;
}

const Result<std::shared_ptr<http::Client>>& shared_client() {
  // The initializer runs once, on first use, even under concurrent first calls; a failed build is
  // kept too, so every later call gets kInitFailed.
  static const Result<std::shared_ptr<http::Client>> cell = [] {
    auto c = http::Client::create(client_options());
    return c ? c : Result<std::shared_ptr<http::Client>>(Err{kInitFailed});
  }();
  return cell;
}

Result<Bytes> get_bytes(const std::string& url, const Headers& headers) {
  const auto& client = shared_client();
  if (!client) return Err{client.error()};
  // No per-request cap is set here, unlike the search helpers.
  return fetch(**client, url, headers, kSendFailed);
}

Result<Bytes> get_bytes_within(const std::string& url, const Headers& headers, std::size_t max_body,
                               const std::string& too_large) {
  const auto& client = shared_client();
  if (!client) return Err{client.error()};
  http::RequestOptions ro;
  ro.max_body = max_body;
  // too_large is passed as a pointer into the caller's string, which lives until fetch returns.
  return fetch(**client, url, headers, kSendFailed, ro, too_large.c_str());
}

Result<std::string> get_text(const std::string& url, const Headers& headers) {
  auto bytes = fetch_answer(shared_client(), url, headers, kSendFailed);
  if (!bytes) return Err{bytes.error()};
  return decode_ansi(*bytes);
}

Result<json> get_json(const std::string& url, const Headers& headers) {
  return parse_json(fetch_answer(shared_client(), url, headers, kSendFailed));
}

namespace {

// The client for the proxy that the settings, the environment or the system
// name now, rebuilt only when that proxy changes.
Result<std::shared_ptr<http::Client>> proxy_client() {
  auto proxy = resolve_proxy();
  // No proxy anywhere is an error here, so a proxy channel never falls back to a direct request.
  if (!proxy) return Err{kNoProxy};
  ProxyCell& cell = proxy_cell();
  std::lock_guard lock(cell.mu);
  // The same proxy text as last time reuses the cached client.
  if (cell.client && cell.text == *proxy) return cell.client;
  auto parsed = http::parse_proxy(*proxy);
  if (!parsed) return Err{kBadProxy};
  http::Options o = client_options();
  o.proxy_mode = http::ProxyMode::Explicit;
  o.proxy = *parsed;
  auto built = http::Client::create(std::move(o));
  if (!built) return Err{kInitFailed};
  // The cell changes only after a successful build, so an unparsable proxy text leaves the
  // previous client cached.
  cell.text = *proxy;
  cell.client = *built;
  return cell.client;
}

Status stream(const Result<std::shared_ptr<http::Client>>& client, const std::string& url,
              const Headers& headers, const char* send_failed, http::BodySink& sink) {
  if (!client) return Err{client.error()};
  http::RequestOptions ro;
  ro.sink = &sink;
  // With a sink set, the body goes to the sink; fetch's value is not used, only whether it
  // succeeded.
  auto r = fetch(**client, url, headers, send_failed, ro);
  if (!r) return Err{r.error()};
  return {};
}

}  // namespace

Result<Bytes> get_bytes_via_proxy(const std::string& url, const Headers& headers) {
  auto client = proxy_client();
  if (!client) return Err{client.error()};
  return fetch(**client, url, headers, kProxySendFailed);
}

Status stream_bytes(const std::string& url, const Headers& headers, http::BodySink& sink) {
  return stream(shared_client(), url, headers, kSendFailed, sink);
}

Status stream_bytes_via_proxy(const std::string& url, const Headers& headers,
                              http::BodySink& sink) {
  return stream(proxy_client(), url, headers, kProxySendFailed, sink);
}

Result<json> get_json_via_proxy(const std::string& url, const Headers& headers) {
  return parse_json(fetch_answer(proxy_client(), url, headers, kProxySendFailed));
}

Result<json> get_json_via_proxy(const std::string& url, const Headers& headers,
                                StatusAnswer& refusal) {
  return parse_json(fetch_answer(proxy_client(), url, headers, kProxySendFailed, &refusal));
}

std::optional<std::string> normalize_proxy(const std::string& text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  if (t.find("://") != std::string::npos) return t;
  return "http://" + t;
}

std::optional<std::string> proxy_from_server_text(std::string_view text) {
  std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // Text without "=" is a single proxy for every scheme.
  if (t.find('=') == std::string::npos) return normalize_proxy(t);
  std::optional<std::string> https, http;
  std::string_view rest = t;
  while (true) {
    auto semi = rest.find(';');
    std::string_view entry = rest.substr(0, semi);
    auto eq = entry.find('=');
    // Entries without "=" or with an empty value are ignored, keys match in any case, and a
    // repeated key keeps its last value.
    if (eq != std::string_view::npos) {
      std::string key = ascii_lower(trim(entry.substr(0, eq)));
      std::string value = trim(entry.substr(eq + 1));
      if (!value.empty()) {
        if (key == "https") https = value;
        if (key == "http") http = value;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (https) return normalize_proxy(*https);
  if (http) return normalize_proxy(*http);
  return std::nullopt;
}

std::optional<std::string> resolve_proxy() {
  // Settings first, then the environment variables in the listed order, then the system proxy; the
  // first usable one wins.
  if (auto p = normalize_proxy(appcfg::load_config(appcfg::config_path()).proxy_url)) return p;
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* v = std::getenv(name);
    // A value that is not valid UTF-8 is skipped, and the next variable is tried.
    if (!v || !is_valid_utf8(v)) continue;
    if (auto p = normalize_proxy(v)) return p;
  }
  // A system proxy with neither a plain server nor an http or https entry yields none, and nothing
  // further is tried.
  if (auto server = platform::system_proxy_server()) return proxy_from_server_text(*server);
  return std::nullopt;
}

std::pair<std::string, std::string> referer_for(const std::string& url) {
  for (const auto& rule : REFERER_RULES)
    if (url.find(rule.pattern) != std::string::npos) return {"Referer", rule.referer};
  // No match gives a Referer pair with an empty value.
  return {"Referer", ""};
}

std::string url_encode(const std::string& text) {
  return percent_encode(text);
}

}  // namespace tavo::imgdl
