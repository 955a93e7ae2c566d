/*
 * Implements the bd image channel: a search first gets a process-wide cookie from a head-only
 * request to the index page, then asks the JSON result endpoint for one page and turns the answer
 * into a SearchPage. Paging numbers, URLs, headers, cookie extraction and page reading are
 * separate functions that search calls in that order. The cookie cache is shared state under a
 * mutex; the first warm-up that gets a response fixes it for the rest of the process, even when
 * that response carries no usable cookie.
 */
#include "src-native/imgdl/baidu.h"

#include <algorithm>
#include <mutex>
#include <string_view>

#include "core/text.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kHost = "https://image.baidu.com";
constexpr const char* kMainSite = "https://www.baidu.com/";
constexpr const char* kAcceptLanguage = "zh-CN,zh;q=0.9";
constexpr const char* kAcceptJson = "application/json, text/plain, */*";
constexpr const char* kSendFailed = "网络请求失败，请检查网络后重试";
constexpr const char* kRefused = "bd图片渠道暂时不可用，请稍后再试或换个渠道";
constexpr const char* kNoList = "渠道返回的数据里没有图片列表";

// Set once by the first warm-up that got an answer; a set none means the
// service gave none of the wanted cookies and no Cookie header is sent.
struct CookieCache {
  std::mutex mu;
  bool set = false;
  std::optional<std::string> cookie;
};
CookieCache& cookie_cache() {
  static CookieCache c;
  return c;
}

// Only a send that failed before the head arrived, or was cancelled, returns an error and leaves
// the cache unset for a later retry. Any other outcome is stored, even one whose headers hold none
// of the wanted cookies.
Result<std::optional<std::string>> cookie_for(const std::string& index_url) {
  CookieCache& cache = cookie_cache();
  {
    std::lock_guard lock(cache.mu);
    if (cache.set) return cache.cookie;
  }
  const auto& client = shared_client();
  if (!client) return Err{client.error()};
  // Sent without the lock: concurrent first searches each warm up. Only the
  // head is wanted: a body that is slow to come must not hold the search up.
  http::RequestOptions ro = request_options();
  ro.head_only = true;
  http::Response r = (*client)->get(index_url, baidu_warmup_headers(), ro);
  // A warm-up cut off by a stop is no answer either: the next search tries again.
  if (r.failure == http::Failure::BeforeHead || r.failure == http::Failure::Cancelled)
    return Err{kSendFailed};
  std::vector<std::string> values;
  for (const auto& [name, value] : r.headers)
    if (ascii_iequals(name, "set-cookie")) values.push_back(value);
  std::optional<std::string> cookie = baidu_cookie_text(values);
  std::lock_guard lock(cache.mu);
  // When two warm-ups race, the first to get here sets the cache; the later one still returns its
  // own cookie for its own search.
  if (!cache.set) {
    cache.set = true;
    cache.cookie = cookie;
  }
  return cookie;
}

class BaiduChannel : public ImageChannel {
 public:
  std::string id() const override { return "bd"; }
  std::string name() const override { return "bd图片"; }
  bool needs_proxy() const override { return false; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    BaiduPaging p = baidu_paging(page, page_size);
    const std::string index = baidu_index_url(keyword);
    auto cookie = cookie_for(index);
    if (!cookie) return Err{cookie.error()};
    auto answer = get_json(baidu_result_url(keyword, p), baidu_result_headers(index, *cookie));
    if (!answer) return Err{answer.error()};
    return baidu_read_page(*answer, p);
  }
};

}  // namespace

BaiduPaging baidu_paging(uint32_t page, uint32_t page_size) {
  BaiduPaging p;
  // Page 0 counts as page 1, and the size is held to 1..30. pn is the offset of the first item:
  // page 3 with page_size 50 gives size 30 and pn 60.
  p.page = page == 0 ? 1 : page;
  p.size = std::clamp<uint32_t>(page_size, 1, 30);
  p.pn = static_cast<uint64_t>(p.size) * (p.page - 1);
  return p;
}

std::string baidu_index_url(const std::string& keyword) {
  return std::string(kHost) +
         "/search/index?tn=baiduimage&fm=result&ie=utf-8&word=" + url_encode(keyword);
}

