#include "src-native/logo.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "core/api.h"
#include "core/core_client.h"
#include "core/http.h"
#include "platform/sys/env.h"
#include "src-native/router.h"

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

// Every failure is ignored: the downloaded picture is answered anyway.
void write_cache(const fs::path& cache, const std::string& bytes) {
  fs::path tmp = cache;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(tmp, cache, ec);
}

}  // namespace

fs::path app_folder() {
  auto base = platform::appdata_dir();
  return (base ? *base : platform::temp_dir()) / "TavoImageDownloader";
}

bool cache_is_fresh(fs::file_time_type written, fs::file_time_type now) {
  if (written > now) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - written) <= kFreshFor;
}

Result<ordered_json> load_logo_from(const fs::path& folder, const std::string& url) {
  std::error_code ec;
  fs::create_directories(folder, ec);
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
