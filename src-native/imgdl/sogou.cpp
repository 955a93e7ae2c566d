/*
 * Searches the sg channel by reading its result page as plain text. sogou_url and sogou_headers
 * make the request, and get_text fetches at most SEARCH_MAX_BODY bytes. sogou_read_page first
 * turns escaped slashes into plain ones, then walks every thumbUrl marker. Each picture's fields
 * are read only from the text between its marker and the next one, because the text helpers take
 * the first occurrence of a key.
 */
#include "src-native/imgdl/sogou.h"

#include <algorithm>
#include <charconv>

#include "core/text.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kHost = "https://pic.sogou.com";

// "key": and "key":" as the page writes them.
std::string number_marker(const char* key) {
  // number_marker("width") gives "width": and text_marker adds the opening quote of a string
  // value.
  return std::string("\"") + key + "\":";
}
std::string text_marker(const char* key) {
  return number_marker(key) + "\"";
}

// Markup dropped: every "<...>" span and any stray ">".
std::string strip_tags(const std::string& s) {
  std::string out;
  bool in_tag = false;
  for (char c : s) {
    // Inside a tag every character is dropped until a closing > ends it: "a<b>c</b>d>" becomes
    // "acd".
    if (in_tag) {
      in_tag = c != '>';
      continue;
    }
    if (c == '<') {
      in_tag = true;
      continue;
    }
    if (c != '>') out += c;
  }
  return out;
}

class SogouChannel : public ImageChannel {
 public:
  std::string id() const override { return "sg"; }
  std::string name() const override { return "sg图片"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    if (page == 0) page = 1;
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 100);
    auto text = get_text(sogou_url(keyword, page, size), sogou_headers());
    if (!text) return Err{text.error()};
    return sogou_read_page(*text, page, size);
  }
};

}  // namespace

std::optional<std::string> sogou_text_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  at += key.size();
  auto quote = text.find('"', at);
  if (quote == std::string::npos) return std::nullopt;
  return trim(std::string_view(text).substr(at, quote - at));
}

uint64_t sogou_number_after(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return 0;
  at += key.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' ||
                              text[at] == '\n' || text[at] == '\f' || text[at] == '\v'))
    ++at;
  // A number written as a string, "width":"640", is read like a bare 640.
  if (at < text.size() && text[at] == '"') ++at;
  auto stop = at;
  while (stop < text.size() && text[stop] >= '0' && text[stop] <= '9') ++stop;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data() + at, text.data() + stop, v);
  // No digits at all, or digits past the uint64 range, make from_chars fail, and the result is 0.
  if (ec != std::errc() || p != text.data() + stop) return 0;
  return v;
}

std::string sogou_url(const std::string& keyword, uint32_t page, uint32_t size) {
  if (page == 0) page = 1;
  // This is the offset of the page's first result, computed in 64 bits: page 2 with size 48 gives
  // start=48 and xml_len=48.
  const uint64_t start = static_cast<uint64_t>(size) * (page - 1);
  return std::string(kHost) + "/pics?ie=utf8&query=" + url_encode(keyword) +
         "&start=" + std::to_string(start) + "&xml_len=" + std::to_string(size);
}

Headers sogou_headers() {
  return {{"Referer", std::string(kHost) + "/"}, {"Accept-Language", "zh-CN,zh;q=0.9"}};
}

std::string sogou_plain_slashes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == 'u' && s.substr(i, 5) == "u002F") {
      c = '/';
      i += 5;
    } else {
      ++i;
    }
    // A backslash still at the end of the output was not taken by an earlier
    // slash, so with this one it is the next pair of the second replacement;
    // the slash the pair leaves is not looked at again, as there.
    if (c == '/' && !out.empty() && out.back() == '\\')
      out.back() = '/';
    else
      out.push_back(c);
  }
  return out;
}

SearchPage sogou_read_page(const std::string& page_text, uint32_t page, uint32_t size) {
  // Slashes are unescaped before any marker is searched, so the addresses read below are plain.
  const std::string text = sogou_plain_slashes(page_text);

  SearchPage out;
  out.source = "sg";
  const uint64_t total = sogou_number_after(text, number_marker("totalNum"));
  out.total_count = total;
  out.total_page = pages_for(total, size);

  const std::string marker = text_marker("thumbUrl");
  const std::string pic = text_marker("picUrl"), title = text_marker("content_major");
  const std::string width = number_marker("width"), height = number_marker("height");
  std::size_t pos = 0;
  while (true) {
    auto at = text.find(marker, pos);
    if (at == std::string::npos) break;
    const auto value = at + marker.size();
    auto quote = text.find('"', value);
    if (quote == std::string::npos) break;
    std::string thumb = trim(std::string_view(text).substr(value, quote - value));
    // The item's segment ends at the next thumbUrl, so its picUrl, title and size are never taken
    // from a later item.
    auto next = text.find(marker, quote);
    std::string segment =
        text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    // An empty thumbUrl falls back to the picUrl of the same segment; an item with neither is
    // skipped.
    std::string url = thumb.empty() ? sogou_text_after(segment, pic).value_or("") : thumb;
    // The next search starts at this value's closing quote, past the marker just used, so the loop
    // keeps moving forward and ends.
    pos = quote;
    if (url.empty()) continue;
    out.items.push_back({url, trim(strip_tags(sogou_text_after(segment, title).value_or(""))), "sg",
                         saturate_u32(sogou_number_after(segment, width)),
                         saturate_u32(sogou_number_after(segment, height)), ""});
  }
  // The search ends on an empty page or on a page that reaches the total: total 100, size 48 and
  // page 3 give 144 ≥ 100. A total of 0 ends only on an empty page.
  out.end = out.items.empty() || (total != 0 && static_cast<uint64_t>(size) * page >= total);
  return out;
}

std::unique_ptr<ImageChannel> make_sogou_channel() {
  return std::make_unique<SogouChannel>();
}

}  // namespace tavo::imgdl
