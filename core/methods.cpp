/*
 * Serves the application and software-information methods from CoreContext settings. core_app_info
 * assembles its fields from the settings and from paths found via dladdr and /proc/self/exe.
 * core_soft_info asks the software-name service through lookup_soft_name, which tries each
 * configured server base in turn via ask_one. It falls back to the configured name when the server
 * gives no name, refuses, or cannot be reached. Failure texts pass through user_error before they
 * are returned.
 */
#include "core/methods.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "core/core_client.h"
#include "core/text.h"
#include "core/user_error.h"

namespace tavo {
namespace {

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string base_and(const std::string& base, const std::string& soft_id, const char* tail) {
  return strip_trailing_slashes(trim(base)) + "/" + trim(soft_id) + tail;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  // readlink does not terminate the text and fills the whole buffer when the link may be longer,
  // so only a shorter result is taken as complete. Otherwise the buffer doubles from 4096 bytes,
  // and the last try uses 2 MiB before giving up.
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() > (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

std::optional<std::string> parent_of(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent part, which counts as none.
  if (parent.empty()) return std::nullopt;
  return parent.string();
}

std::string exe_path_raw() {
  // Empty when the link cannot be read.
  return read_link("/proc/self/exe").value_or("");
}

// ---------------------------------------------------------------------------
// Software-name service. The exchange, kept plain:
//   GET {server_url}/softname?soft_id={code, percent-encoded}
//   200 with a JSON object {"code": 0, "soft_name": "..."}: the name (may be
//   empty); any other "code" is a refusal, with an optional text "msg".
//   A missing or non-integer "code" counts as -1.
// The base addresses are tried in order; the first that answers decides.
// Every failure text carries the request's address, so the sanitiser always
// replaces it.

struct NameFound {
  std::string name;
  std::string server;
};
struct NameRefused {
  std::string text;
};
struct NameFailed {
  std::string text;
};

int64_t result_code(const json& answer) {
  auto it = answer.find("code");
  if (it == answer.end()) return -1;
  // nlohmann also counts unsigned numbers as integers, so those are left to the next branch. A
  // value above INT64_MAX, a float such as 0.0, a string or a missing key all become -1, which is
  // a refusal.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(u);
  }
  return -1;
}

std::variant<NameFound, NameRefused, NameFailed> ask_one(const std::string& base,
                                                         const std::string& soft_id) {
  // The soft id is percent-encoded. The base is expected to be trimmed and to have no trailing
  // slashes.
  std::string url = base + "/softname?soft_id=" + percent_encode(soft_id);
  auto reply = core_http_get(url);
  if (!reply) return NameFailed{"请求软件名失败（" + url + "）：" + reply.error()};
  if (reply->status < 200 || reply->status > 299)
    return NameFailed{"软件名服务返回 HTTP " + std::to_string(reply->status) + "（" + url + "）"};
  auto doc = parse_network_json(reply->body);
  if (!doc || !doc->is_object()) return NameFailed{"软件名服务的回答不是 JSON 对象（" + url + "）"};
  int64_t code = result_code(*doc);
  // A non-zero code is a refusal, not a failure, so lookup_soft_name stops at it instead of trying
  // the next server. An empty or non-string msg gives a generic text that carries the code.
  if (code != 0) {
    auto msg = doc->find("msg");
    if (msg != doc->end() && msg->is_string() && !msg->get<std::string>().empty())
      return NameRefused{msg->get<std::string>()};
    return NameRefused{"取软件名失败（code=" + std::to_string(code) + "）"};
  }
  std::string name;
  auto n = doc->find("soft_name");
  // A missing, non-string or blank soft_name still counts as found, with an empty name.
  // core_soft_info then replaces that name with the configured one.
  if (n != doc->end() && n->is_string()) name = trim(n->get<std::string>());
  return NameFound{std::move(name), base};
}

std::variant<NameFound, NameRefused, NameFailed> lookup_soft_name(const CoreContext& ctx) {
  std::optional<NameFailed> failed;
  // Blank bases are skipped. Only a failure moves on to the next base, and only the last failure
  // is kept, so when every base fails the caller sees the last one's text. A list with no usable
  // base gives a text of its own.
  for (const auto& raw : ctx.server_urls) {
    std::string base = strip_trailing_slashes(trim(raw));
    if (base.empty()) continue;
    auto outcome = ask_one(base, ctx.soft_id);
    if (auto* f = std::get_if<NameFailed>(&outcome)) {
      failed = std::move(*f);
      continue;
    }
    return outcome;
  }
  if (failed) return *failed;
  return NameFailed{"没有内置服务端地址：软件名服务"};
}

}  // namespace

CoreContext make_core_context(const std::string& soft_id) {
  CoreContext ctx = core_settings();
  ctx.soft_id = soft_id;
  // Cleared so that the built-in name never reaches a method.
  ctx.soft_name.clear();
  return ctx;
}

std::string build_help_url(const CoreContext& ctx) {
  return base_and(ctx.help_url_base, ctx.soft_id, ".html");
}

std::string build_update_log_url(const CoreContext& ctx) {
  return base_and(ctx.update_base_url, ctx.soft_id, "/index.json");
}

std::string module_dir_text() {
  std::optional<std::string> dir;
  Dl_info info{};
  // dladdr on a function of this module names the object file that contains it. Inside a shared
  // library, this gives the library's path rather than the executable's.
  if (::dladdr(reinterpret_cast<const void*>(&module_dir_text), &info) != 0 && info.dli_fname &&
      *info.dli_fname) {
    std::string path = info.dli_fname;
    // A library loaded through its open descriptor is named by that
    // descriptor; its folder is the one of the file behind it.
    if (path.rfind("/proc/self/fd/", 0) == 0) path = read_link(path).value_or("");
    if (!path.empty()) dir = parent_of(path);
  }
  // Falls back to the executable's folder, and then to ".".
  if (!dir) dir = parent_of(exe_path_raw());
  return utf8_lossy(dir.value_or("."));
}

json core_app_info(const CoreContext& ctx) {
  json out = json::object();
  out["exe_dir"] = module_dir_text();
  out["exe_path"] = utf8_lossy(exe_path_raw());
  out["help_url"] = build_help_url(ctx);
  // latest_version and version both come from ctx.version.
  out["latest_version"] = ctx.version;
  out["server_urls"] = ctx.server_urls;
  out["soft_id"] = ctx.soft_id;
  out["soft_name"] = ctx.soft_name;
  out["update_log_url"] = build_update_log_url(ctx);
  out["version"] = ctx.version;
  return out;
}

json core_soft_info(const CoreContext& ctx) {
  json out = json::object();
  out["soft_id"] = ctx.soft_id;
  auto outcome = lookup_soft_name(ctx);
  // server is set whenever a server answered, even when the name it gave is empty.
  if (auto* found = std::get_if<NameFound>(&outcome)) {
    out["server"] = found->server;
    if (!found->name.empty()) {
      out["soft_name"] = found->name;
      out["from"] = "server";
      out["error"] = "";
    } else {
      out["soft_name"] = ctx.soft_name;
      out["from"] = "config";
      out["error"] = "服务端没配置这个软件id 的软件名，已用本地配置";
    }
    return out;
  }
  // Refusals and failures end the same way: the configured name, an empty server, and the text
  // passed through user_error.
  std::string text = std::holds_alternative<NameRefused>(outcome)
                         ? std::get<NameRefused>(outcome).text
                         : std::get<NameFailed>(outcome).text;
  out["soft_name"] = ctx.soft_name;
  out["from"] = "config";
  out["server"] = "";
  out["error"] = user_error(text);
  return out;
}

}  // namespace tavo
