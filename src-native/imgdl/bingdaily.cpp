/*
 * Builds the daily archive address, turns its JSON answer into picture items of source "bydaily",
 * and registers both as the bing_daily background command. bing_daily fetches through get_json
 * with no extra headers, then bing_daily_items chooses each entry's address from urlbase or url.
 */
#include "src-native/imgdl/bingdaily.h"

#include <algorithm>
#include <exception>

#include "src-native/imgdl/http.h"
#include "src-native/router.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kNone = "没有取到今日精选";

// Only a path on the archive's own host: anything else would let the answer
// point the download at another host.
std::string path_or_empty(std::string text) {
  return !text.empty() && text.front() == '/' ? text : std::string();
}

// Used by both the address and the reader, so the n asked for and the number of items kept agree:
// 0 becomes 1 and 20 becomes 8.
uint32_t clamp_count(uint32_t n) {
  return std::clamp<uint32_t>(n, 1, 8);
}

}  // namespace

std::string bing_daily_url(uint32_t idx, uint32_t n) {
  // Only the upper bound needs clamping, since idx is unsigned and 0 is already the least it can
  // be.
  idx = std::min<uint32_t>(idx, 7);
  n = clamp_count(n);
  return std::string(BING_ROOT) + "/HPImageArchive.aspx?format=js&idx=" + std::to_string(idx) +
         "&n=" + std::to_string(n) + "&mkt=zh-CN";
}

Result<std::vector<ImageItem>> bing_daily_items(const json& answer, bool uhd, uint32_t n) {
  const json* images = json_get(answer, "images");
  if (!images || !images->is_array()) return Err{kNone};
  const std::size_t want = clamp_count(n);
  std::vector<ImageItem> items;
  for (const auto& entry : *images) {
    // Entries skipped below do not count toward want, so a later entry takes the place of one
    // without a usable path.
    if (items.size() == want) break;
    const std::string urlbase = path_or_empty(json_text(json_get(entry, "urlbase")));
    const std::string url = path_or_empty(json_text(json_get(entry, "url")));
    std::string address;
    // UHD needs urlbase, because the size suffix is appended to it; without one the entry is
    // skipped rather than falling back to url.
    if (uhd) {
      if (urlbase.empty()) continue;
      address = BING_ROOT + urlbase + "_UHD.jpg";
    } else if (!url.empty()) {
      address = BING_ROOT + url;
    } else if (!urlbase.empty()) {
      address = BING_ROOT + urlbase + "_1920x1080.jpg";
    } else {
      continue;
    }
    items.push_back({address, json_text(json_get(entry, "title")), "bydaily", 0, 0, ""});
  }
  if (items.empty()) return Err{kNone};
  return items;
}

Result<std::vector<ImageItem>> bing_daily(bool uhd, uint32_t idx, uint32_t n) {
  auto answer = get_json(bing_daily_url(idx, n), {});
  if (!answer) return Err{answer.error()};
  return bing_daily_items(*answer, uhd, n);
}

namespace {

CmdResult bing_daily_command(const Args& a) {
  try {
    // Arguments are read by position, in the order the registration lists them: uhd, idx, n.
    auto items = bing_daily(a.flag(0), a.count(1), a.count(2));
    if (!items) return CmdResult::fail(items.error());
    ordered_json out = ordered_json::array();
    for (const auto& it : *items) out.push_back(to_json(it));
    return CmdResult::of(std::move(out));
  } catch (const std::exception& e) {
    return CmdResult::fail(std::string("后台获取失败：") + e.what());
  }
}

}  // namespace

TAVO_COMMAND({"bing_daily",
              CmdKind::PoolTask,
              {{"uhd", ArgType::Flag}, {"idx", ArgType::Count}, {"n", ArgType::Count}},
              bing_daily_command,
              "后台获取失败：后台任务异常结束"});

}  // namespace tavo::imgdl
