/*
 * Answers C callers with JSON envelopes. mr_call decodes the request bytes and parses them, then
 * dispatch_method answers version requests directly and the rest through method_table, with a
 * context built from soft_id. Each envelope carries "ok" with either "data" or "code" and "msg",
 * is dumped compactly and copied into malloc memory that mr_free releases. A request whose text
 * asks for ANSI output gets its answer re-encoded to the code page. An exception that reaches the
 * C entry points becomes a PANIC envelope, or null if even that fails.
 */
#include "core/capi.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "core/ansi.h"
#include "core/api.h"
#include "core/core_client.h"
#include "core/methods.h"
#include "core/netinfo.h"
#include "core/text.h"
#include "core/update.h"
#include "core/user_error.h"

#define TAVO_EXPORT __attribute__((visibility("default")))

namespace tavo::capi {
namespace {

constexpr const char* kEmptyRequest = "请求为空";
constexpr const char* kPanic = "内部错误，请重试";

json success(json data) {
  json env = json::object();
  env["data"] = std::move(data);
  env["ok"] = true;
  return env;
}

json failure(const std::string& code, const std::string& msg) {
  json env = json::object();
  env["code"] = code;
  env["msg"] = msg;
  env["ok"] = false;
  return env;
}

// nlohmann's object is a std::map keyed by std::string, so every object at
// every depth is written in byte order of its keys.
std::string compact(const json& env) {
  // No indentation, non-ASCII kept as UTF-8 bytes rather than escaped, and invalid UTF-8 in
  // strings replaced with U+FFFD instead of throwing.
  return env.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Missing keys, non-string values and a request that is not an object all give an empty string,
// which callers treat as absent.
std::string text_param(const json& request, const char* key) {
  if (!request.is_object()) return {};
  auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return {};
  return trim(it->get_ref<const std::string&>());
}

// The TXT record's domain stays inside the library.
json net_info_answer(NetInfo info) {
  // The "txt:" prefix and whatever follows it collapse to "txt".
  if (info.ip_source.starts_with("txt:")) info.ip_source = "txt";
  return net_info_json(info);
}

json changelog_answer(const Result<Changelog>& log) {
  if (!log) return failure("FAILED", user_error(log.error()));
  json out = changelog_json(*log);
  out.erase("source");
  return success(scrub_server_keys(std::move(out)));
}

// A method answers its whole envelope.
using Method = std::function<json(const CoreContext&)>;

// Methods that work for one software code.
const std::map<std::string, Method, std::less<>>& method_table() {
  // Built on first use and never destroyed, so it stays usable while static objects are torn down.
  static const auto* table = new std::map<std::string, Method, std::less<>>{
      {"app_info",
       [](const CoreContext& c) { return success(scrub_server_keys(core_app_info(c))); }},
      {"soft_info",
       [](const CoreContext& c) { return success(scrub_server_keys(core_soft_info(c))); }},
      {"net_info", [](const CoreContext& c) { return success(net_info_answer(core_net_info(c))); }},
      {"fetch_changelog",
       [](const CoreContext& c) { return changelog_answer(core_fetch_changelog(c)); }},
  };
  return *table;
}

std::string without_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

char* to_c_string(const std::string& bytes) {
  // Uses malloc to match the free in mr_free; a failed allocation answers null.
  char* out = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  out[bytes.size()] = '\0';
  return out;
}

char* panic_answer() noexcept {
  try {
    return to_c_string(compact(failure("PANIC", kPanic)));
  } catch (...) {
    return nullptr;
  }
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

json scrub_server_keys(json value) {
  if (value.is_array()) {
    for (auto& v : value) v = scrub_server_keys(std::move(v));
  } else if (value.is_object()) {
    for (const char* key : {"server", "server_urls", "update_log_url", "active_server"})
      value.erase(key);
    for (auto& [_, v] : value.items()) v = scrub_server_keys(std::move(v));
  }
  return value;
}

// Works on the raw text rather than parsed JSON, so the choice also holds for answers to requests
// that fail to parse. The match ignores case and any occurrence counts: in {"output" : "Ansi"} the
// spaces are skipped and "Ansi" matches. A value with no closing quote runs to the end of the
// text.
bool wants_ansi_output(std::string_view text) {
  constexpr std::string_view kKey = "\"output\"";
  for (std::size_t at = text.find(kKey); at != std::string_view::npos;
       at = text.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && is_json_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    ++i;
    std::size_t end = text.find('"', i);
    std::string_view value = text.substr(i, end == std::string_view::npos ? end : end - i);
    if (ascii_iequals(value, "ansi")) return true;
  }
  return false;
}

// version and version_cmp need no soft_id. Other names must be in the table before soft_id is
// checked, so an unknown method answers UNKNOWN_METHOD even without one.
json dispatch_method(const json& request) {
  std::string method = text_param(request, "method");
  if (method.empty()) return failure("BAD_REQUEST", "请求里没有 method");
  if (method == "version") return success(json{{"dll_version", kDllVersion}});
  if (method == "version_cmp")
    return success(
        json{{"result", version_cmp(text_param(request, "a"), text_param(request, "b"))}});
  const auto& table = method_table();
  auto it = table.find(method);
  if (it == table.end()) return failure("UNKNOWN_METHOD", "不认识的方法：" + clip_text(method));
  std::string soft_id = text_param(request, "soft_id");
  if (soft_id.empty()) return failure("BAD_REQUEST", "缺少软件id：请求里必须带 soft_id");
  return it->second(make_core_context(soft_id));
}

std::string answer_request(std::string_view request_bytes) {
  // Decoded first, so a request in the ANSI code page is UTF-8 by the time it is parsed and
  // scanned.
  std::string text = trim(decode_ansi(request_bytes));
  if (text.empty()) return compact(failure("BAD_REQUEST", kEmptyRequest));
  bool ansi = wants_ansi_output(text);
  json request;
  json envelope;
  try {
    request = json::parse(text);
  } catch (const json::exception& e) {
    // A number out of range ("1e999") is a fault of the text too, not an
    // internal failure.
    envelope = failure("BAD_REQUEST", "请求不是合法 JSON：" + json_error_text(e));
  }
  // Still null only when parsing succeeded.
  if (envelope.is_null()) envelope = dispatch_method(request);
  std::string out = without_nul(compact(envelope));
  if (!ansi) return out;
  std::string converted = encode_ansi(out);
  // An empty conversion keeps the UTF-8 answer.
  return converted.empty() ? out : converted;
}

}  // namespace tavo::capi

extern "C" {

TAVO_EXPORT char* mr_call(const char* request) {
  try {
    if (!request)
      return tavo::capi::to_c_string(
          tavo::capi::compact(tavo::capi::failure("BAD_REQUEST", tavo::capi::kEmptyRequest)));
    return tavo::capi::to_c_string(tavo::capi::answer_request(request));
  } catch (...) {
    return tavo::capi::panic_answer();
  }
}

TAVO_EXPORT void mr_free(char* text) {
  std::free(text);
}

TAVO_EXPORT char* mr_version() {
  try {
    return tavo::capi::to_c_string(tavo::capi::compact(
        tavo::capi::success(tavo::json{{"dll_version", tavo::capi::kDllVersion}})));
  } catch (...) {
    return tavo::capi::panic_answer();
  }
}

}  // extern "C"
