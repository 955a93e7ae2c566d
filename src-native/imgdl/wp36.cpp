/*
 * Browses the 360 wallpaper service, which is organised by category rather than by keyword.
 * Wp36Channel::search turns a keyword into a category id, first through the built-in alias table
 * and then through the service's category list, and then requests one listing page. The category
 * list is shared through a mutex-guarded cache. Once a non-empty list is stored it is never
 * fetched again, while an empty or failed fetch is tried again on the next call. The URL builders
 * and JSON readers do no network work; search alone joins them with get_json.
 */
#include "src-native/imgdl/wp36.h"

#include <glib.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {

namespace {

// The wallpaper interface is plain HTTP.
constexpr const char* kBase = "http://wallpaper.apc.360.cn/index.php";
constexpr const char* kClient = "360chrome";

// Uses GLib's Unicode-aware lower-casing so non-ASCII names compare consistently; when GLib
// returns null, the input is used unchanged.
std::string lower_unicode(const std::string& s) {
  gchar* low = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = low ? low : s;
  g_free(low);
  return out;
}

// Matches in either direction: the keyword "4k" matches the alias "4k专区", and a longer keyword
// containing an alias matches too. An empty string matches everything, so callers rule out empty
// text first.
bool contains_either(const std::string& a, const std::string& b) {
  return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

uint32_t saturate32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

struct CategoryCache {
  std::mutex mu;
  std::optional<std::vector<Wp36Category>> list;
};
// A function-local static is built on first use, which the language makes thread-safe; list stays
// empty until a non-empty category list has been read.
CategoryCache& category_cache() {
  static CategoryCache c;
  return c;
}

class Wp36Channel : public ImageChannel {
 public:
  std::string id() const override { return "wp36"; }
  std::string name() const override { return "36壁纸"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    if (page == 0) page = 1;
    uint32_t size = std::clamp<uint32_t>(page_size, 1, 100);
    // Page 0 is treated as page 1, and start is the zero-based item offset in 64 bits: size 30 and
    // page 3 give 60.
    uint64_t start = static_cast<uint64_t>(size) * (page - 1);

    const std::string no_category =
        "这个渠道按分类浏览，「" + clip_text(keyword) + "」没有对应的分类";
    // Trimmed and lower-cased once here, just as alias and category names are lower-cased before
    // they are compared.
    std::string key = lower_unicode(trim(keyword));
    if (key.empty()) return Err{no_category};
    // The alias table is tried before the fetched list; 0 means no alias matched.
    uint64_t cid = wp36_alias_category(key);
    if (cid == 0) {
      auto cats = fetch_wp36_categories();
      // A failed category fetch is not reported; it ends in the same no-category error as an
      // unmatched keyword.
      if (cats) {
        for (const auto& c : *cats) {
          std::string n = lower_unicode(c.name);
          // The first category in the service's order that matches in either direction is taken.
          if (!n.empty() && contains_either(n, key)) {
            cid = c.id;
            break;
          }
        }
      }
    }
    if (cid == 0) return Err{no_category};

    auto answer = get_json(wp36_listing_url(cid, start, size), {});
    if (!answer) return Err{answer.error()};
    return wp36_read_listing(*answer, page, size);
  }
};

}  // namespace

const std::vector<Wp36Alias> WP36_CATEGORY_ALIASES = {
    {"美女模特", 6}, {"美女", 6},  {"模特", 6},    {"性感", 6},  {"风景大片", 9},
    {"风景", 9},     {"自然", 9},  {"山水", 9},    {"风光", 9},  {"明星影视", 11},
    {"明星", 11},    {"影视", 11}, {"小清新", 15}, {"清新", 15}, {"爱情美图", 30},
    {"爱情", 30},    {"情侣", 30}, {"4k专区", 36}, {"4k", 36},   {"超清", 36},
};

std::string wp36_categories_url() {
  return std::string(kBase) + "?c=WallPaper&a=getAllCategoriesV2&from=" + kClient;
}

std::string wp36_listing_url(uint64_t cid, uint64_t start, uint32_t size) {
  return std::string(kBase) + "?c=WallPaper&a=getAppsByCategory&from=" + kClient +
         "&cid=" + std::to_string(cid) + "&start=" + std::to_string(start) +
         "&count=" + std::to_string(size);
}

uint32_t wp36_alias_category(const std::string& key) {
  const Wp36Alias* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& row : WP36_CATEGORY_ALIASES) {
    std::string alias = lower_unicode(row.alias);
    if (!contains_either(alias, key)) continue;
    // Among matching aliases the longest by byte length wins, and on a tie the earlier row stays
    // because the test is strict. For the key "清新", both "小清新" and "清新" match, and the longer one
    // gives 15.
    if (!best || alias.size() > best_len) {
      best = &row;
      best_len = alias.size();
    }
  }
  return best ? best->id : 0;
}

