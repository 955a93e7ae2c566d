/*
 * Searches the so36img channel through a JSON interface. search normalises the page and the size,
 * so360img_url builds the query, and get_json fetches it. so360img_read_page then turns the answer
 * into a SearchPage, preferring the answer's own end flag over the page count.
 */
#include "src-native/imgdl/so360img.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/text.h"
#include "src-native/imgdl/http.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kHost = "https://image.so.com";

class So360ImageChannel : public ImageChannel {
 public:
  std::string id() const override { return "so36img"; }
  std::string name() const override { return "36图片"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    if (page == 0) page = 1;
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 100);
    auto answer = get_json(so360img_url(keyword, page, size), {});
    if (!answer) return Err{answer.error()};
    return so360img_read_page(*answer, page, size);
  }
};

// The answer's own "end" in any JSON type; none when it gives no verdict.
std::optional<bool> end_flag(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_unsigned()) {
    const uint64_t n = v->get<uint64_t>();
    // An unsigned count reads true when it is non-zero and within the int64 range; a larger one
    // reads false.
    return n != 0 && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (v->is_number_integer()) return v->get<int64_t>() != 0;
  // A floating-point end always reads false, even 1.0.
  if (v->is_number_float()) return false;
  if (v->is_string()) {
    std::string t = trim(v->get<std::string>());
    return t == "true" || t == "1";
  }
  // Arrays, objects and null give no verdict, so the caller falls back on the page count.
  return std::nullopt;
}

}  // namespace

std::string so360img_url(const std::string& keyword, uint32_t page, uint32_t size) {
  if (page == 0) page = 1;
  const std::string kw = url_encode(keyword);
  // This is the offset of the page's first result, widened so that size times page cannot wrap:
  // page 3 with size 30 gives sn=60 and pn=30.
  const uint64_t sn = static_cast<uint64_t>(size) * (page - 1);
  return std::string(kHost) + "/j?q=" + kw + "&src=srp&correct=" + kw +
         "&sn=" + std::to_string(sn) + "&pn=" + std::to_string(size);
}

Result<SearchPage> so360img_read_page(const json& answer, uint32_t page, uint32_t size) {
  const json* list = json_get(answer, "list");
  if (!list || !list->is_array()) return Err{"渠道返回的数据里没有图片列表"};
  SearchPage out;
  out.source = "so36img";
  out.total_count = json_u64(json_get(answer, "total"));
  // Pages are rounded up: a total of 95 with size 30 gives 4.
  out.total_page = pages_for(out.total_count, size);
  for (const auto& e : *list) {
    std::string url;
    // The first non-empty value among img, link and thumb is the picture's address; an entry with
    // none of them is skipped.
    for (const char* k : {"img", "link", "thumb"}) {
      url = json_first_text(json_get(e, k));
      if (!url.empty()) break;
    }
    if (url.empty()) continue;
    out.items.push_back({url, json_text(json_get(e, "title")), "so36img",
                         saturate_u32(json_u64(json_get(e, "width"))),
                         saturate_u32(json_u64(json_get(e, "height"))), ""});
  }
  // The answer's own end flag wins. Without one, the search ends on the last counted page (total
  // 95, size 30: page 4 ends), and an answer with no total never ends by count.
  out.end =
      end_flag(json_get(answer, "end")).value_or(out.total_page != 0 && page >= out.total_page);
  return out;
}

std::unique_ptr<ImageChannel> make_so360_image_channel() {
  return std::make_unique<So360ImageChannel>();
}

}  // namespace tavo::imgdl
