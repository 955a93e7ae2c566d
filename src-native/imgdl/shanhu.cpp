#include "src-native/imgdl/shanhu.h"

#include <algorithm>

#include "core/text.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kApiHost = "api.shanhu.invalid";
// The front-end site, sent as Referer and Origin (no path, no slash).
constexpr const char* kFrontEnd = "https://www.shanhu.invalid";

// No address of this service is known: its host lies under the reserved
// domain "invalid", which never resolves.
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
    const std::string url = shanhu_url(keyword, page, size);
    // Not the network's fault, and nothing for a proxy to ask either: say what
    // it is. A stand-in that a test routes the host to is asked as any other.
    if (http::unreachable_reserved_name(url)) return Err{kUnknownAddress};
    auto answer = get_json(url, shanhu_headers());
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