std::vector<Wp36Category> wp36_read_categories(const json& answer) {
  const json* arr = json_get(answer, "data");
  // Accepts an object with a "data" array or a bare array; anything else gives an empty list.
  if (!arr || !arr->is_array()) arr = answer.is_array() ? &answer : nullptr;
  std::vector<Wp36Category> out;
  if (!arr) return out;
  for (const auto& e : *arr) {
    // The id may sit under any of three keys, and the largest of the three values is taken;
    // entries whose result is 0 are dropped below.
    uint64_t id = std::max({json_u64(json_get(e, "id")), json_u64(json_get(e, "class_id")),
                            json_u64(json_get(e, "cid"))});
    std::string name = json_text(json_get(e, "name"));
    if (name.empty()) name = json_text(json_get(e, "class_name"));
    if (name.empty()) name = json_text(json_get(e, "cname"));
    if (id != 0 && !name.empty()) out.push_back({id, std::move(name)});
  }
  return out;
}

Result<SearchPage> wp36_read_listing(const json& answer, uint32_t page, uint32_t size) {
  if (answer.is_object() && answer.contains("errno")) {
    std::string code = json_text(json_get(answer, "errno"));
    // The status is compared as text: empty text, or text made only of '0' characters, counts as
    // success, so "0" and "00" pass and "1" fails.
    if (!code.empty() && code.find_first_not_of('0') != std::string::npos) {
      std::string msg = json_text(json_get(answer, "errmsg"));
      return Err{msg.empty() ? "渠道返回了异常状态" : clip_text(msg)};
    }
  }
  const json* data = json_get(answer, "data");
  if (!data || !data->is_array()) return Err{"渠道返回的数据里没有图片列表"};
  SearchPage p;
  p.source = "wp36";
  // When size comes from search it is at least 1; with total 95 and size 30, the next line gives 3
  // pages plus 1 for the remainder, so 4.
  p.total_count = json_u64(json_get(answer, "total"));
  // Rounded up without adding first, so a huge total cannot wrap around.
  p.total_page = p.total_count / size + (p.total_count % size != 0);
  for (const auto& e : *data) {
    std::string url;
    for (const char* k :
         {"url", "img_1600_900", "url_mid", "img_1440_900", "img_1366_768", "url_thumb"}) {
      url = json_text(json_get(e, k));
      if (!url.empty()) break;
    }
    if (url.empty()) continue;
    p.items.push_back({url, json_text(json_get(e, "tag")), "wp36",
                       saturate32(json_u64(json_get(e, "width"))),
                       saturate32(json_u64(json_get(e, "height"))), ""});
  }
  // With a reported total, page 4 of 4 ends the results; without one, a page shorter than size
  // does.
  p.end = p.total_page != 0 ? page >= p.total_page : p.items.size() < size;
  return p;
}

Result<std::vector<Wp36Category>> fetch_wp36_categories() {
  CategoryCache& cache = category_cache();
  // The lock is held across the network request, so concurrent callers wait for a single fetch
  // instead of each making their own.
  std::lock_guard lock(cache.mu);
  if (cache.list) return *cache.list;
  auto answer = get_json(wp36_categories_url(), {});
  if (!answer) return Err{answer.error()};
  auto list = wp36_read_categories(*answer);
  // An empty list is returned but not cached, so the next call tries again.
  if (!list.empty()) cache.list = list;
  return list;
}

std::unique_ptr<ImageChannel> make_wp36_channel() {
  return std::make_unique<Wp36Channel>();
}

}  // namespace tavo::imgdl
