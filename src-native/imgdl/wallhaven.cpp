/*
 * Searches the wh channel through its JSON API over the proxy. search fetches wallhaven_url
 * through get_json_via_proxy, and wallhaven_read_page builds the SearchPage. wallhaven_ext turns
 * each entry's file type into a saving extension.
 */
#include "src-native/imgdl/wallhaven.h"

#include "core/text.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kSite = "https://wallhaven.cc";

bool ends_with(const std::string& s, const char* tail) {
  const std::string t = tail;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

class WallhavenChannel : public ImageChannel {
 public:
  std::string id() const override { return "wh"; }
  std::string name() const override { return "wh壁纸"; }
  bool needs_proxy() const override { return true; }

  // The service has its own page size; page_size is not sent.
  Result<SearchPage> search(const std::string& keyword, uint32_t page, uint32_t) const override {
    if (page == 0) page = 1;
    auto answer = get_json_via_proxy(wallhaven_url(keyword, page), wallhaven_headers());
    if (!answer) return Err{answer.error()};
    return wallhaven_read_page(*answer, page);
  }
};

}  // namespace

std::string wallhaven_url(const std::string& keyword, uint32_t page) {
  // The page is sent as given, except that 0 becomes 1; the category, purity and sorting
  // parameters are the same for every search.
  return std::string(kSite) + "/api/v1/search?q=" + url_encode(keyword) +
         "&page=" + std::to_string(page == 0 ? 1 : page) +
         "&categories=111&purity=100&sorting=relevance&order=desc";
}

Headers wallhaven_headers() {
  return {{"Referer", std::string(kSite) + "/"}};
}

std::string wallhaven_ext(const std::string& file_type) {
  // The file type is trimmed and lowercased before the suffix test: " IMAGE/JPEG" gives .jpg,
  // "image/png" gives .png, and anything else gives an empty extension.
  const std::string t = ascii_lower(trim(file_type));
  if (ends_with(t, "png")) return ".png";
  if (ends_with(t, "jpeg") || ends_with(t, "jpg")) return ".jpg";
  return "";
}

Result<SearchPage> wallhaven_read_page(const json& answer, uint32_t page) {
  if (page == 0) page = 1;
  const json* data = json_get(answer, "data");
  // Without a data array the answer is refused; a missing meta only leaves the totals at 0.
  if (!data || !data->is_array()) return Err{"该渠道暂时取不到图片，请稍后再试"};
  const json* meta = json_get(answer, "meta");
  SearchPage out;
  out.source = "wh";
  out.total_count = meta ? json_u64(json_get(*meta, "total")) : 0;
  const uint64_t last_page = meta ? json_u64(json_get(*meta, "last_page")) : 0;
  out.total_page = last_page;
  for (const auto& e : *data) {
    std::string url = json_text(json_get(e, "path"));
    if (url.empty()) continue;
    // The entry's id stands as its title, and dimension_x and dimension_y give its size, clamped
    // to 32 bits.
    out.items.push_back({url, json_text(json_get(e, "id")), "wh",
                         saturate_u32(json_u64(json_get(e, "dimension_x"))),
                         saturate_u32(json_u64(json_get(e, "dimension_y"))),
                         wallhaven_ext(json_text(json_get(e, "file_type")))});
  }
  // An empty page always ends the search. Otherwise the end is last_page when it is known:
  // last_page 5 ends at page 5, and a last_page of 0 ends only on an empty page.
  out.end = out.items.empty() || (last_page != 0 && page >= last_page);
  return out;
}

std::unique_ptr<ImageChannel> make_wallhaven_channel() {
  return std::make_unique<WallhavenChannel>();
}

}  // namespace tavo::imgdl
