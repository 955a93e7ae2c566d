#include "src-native/imgdl/shanhu.h"

#include <algorithm>
#include <string_view>

#include "core/text.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kApiHost = "api.shanhu.invalid";
// The front-end site, sent as Referer and Origin (no path, no slash).
constexpr const char* kFrontEnd = "https://www.shanhu.invalid";

// No address of this service is known, so its host lies under the reserved
// domain "invalid", which never resolves: every request fails before any
// answer, which get_json reports as a network failure (kNoAnswer).
constexpr bool kHostUnknown = std::string_view(kApiHost).ends_with(".invalid");
constexpr std::string_view kNoAnswer = "网络请求失败，请检查网络后重试";
constexpr const char* kUnknownAddress = "山湖渠道的服务地址未知，暂时无法使用，请换个渠道";

class ShanhuChannel : public ImageChannel {
 public:
  std::string id() const override { return "shanhu"; }
  std::string name() const override { return "山湖"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    if (page == 0) page = 1;
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 100);
    auto answer = get_json(shanhu_url(keyword, page, size), shanhu_headers());
    // Not the network's fault: say what it is. A stand-in that a test routes
    // the host to still answers, and its answers are read as any other.
    if (!answer && kHostUnknown && answer.error() == kNoAnswer) return Err{kUnknownAddress};
    if (!answer) return Err{answer.error()};
    return shanhu_read_page(*answer, page, size);
  }
};

}  // namespace

std::string shanhu_url(const std::string& keyword, uint32_t page, uint32_t size) {
  return std::string("https://") + kApiHost + "/intf/search?content=" + url_encode(keyword) +
         "&pageno=" + std::to_string(page == 0 ? 1 : page) + "&count=" + std::to_string(size);
}

Headers shanhu_headers() {
  return {{"Referer", kFrontEnd},
          {"Origin", kFrontEnd},
          {"Host", kApiHost},
          {"Accept", "application/json, text/plain, */*"}};
}

Result<SearchPage> shanhu_read_page(const json& answer, uint32_t page, uint32_t size) {
  if (const json* errno_v = json_get(answer, "errno"); errno_v && json_u64(errno_v) != 0) {
    std::string msg = json_text(json_get(answer, "errmsg"));
    return Err{msg.empty() ? "渠道返回了异常状态（errno 不为 0）" : clip_text(msg)};
  }
  const json* data = json_get(answer, "data");
  const json* list = data ? json_get(*data, "list") : nullptr;
  if (!list || !list->is_array()) return Err{"渠道返回的数据里没有图片列表"};
  SearchPage out;
  out.source = "shanhu";
  out.total_count = json_u64(json_get(*data, "total_count"));
  out.total_page = json_u64(json_get(*data, "total_page"));
  for (const auto& e : *list) {
    std::string url = json_first_text(json_get(e, "url"));
    if (url.empty()) continue;
    out.items.push_back({url, json_text(json_get(e, "tag")), "shanhu",
                         saturate_u32(json_u64(json_get(e, "width"))),
                         saturate_u32(json_u64(json_get(e, "height"))), ""});
  }
  out.end = out.total_page != 0 ? page >= out.total_page : out.items.size() < size;
  return out;
}

std::unique_ptr<ImageChannel> make_shanhu_channel() {
  return std::make_unique<ShanhuChannel>();
}

}  // namespace tavo::imgdl
