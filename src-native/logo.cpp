#include "src-native/logo.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "core/api.h"
#include "core/core_client.h"
#include "core/http.h"
#include "src-native/appcfg.h"
#include "src-native/router.h"
#include "src-native/safe_write.h"

namespace tavo::logo {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> read_whole(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

ordered_json answer(const std::string& bytes, const char* from) {
  ordered_json out = ordered_json::object();
  out["data_url"] = image_data_url(bytes);
  out["from"] = from;
  return out;
}

std::optional<std::string> fresh_cache(const fs::path& cache) {
  std::error_code ec;
  auto st = fs::status(cache, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  auto written = fs::last_write_time(cache, ec);
  if (ec || !cache_is_fresh(written, fs::file_time_type::clock::now())) return std::nullopt;
  return read_whole(cache);
}

// Through a temporary file of this call's own, so that a link planted at a
// fixed name is never written through and another instance writing at the
// same time cannot mix its bytes in. Every failure is ignored: the downloaded
// picture is answered anyway.
void write_cache(const fs::path& cache, const std::string& bytes) {
  fs::path stem = cache;
  stem.replace_extension("tmp");
  (void)safe_write::replace(cache.string(), stem.string(), bytes);
}

}  // namespace

fs::path app_folder() {
  return appcfg::config_dir();
}

bool cache_is_fresh(fs::file_time_type written, fs::file_time_type now) {
  if (written > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written) <= kFreshFor;
}

Result<ordered_json> load_logo_from(const fs::path& folder, const std::string& url) {
  // Often the first to make the folder, which holds the settings too: it is
  // made private here as well. A failure shows later, when the cache is used.
  (void)safe_write::ensure_private_folder(folder);
  fs::path cache = folder / "logo_cache.png";
  if (auto bytes = fresh_cache(cache)) return answer(*bytes, "cache");

  http::Response r = core_http_request(url);
  // An error page is no logo: a status outside 2xx counts as a failed
  // request, so it is never cached and shown for days.
  if (r.failure == http::Failure::BeforeHead || r.failure == http::Failure::Status) {
    if (auto bytes = read_whole(cache)) return answer(*bytes, "cache");
    return Err{"加载 Logo 失败：" + r.error};
  }
  if (auto why = body_failure(r)) return Err{*why};
  if (r.body.empty()) return Err{"网络返回的 Logo 为空"};
  write_cache(cache, r.body);
  return answer(r.body, "network");
}

Result<ordered_json> load_logo() {
  return load_logo_from(app_folder(), logo_url());
}

namespace {

TAVO_COMMAND({"load_logo", CmdKind::Task, {}, [](const Args&) {
                auto r = load_logo();
                return r ? CmdResult::of(*r) : CmdResult::fail(r.error());
              }});

}  // namespace

}  // namespace tavo::logo
