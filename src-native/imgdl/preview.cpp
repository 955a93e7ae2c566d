/*
 * Fetches one remote picture for a preview and gives it back as a base64 data: URL. The trimmed
 * URL is read with the Referer that referer_for picks, no further than preview_limit allows, and
 * the body is kept only when sniff_image names it JPEG or PNG.
 */
#include "src-native/imgdl/preview.h"

#include <algorithm>
#include <exception>

#include "core/api.h"
#include "core/text.h"
#include "src-native/imgdl/http.h"
#include "src-native/router.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kTooLarge = "图片太大，已跳过预览";
constexpr const char* kUnsupported = "不是支持的图片格式";

}  // namespace

std::size_t preview_limit(uint32_t max_kb) {
  // Zero means the 1,024-byte floor, not no limit.
  if (max_kb == 0) return 1024;
  // The value is capped, then widened before multiplying: maxKb 20000 gives 8,388,608 bytes, and
  // maxKb 3 gives 3,072.
  return static_cast<std::size_t>(std::min<uint32_t>(max_kb, 8192)) * 1024;
}

std::optional<std::string> sniff_image(std::string_view body) {
  // Of the formats the engine saves, only these two are previewed.
  auto f = picture_format(body);
  if (!f || (f->ext != ".jpg" && f->ext != ".png")) return std::nullopt;
  return std::string(f->mime);
}

Result<std::string> fetch_image_data_url(const std::string& raw_url, uint32_t max_kb) {
  const std::string url = trim(raw_url);
  const auto referer = referer_for(url);
  // Reading stops one byte past the limit, so a huge answer is never held whole.
  auto body = get_bytes_within(url, {referer}, preview_limit(max_kb), kTooLarge);
  if (!body) return Err{body.error()};
  auto type = sniff_image(*body);
  // A body in any other format is refused only after it has been read.
  if (!type) return Err{kUnsupported};
  return "data:" + *type + ";base64," + base64(*body);
}

namespace {

// An exception from the fetch becomes a failed result with a prefixed message instead of leaving
// the pool task.
CmdResult fetch_image_data_url_command(const Args& a) {
  try {
    auto r = fetch_image_data_url(a.text(0), a.count(1));
    if (!r) return CmdResult::fail(r.error());
    return CmdResult::of(std::move(*r));
  } catch (const std::exception& e) {
    return CmdResult::fail(std::string("取图失败：") + e.what());
  }
}

}  // namespace

TAVO_COMMAND({"fetch_image_data_url",
              CmdKind::PoolTask,
              {{"url", ArgType::Text}, {"maxKb", ArgType::Count}},
              fetch_image_data_url_command,
              "取图失败：后台任务异常结束"});

}  // namespace tavo::imgdl
