/*
 * Searches Wikimedia Commons for files. WikimediaChannel::search clamps the page size, builds a
 * MediaWiki generator=search query with wikimedia_url, fetches it with get_json and hands the JSON
 * to wikimedia_read_page. That reader walks the result pages in the order pages_of gives and takes
 * each page's first imageinfo entry. It then strips the query string from the entry's address and
 * derives a display title and a file extension. The channel keeps no state between calls and asks
 * for no proxy.
 */
#include "src-native/imgdl/wikimedia.h"

#include <algorithm>
#include <map>

#include "core/text.h"
#include "src-native/imgdl/http.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kHost = "https://commons.wikimedia.org";

class WikimediaChannel : public ImageChannel {
 public:
  std::string id() const override { return "wm"; }
  std::string name() const override { return "wm图库"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    // Capped at 50 per request, so 0 becomes 1 and 200 becomes 50; the same clamped size goes to
    // the URL and to the end-of-results test, so the two agree.
    const uint32_t size = std::clamp<uint32_t>(page_size, 1, 50);
    auto answer = get_json(wikimedia_url(keyword, page, size), {});
    // A transport or parse failure is passed up unchanged.
    if (!answer) return Err{answer.error()};
    return wikimedia_read_page(*answer, size);
  }
};

// The pages in the order the channel reads them: an object's members by
// their keys' bytes (so "10" before "9"), an array's elements as they stand.
std::vector<const json*> pages_of(const json& answer) {
  std::vector<const json*> out;
  // A missing "query" or "pages" member, as in an answer with no hits, yields an empty list rather
  // than an error.
  const json* query = json_get(answer, "query");
  const json* pages = query ? json_get(*query, "pages") : nullptr;
  if (!pages) return out;
  if (pages->is_array()) {
    for (const auto& p : *pages) out.push_back(&p);
  } else if (pages->is_object()) {
    // Collected into a std::map so the order depends only on the keys compared as strings, not on
    // how the JSON library stores members.
    std::map<std::string, const json*> by_key;
    for (auto it = pages->begin(); it != pages->end(); ++it) by_key[it.key()] = &it.value();
    for (const auto& [key, p] : by_key) out.push_back(p);
  }
  return out;
}

}  // namespace

std::string wikimedia_url(const std::string& keyword, uint32_t page, uint32_t size) {
  if (page == 0) page = 1;
  // Page 0 was turned into 1 above, so the subtraction cannot wrap; with size 20, page 3 gives
  // offset 40, computed in 64 bits.
  const uint64_t offset = static_cast<uint64_t>(size) * (page - 1);
  // Namespace 6 limits the search to file pages; iiprop asks for the address and dimensions, and
  // iiurlwidth adds a thumbnail address of that width.
  return std::string(kHost) +
         "/w/api.php?action=query&generator=search&gsrsearch=" + url_encode(keyword) +
         "&gsrnamespace=6&gsrlimit=" + std::to_string(size) +
         "&gsroffset=" + std::to_string(offset) +
         "&prop=imageinfo&iiprop=url|size&iiurlwidth=1920&format=json";
}

std::string strip_query(const std::string& url) {
  // With no "?", find returns npos and substr keeps the whole string.
  return trim(std::string_view(url).substr(0, url.find('?')));
}

std::string wikimedia_ext(const std::string& url) {
  const auto slash = url.rfind('/');
  // Only the last segment is inspected, so a dot in a folder name is never taken as the extension:
  // "a.b/c" gives empty.
  const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string::npos) return "";
  // Lower-cased first, so "PHOTO.JPEG" maps to ".jpg"; any other extension, such as svg or tif,
  // yields empty.
  const std::string ext = ascii_lower(last.substr(dot + 1));
  if (ext == "jpeg") return ".jpg";
  if (ext == "webp" || ext == "jpg" || ext == "png" || ext == "gif") return "." + ext;
  return "";
}

std::string wikimedia_title(const std::string& title) {
  std::string t = title;
  // The prefix is removed only in these two spellings; "FILE:x" stays as it is.
  if (t.size() >= 5 && (t.rfind("File:", 0) == 0 || t.rfind("file:", 0) == 0)) t.erase(0, 5);
  std::replace(t.begin(), t.end(), '_', ' ');
  return trim(t);
}

Result<SearchPage> wikimedia_read_page(const json& answer, uint32_t size) {
  // Any top-level "error" member fails the whole answer, even when pages are also present.
  if (answer.is_object() && answer.contains("error"))
    return Err{"该渠道暂时取不到图片，请稍后再试"};
  SearchPage out;
  out.source = "wm";
  for (const json* page : pages_of(answer)) {
    if (!page->is_object()) continue;
    const json* infos = json_get(*page, "imageinfo");
    // Pages without image info are skipped, and only the first info entry is used.
    if (!infos || !infos->is_array() || infos->empty()) continue;
    const json& info = infos->front();
    std::string url = strip_query(json_text(json_get(info, "url")));
    // Falls back to the thumbnail address when the original address is absent.
    if (url.empty()) url = strip_query(json_text(json_get(info, "thumburl")));
    if (url.empty()) continue;
    out.items.push_back({url, wikimedia_title(json_text(json_get(*page, "title"))), "wm",
                         saturate_u32(json_u64(json_get(info, "width"))),
                         saturate_u32(json_u64(json_get(info, "height"))), wikimedia_ext(url)});
  }
  // The page counts as the last when fewer items survive than were asked for: with size 20 and 13
  // usable entries, end is true.
  out.end = out.items.size() < size;
  return out;
}

std::unique_ptr<ImageChannel> make_wikimedia_channel() {
  return std::make_unique<WikimediaChannel>();
}

}  // namespace tavo::imgdl