std::string baidu_result_url(const std::string& keyword, const BaiduPaging& p) {
  const std::string kw = url_encode(keyword);
  return std::string(kHost) +
         "/search/acjson?tn=resultjson_com&logid=1&ipn=rj&ct=201326592&is=&fp=result&queryWord=" +
         kw + "&word=" + kw + "&pn=" + std::to_string(p.pn) + "&rn=" + std::to_string(p.size) +
         "&gsm=1e";
}

Headers baidu_warmup_headers() {
  return {{"Accept-Language", kAcceptLanguage}, {"Referer", kMainSite}};
}

Headers baidu_result_headers(const std::string& index_url,
                             const std::optional<std::string>& cookie) {
  Headers h = {
      {"Referer", index_url}, {"Accept", kAcceptJson}, {"Accept-Language", kAcceptLanguage}};
  // With no cookie, no Cookie header is sent at all.
  if (cookie) h.emplace_back("Cookie", *cookie);
  return h;
}

namespace {

// Header text: visible ASCII, space and tab. A value with anything else (a
// control byte, a byte above ASCII) counts as empty.
bool is_header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c < 0x7f);
  });
}

}  // namespace

// Builds "NAME=value" pairs joined by "; " in the fixed order BAIDUID, BIDUPSID, H_PS_PSSID,
// taking for each name the first line with a nonempty value. For example, "BAIDUID=abc; path=/"
// gives "BAIDUID=abc". A name with no match is skipped; if every name is skipped, the result is
// none.
std::optional<std::string> baidu_cookie_text(const std::vector<std::string>& set_cookies) {
  std::string out;
  for (const char* name : {"BAIDUID", "BIDUPSID", "H_PS_PSSID"}) {
    const std::string prefix = std::string(name) + "=";
    for (const auto& raw : set_cookies) {
      if (!is_header_text(raw)) continue;
      std::string v = trim(raw);
      // The prefix includes '=', so a cookie named "BAIDUID2" does not match "BAIDUID". The match
      // is case sensitive.
      if (v.rfind(prefix, 0) != 0) continue;
      std::string value = v.substr(prefix.size());
      value = trim(value.substr(0, value.find(';')));
      if (value.empty()) continue;
      if (!out.empty()) out += "; ";
      out += prefix + value;
      break;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Result<SearchPage> baidu_read_page(const json& answer, const BaiduPaging& p) {
  // The answer counts as a refusal when antiFlag is nonzero or when the message contains "forbid"
  // in any letter case.
  if (json_u64(json_get(answer, "antiFlag")) != 0 ||
      ascii_lower(json_text(json_get(answer, "message"))).find("forbid") != std::string::npos)
    return Err{kRefused};
  const json* data = json_get(answer, "data");
  if (!data || !data->is_array()) return Err{kNoList};
  SearchPage page;
  page.source = "bd";
  const uint64_t total = json_u64(json_get(answer, "listNum"));
  for (const auto& e : *data) {
    std::string url;
    // Takes the first nonempty of the three URLs; an entry with none of them is dropped.
    for (const char* k : {"middleURL", "hoverURL", "thumbURL"}) {
      url = json_text(json_get(e, k));
      if (!url.empty()) break;
    }
    if (url.empty()) continue;
    page.items.push_back({url, json_text(json_get(e, "fromPageTitle")), "bd",
                          saturate_u32(json_u64(json_get(e, "width"))),
                          saturate_u32(json_u64(json_get(e, "height"))), ""});
  }
  page.total_count = total;
  page.total_page = pages_for(total, p.size);
  // The page ends the list when it came back short, or when the pages so far cover listNum. A
  // listNum of 0 leaves only the short-page test. For example, size 30, page 4 and total 100 gives
  // 120 ≥ 100, so end is true.
  page.end =
      page.items.size() < p.size || (total != 0 && static_cast<uint64_t>(p.size) * p.page >= total);
  return page;
}

std::unique_ptr<ImageChannel> make_baidu_channel() {
  return std::make_unique<BaiduChannel>();
}

}  // namespace tavo::imgdl
