/*
 * Builds one shared HTTP client for the core library and turns its replies into Result values with
 * Chinese error text. core_http_client creates the client under a mutex on the first call and
 * reuses it after that. core_http_get, core_http_request and core_fetch_text all go through it.
 * core_fetch_text runs the steps in order: the request, a 2xx check, then read_capped_body, which
 * asks body_failure about bodies the transport cut short and then checks UTF-8. parse_network_json
 * limits how deeply JSON from the network may nest.
 */
#include "core/core_client.h"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "core/text.h"

namespace tavo {
namespace {

// Thrown only from the depth guard. It is a separate type, so the depth refusal gets its own
// message and is not caught as one of the parser's own exceptions.
struct TooDeep {};

}  // namespace

std::string json_error_text(const std::exception& e) {
  std::string what = e.what();
  // rfind at position 0 only tests for the prefix. The text after the first "] " is kept. Without
  // a "] ", or without the prefix, the whole text is clipped.
  if (what.rfind("[json.exception.", 0) == 0) {
    auto close = what.find("] ");
    if (close != std::string::npos) return clip_text(what.substr(close + 2));
  }
  return clip_text(what);
}

Result<json> parse_network_json(std::string_view text, int max_depth) {
  // A container opened at depth max_depth or more stops the parse before its contents are read.
  // Returning true keeps every value.
  json::parser_callback_t guard = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), guard);
  } catch (const TooDeep&) {
    return Err{"JSON 嵌套超过 " + std::to_string(max_depth) + " 层"};
  } catch (const std::exception& e) {
    return Err{json_error_text(e)};
  }
}

Result<std::shared_ptr<http::Client>> core_http_client() {
  static std::mutex mu;
  // The pointer is never deleted, so the client is not torn down at exit. A call made while
  // statics are being destroyed still finds it.
  static std::shared_ptr<http::Client>* client = nullptr;  // never destroyed
  std::lock_guard lock(mu);
  // Only a successful build is stored. After a failure the pointer stays null, so the next call
  // tries again.
  if (client) return *client;
  http::Options opts;
  opts.overall_timeout = std::chrono::seconds(10);
  opts.max_body = kCoreBodyCap;
  auto made = http::Client::create(opts);
  if (!made) return Err{"创建 HTTP 客户端失败"};
  client = new std::shared_ptr<http::Client>(std::move(*made));
  return *client;
}

Result<CoreHttpReply> core_http_get(const std::string& url) {
  auto client = core_http_client();
  if (!client) return Err{client.error() + "（" + url + "）"};
  http::Response r = (*client)->get(url, {});
  // A Status failure is still a reply: the caller gets the non-2xx code and its body as a value,
  // not an error.
  switch (r.failure) {
    case http::Failure::None:
    case http::Failure::Status:
      return CoreHttpReply{r.status, std::move(r.body)};
    case http::Failure::TooLarge:
      return Err{"响应过大，已放弃（" + url + "）"};
    case http::Failure::BeforeHead:
    case http::Failure::Body:
    case http::Failure::Cancelled:
      break;
  }
  return Err{url + "：" + r.error};
}

http::Response core_http_request(const std::string& url, const http::RequestOptions& ro) {
  auto client = core_http_client();
  // A failed client build is reported as BeforeHead, like a request that got no answer.
  // core_fetch_text therefore reports it as "请求…失败" with the address.
  if (!client) {
    http::Response r;
    r.url = url;
    r.failure = http::Failure::BeforeHead;
    r.error = client.error();
    return r;
  }
  return (*client)->get(url, {}, ro);
}

std::string http_status_text(long status) {
  // This map is also never freed, so lookups still work during static destruction.
  static const auto* reasons = new std::map<long, const char*>{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = reasons->find(status);
  std::string code = std::to_string(status);
  // For example, 404 gives "404 Not Found", while 299 has no entry and gives "299".
  return it == reasons->end() ? code : code + " " + it->second;
}

std::optional<std::string> body_failure(const http::Response& r, std::size_t cap) {
  switch (r.failure) {
    case http::Failure::TooLarge:
      // The first digit-led Content-Length above cap gives the announced size. strtoull stops at
      // the first non-digit. If no header shows more than cap, the body grew past it, and the
      // general message follows.
      for (const auto& [name, value] : r.headers) {
        if (!ascii_iequals(name, "content-length") || value.empty() || value[0] < '0' ||
            value[0] > '9')
          continue;
        unsigned long long announced = std::strtoull(value.c_str(), nullptr, 10);
        if (announced > cap) return "响应过大（" + std::to_string(announced) + " 字节），已放弃";
      }
      return "响应超过 " + std::to_string(cap) + " 字节，已放弃";
    case http::Failure::Body:
      return "读取响应失败：" + r.error;
    case http::Failure::None:
    case http::Failure::BeforeHead:
    case http::Failure::Status:
    case http::Failure::Cancelled:
      break;
  }
  return std::nullopt;
}

Result<std::string> read_capped_body(const http::Response& r) {
  // body_failure is called with its default cap, kCoreBodyCap.
  if (auto why = body_failure(r)) return Err{*why};
  if (!is_valid_utf8(r.body)) return Err{"响应不是合法的 UTF-8 文本"};
  return r.body;
}

Result<std::string> core_fetch_text(const std::string& url, const std::string& what,
                                    const http::RequestOptions& ro) {
  http::Response r = core_http_request(url, ro);
  // Only BeforeHead means no answer came. A Status failure still carries its code and is caught by
  // the 2xx check below.
  if (r.failure == http::Failure::BeforeHead)
    return Err{"请求" + what + "失败：" + url + "：" + r.error};
  // For example, a 404 reply gives "…返回 HTTP 404 Not Found".
  if (r.status < 200 || r.status > 299)
    return Err{what + "返回 HTTP " + http_status_text(r.status)};
  auto body = read_capped_body(r);
  if (!body) return Err{"读取" + what + "失败：" + body.error()};
  return body;
}

}  // namespace tavo
