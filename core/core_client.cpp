#include "core/core_client.h"

#include <cstring>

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

Result<CoreHttpReply> core_http_get(const std::string& url) {
  // Wired to the shared transport once it lands.
  return Err{"HTTP transport unavailable: " + url};
}

}  // namespace tavo
