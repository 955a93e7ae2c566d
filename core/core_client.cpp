#include "core/core_client.h"

#include <chrono>
#include <mutex>

namespace tavo {
namespace {

struct TooDeep {};

}  // namespace

std::string json_error_text(const std::exception& e) {
  std::string what = e.what();
  if (what.rfind("[json.exception.", 0) == 0) {
    auto close = what.find("] ");
    if (close != std::string::npos) return what.substr(close + 2);
  }
  return what;
}

Result<json> parse_network_json(std::string_view text, int max_depth) {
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
  static std::shared_ptr<http::Client>* client = nullptr;  // never destroyed
  std::lock_guard lock(mu);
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
  switch (r.failure) {
    case http::Failure::None:
    case http::Failure::Status:
      return CoreHttpReply{r.status, std::move(r.body)};
    case http::Failure::TooLarge:
      return Err{"响应过大，已放弃（" + url + "）"};
    case http::Failure::BeforeHead:
    case http::Failure::Body:
      break;
  }
  return Err{url + "：" + r.error};
}

}  // namespace tavo
