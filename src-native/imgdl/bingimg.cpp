/*
 * Implements the by channel: it asks the host's asynchronous image results for one page and
 * scrapes each picture's address and title from the HTML-escaped metadata attributes. search
 * clamps the page size to 1..100, sends the request with a Referer of the matching search page,
 * and hands the text to bing_read_page. html_unescape cuts a value out after a key, and
 * bing_decode_entities turns its entities back into characters.
 */
#include "src-native/imgdl/bingimg.h"

#include <algorithm>
#include <utility>

#include "core/text.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kHost = "https://cn.bing.com";

class BingImageChannel : public ImageChannel {
 public:
  std::string id() const override { return "by"; }
  std::string name() const override { return "by图片"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 100);
    auto text = get_text(bing_request_url(keyword, page, size), bing_headers(keyword));
    if (!text) return Err{text.error()};
    return bing_read_page(*text, size);
  }
};

}  // namespace

std::optional<std::string> html_unescape(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  auto stop = text.find("&quot;", at);
  if (stop == std::string::npos) return std::nullopt;
  // The value ends at the first "&quot;" after the key, which is the escaped closing quote of the
  // JSON string.
  return bing_decode_entities(trim(std::string_view(text).substr(at, stop - at)));
}

std::string bing_decode_entities(std::string_view s) {
  // An entity's only "&" is its first byte, and no entity holds a byte that
  // another decodes to, so no two overlap and decoding one never makes or
  // breaks another; only "&amp;" makes a new "&", and it comes last. So each
  // "&" is decoded where it stands and its result never looked at again, as
  // the replacements in turn would ("&amp;lt;" stays "&lt;").
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'},  {"&lt;", '<'},   {"&gt;", '>'},
      {"&apos;", '\''}, {"&#39;", '\''}, {"&amp;", '&'},
  };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    // When no "&" is left, npos as the length copies the whole remaining tail.
    out.append(s.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
    // A "&" that starts no known entity is kept as is, and scanning resumes right after it.
    char decoded = '&';
    for (const auto& [entity, c] : kEntities)
      if (s.substr(amp, entity.size()) == entity) {
        decoded = c;
        i = amp + entity.size();
        break;
      }
    out.push_back(decoded);
  }
  return out;
}

std::string bing_search_page_url(const std::string& keyword) {
  return std::string(kHost) + "/images/search?q=" + url_encode(keyword);
}

std::string bing_request_url(const std::string& keyword, uint32_t page, uint32_t size) {
  if (page == 0) page = 1;
  // 64-bit, so a large page number cannot wrap; page 3 with size 35 gives first 71.
  const uint64_t first = static_cast<uint64_t>(size) * (page - 1) + 1;
  return std::string(kHost) + "/images/async?q=" + url_encode(keyword) +
         "&first=" + std::to_string(first) + "&count=" + std::to_string(size) + "&mmasync=1";
}

Headers bing_headers(const std::string& keyword) {
  return {{"Referer", bing_search_page_url(keyword)}, {"Accept-Language", "zh-CN,zh;q=0.9"}};
}

SearchPage bing_read_page(const std::string& text, uint32_t size) {
  static const std::string marker = "m=\"{";
  SearchPage out;
  out.source = "by";
  auto at = text.find(marker);
  while (at != std::string::npos) {
    // Each segment runs from just after one marker to the next marker, so a key found in it
    // belongs to that picture only.
    const auto from = at + marker.size();
    const auto next = text.find(marker, from);
    const std::string segment =
        text.substr(from, next == std::string::npos ? std::string::npos : next - from);
    at = next;
    std::string url = trim(html_unescape(segment, "murl&quot;:&quot;").value_or(""));
    // Keeps only addresses that begin with "http", which covers https as well.
    if (url.size() < 4 || url.rfind("http", 0) != 0) continue;
    out.items.push_back(
        {url, html_unescape(segment, "&quot;t&quot;:&quot;").value_or(""), "by", 0, 0, ""});
  }
  // Fewer items than asked for marks the last page: 20 items on a page of 35 sets end.
  out.end = out.items.size() < size;
  return out;
}

std::unique_ptr<ImageChannel> make_bing_image_channel() {
  return std::make_unique<BingImageChannel>();
}

}  // namespace tavo::imgdl
