/*
 * Implements the gg channel: each search loads the saved key and engine id, works out start and
 * num, and asks the custom search service through the proxy client. Failures are sorted into a
 * wrong key, detected from the refusal status and error body, and other errors, whose text is
 * scrubbed of the key before it leaves the channel. google_read_page turns the JSON answer into
 * items and decides from the reported total whether the page is the last.
 */
#include "src-native/imgdl/google.h"

#include <algorithm>

#include "core/ansi.h"
#include "core/text.h"
#include "src-native/appcfg.h"
#include "src-native/imgdl/http.h"
#include "src-native/imgdl/paging.h"

namespace tavo::imgdl {

namespace {

constexpr const char* kHost = "https://www.googleapis.com";
constexpr uint64_t kFirstStartPastEnd = 92;
constexpr const char* kBadKey = "接口密钥或项目 id 无效，请检查设置后重试";

// Whether a reason or status names a used-up quota or rate: dailyLimitExceeded,
// userRateLimitExceeded, RATE_LIMIT_EXCEEDED, quotaExceeded, RESOURCE_EXHAUSTED.
bool names_quota(const json* v) {
  std::string t;
  // Lowercasing and dropping underscores lets one spelling match every form: "RATE_LIMIT_EXCEEDED"
  // becomes "ratelimitexceeded", which holds "limitexceeded".
  for (char c : ascii_lower(json_text(v)))
    if (c != '_') t += c;
  return t.find("limitexceeded") != std::string::npos ||
         t.find("quotaexceeded") != std::string::npos ||
         t.find("resourceexhausted") != std::string::npos;
}

// The service refuses a wrong key or engine id with 400, 401 or 403 and a
// JSON "error"; a used-up quota comes the same way, but the key is fine then.
bool key_refused(const StatusAnswer& a) {
  if (a.status != 400 && a.status != 401 && a.status != 403) return false;
  // A body that is not JSON parses to a discarded value, not an object, so it counts as no
  // refusal.
  json body = json::parse(decode_ansi(a.body), nullptr, false);
  if (!body.is_object() || !body.contains("error")) return false;
  const json& error = body["error"];
  // A quota marker in the status, or in any entry's reason, means the key itself worked, so the
  // caller reports the generic failure instead.
  if (names_quota(json_get(error, "status"))) return false;
  for (const char* list : {"errors", "details"})
    if (const json* l = json_get(error, list); l && l->is_array())
      for (const auto& e : *l)
        if (names_quota(json_get(e, "reason"))) return false;
  return true;
}

class GoogleChannel : public ImageChannel {
 public:
  std::string id() const override { return "gg"; }
  std::string name() const override { return "gg图片"; }
  bool needs_proxy() const override { return true; }

  Result<SearchPage> search(const std::string& keyword, uint32_t page,
                            uint32_t page_size) const override {
    // Read on every search, so a key entered in the settings applies at once.
    const appcfg::AppCfg cfg = appcfg::load_config(appcfg::config_path());
    const std::string key = trim(cfg.google_api_key), cx = trim(cfg.google_cx);
    if (key.empty() || cx.empty()) return Err{"Google 图片需要先在设置里填写接口密钥与项目 id"};
    const GooglePaging p = google_paging(page, page_size);
    // Pages from start 92 on return an empty, ended page without sending a request.
    if (google_past_last(p)) return SearchPage::empty("gg");
    StatusAnswer refusal;
    auto answer = get_json_via_proxy(google_url(key, cx, keyword, p), {}, refusal);
    if (!answer && key_refused(refusal)) return Err{kBadKey};
    // The request address names the key; no error may carry it on.
    if (!answer) return Err{google_scrub(answer.error(), key)};
    auto out = google_read_page(*answer, p);
    if (!out) return Err{google_scrub(out.error(), key)};
    return out;
  }
};

void mask_all(std::string& s, const std::string& what) {
  if (what.empty()) return;
  // Scanning resumes three bytes past each match, the length of the "***" just written.
  for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 3))
    s.replace(at, what.size(), "***");
}

}  // namespace

GooglePaging google_paging(uint32_t page, uint32_t page_size) {
  GooglePaging p;
  p.page = page == 0 ? 1 : page;
  p.num = std::clamp<uint32_t>(page_size, 1, 10);
  // Example: page 10 with size 10 gives start 91, the last one asked for; page 11 gives 101, and
  // google_past_last then holds.
  p.start = static_cast<uint64_t>(p.num) * (p.page - 1) + 1;
  return p;
}

bool google_past_last(const GooglePaging& p) {
  return p.start >= kFirstStartPastEnd;
}

std::string google_url(const std::string& key, const std::string& cx, const std::string& keyword,
                       const GooglePaging& p) {
  return std::string(kHost) + "/customsearch/v1?key=" + url_encode(key) + "&cx=" + url_encode(cx) +
         "&q=" + url_encode(keyword) + "&searchType=image&num=" + std::to_string(p.num) +
         "&start=" + std::to_string(p.start) + "&safe=active";
}

Result<SearchPage> google_read_page(const json& answer, const GooglePaging& p) {
  // An answer carrying an "error" key is reported as a rejected key or engine id.
  if (answer.is_object() && answer.contains("error")) return Err{kBadKey};
  const json* info = json_get(answer, "searchInformation");
  const uint64_t total = info ? json_u64(json_get(*info, "totalResults")) : 0;
  SearchPage out;
  out.source = "gg";
  if (const json* items = json_get(answer, "items"); items && items->is_array()) {
    for (const auto& e : *items) {
      std::string url = json_text(json_get(e, "link"));
      // Results without a link are dropped; width and height are 0 when the image object is
      // absent.
      if (url.empty()) continue;
      const json* image = json_get(e, "image");
      out.items.push_back({url, json_text(json_get(e, "title")), "gg",
                           saturate_u32(image ? json_u64(json_get(*image, "width")) : 0),
                           saturate_u32(image ? json_u64(json_get(*image, "height")) : 0), ""});
    }
  }
  out.total_count = total;
  out.total_page = pages_for(total, p.num);
  // With a reported total, the page is last when the total ends before the next page: total 25,
  // start 21, num 10 gives 25 < 31, so end. Without a total, a short page means the end.
  if (out.items.empty())
    out.end = true;
  else if (total != 0)
    out.end = total < p.start + p.num;
  else
    out.end = out.items.size() < p.num;
  return out;
}

std::string google_scrub(std::string text, const std::string& key) {
  // The encoded form goes first; when encoding leaves the key unchanged, the second pass finds
  // nothing left to mask.
  mask_all(text, url_encode(key));
  mask_all(text, key);
  return text;
}

std::unique_ptr<ImageChannel> make_google_channel() {
  return std::make_unique<GoogleChannel>();
}

}  // namespace tavo::imgdl
