/*
 * Runs a search over the registered channels, either one chosen by id or the automatic mode that
 * walks the registry, and turns every channel failure into switch_log lines instead of an error.
 * It also builds the channel list, converts the records to and from JSON, provides the lenient
 * readers that channel parsers apply to service answers, and registers the list_channels and
 * search_images commands.
 */
#include "src-native/imgdl/channel.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>

#include "core/text.h"
#include "src-native/imgdl/http.h"
#include "src-native/router.h"

namespace tavo::imgdl {

namespace {

// Replaces each "{}" with the next argument in order; once the arguments run out, further "{}"
// stay literal, and surplus arguments are dropped. fmt("{} x {}", {"a"}) gives "a x {}".
std::string fmt(std::string pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto it = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && it != args.end()) {
      out += *it++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

Result<std::string> read_text_field(const json& v) {
  return read_string(v);
}

}  // namespace

SearchPage SearchPage::empty(const std::string& source) {
  SearchPage p;
  p.source = source;
  p.end = true;
  return p;
}

SearchPage search_auto(const std::string& keyword, uint32_t page, uint32_t page_size,
                       const std::vector<std::unique_ptr<ImageChannel>>& list) {
  std::vector<std::string> lines;
  for (const auto& ch : list) {
    const std::string name = ch->name();
    // A channel that needs a proxy is skipped with a log line when resolve_proxy finds none, so it
    // costs no request.
    if (ch->needs_proxy() && !resolve_proxy()) {
      lines.push_back(fmt("{} 需要代理，已跳过", {name}));
      continue;
    }
    // A failure is retried once; an answer with no items is not retried and moves straight on to
    // the next channel.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto r = ch->search(keyword, page, page_size);
      if (r.ok()) {
        if (!r->items.empty()) {
          SearchPage p = std::move(r.value());
          // The lines gathered from earlier channels travel with the page that succeeded.
          p.switch_log = std::move(lines);
          return p;
        }
        lines.push_back(
            fmt("{} 渠道没有「{}」的相关图片，切换下一个渠道", {name, clip_text(keyword)}));
        break;
      }
      if (attempt == 1) {
        lines.push_back(fmt("{} 渠道取图失败，重试一次：{}", {name, r.error()}));
      } else {
        lines.push_back(fmt("{} 渠道连续 {} 次失败（{}），切换下一个渠道", {name, "2", r.error()}));
      }
    }
  }
  // Reached when every channel was skipped, came back empty or failed twice: an empty page marked
  // end, with source "auto".
  SearchPage p = SearchPage::empty("auto");
  p.switch_log = std::move(lines);
  return p;
}

SearchPage search(const std::string& keyword, uint32_t page, uint32_t page_size,
                  const std::string& channel) {
  // Ids are matched after trimming and lowercasing, so " BD " picks the bd channel.
  const std::string key = ascii_lower(trim(channel));
  auto list = channels();
  if (key.empty() || key == "auto") return search_auto(keyword, page, page_size, list);
  for (const auto& ch : list) {
    if (ch->id() != key) continue;
    // A named channel gets one attempt and no fallback; its failure yields an empty, ended page
    // under its own id with one log line.
    auto r = ch->search(keyword, page, page_size);
    if (r.ok()) return std::move(r.value());
    SearchPage p = SearchPage::empty(ch->id());
    p.switch_log.push_back(fmt("{} 渠道取图失败：{}", {ch->name(), r.error()}));
    return p;
  }
  // An id that matches no channel falls back to the automatic mode, with a note placed before its
  // other lines.
  SearchPage p = search_auto(keyword, page, page_size, list);
  p.switch_log.insert(p.switch_log.begin(),
                      fmt("未知的渠道「{}」，已改用自动模式", {clip_text(key)}));
  return p;
}

std::vector<ChannelInfo> list_channels() {
  std::vector<ChannelInfo> rows;
  for (const auto& ch : channels()) rows.push_back({ch->id(), ch->name(), true, ch->needs_proxy()});
  // The daily picks take no keyword, so keyword is false here, while every registry channel gets
  // true.
  rows.push_back({"bydaily", "by每日", false, false});
  // The rank is an id's index in CHANNEL_DISPLAY_ORDER, or the array's length for an id not in it,
  // which sorts that id after all listed ones.
  auto rank = [](const std::string& id) {
    auto b = std::begin(CHANNEL_DISPLAY_ORDER), e = std::end(CHANNEL_DISPLAY_ORDER);
    return std::find_if(b, e, [&](const char* s) { return id == s; }) - b;
  };
  // stable_sort keeps ids of equal rank in insertion order, so "bydaily", added last and absent
  // from the display order, stays last.
  std::stable_sort(rows.begin(), rows.end(), [&](const ChannelInfo& a, const ChannelInfo& b) {
    return rank(a.id) < rank(b.id);
  });
  return rows;
}

ordered_json to_json(const ImageItem& item) {
  ordered_json j = ordered_json::object();
  j["url"] = item.url;
  j["title"] = item.title;
  j["source"] = item.source;
  j["width"] = item.width;
  j["height"] = item.height;
  j["ext"] = item.ext;
  return j;
}

ordered_json to_json(const SearchPage& page) {
  ordered_json j = ordered_json::object();
  j["source"] = page.source;
  j["total_count"] = page.total_count;
  j["total_page"] = page.total_page;
  j["end"] = page.end;
  j["items"] = ordered_json::array();
  for (const auto& it : page.items) j["items"].push_back(to_json(it));
  j["switch_log"] = ordered_json::array();
  for (const auto& line : page.switch_log) j["switch_log"].push_back(line);
  return j;
}

ordered_json to_json(const ChannelInfo& info) {
  ordered_json j = ordered_json::object();
  j["id"] = info.id;
  j["name"] = info.name;
  j["keyword"] = info.keyword;
  j["proxy"] = info.proxy;
  return j;
}

Result<ImageItem> image_item_from_json(const json& v) {
  ImageItem item;
  // The array form takes the fields by position: five elements, or six with ext.
  if (v.is_array()) {
    const std::size_t n = v.size();
    if (n < 5)
      return Err{"invalid length " + std::to_string(n) +
                 ", expected struct ImageItem with 6 elements"};
    if (n > 6)
      return Err{"invalid length " + std::to_string(n) + ", expected fewer elements in array"};
    auto url = read_text_field(v[0]);
    if (!url) return Err{url.error()};
    auto title = read_text_field(v[1]);
    if (!title) return Err{title.error()};
    auto source = read_text_field(v[2]);
    if (!source) return Err{source.error()};
    auto w = read_u32(v[3]);
    if (!w) return Err{w.error()};
    auto h = read_u32(v[4]);
    if (!h) return Err{h.error()};
    item = {*url, *title, *source, *w, *h, ""};
    if (n == 6) {
      auto ext = read_text_field(v[5]);
      if (!ext) return Err{ext.error()};
      item.ext = *ext;
    }
    return item;
  }
  // The object form needs the five keys; ext is optional, and keys other than these six are not
  // read.
  if (!v.is_object()) return Err{invalid_type(v, "struct ImageItem")};
  for (const char* key : {"url", "title", "source", "width", "height"})
    if (!v.contains(key)) return Err{std::string("missing field `") + key + "`"};
  auto url = read_text_field(v["url"]);
  if (!url) return Err{url.error()};
  auto title = read_text_field(v["title"]);
  if (!title) return Err{title.error()};
  auto source = read_text_field(v["source"]);
  if (!source) return Err{source.error()};
  auto w = read_u32(v["width"]);
  if (!w) return Err{w.error()};
  auto h = read_u32(v["height"]);
  if (!h) return Err{h.error()};
  item = {*url, *title, *source, *w, *h, ""};
  if (v.contains("ext")) {
    auto ext = read_text_field(v["ext"]);
    if (!ext) return Err{ext.error()};
    item.ext = *ext;
  }
  return item;
}

const json* json_get(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

uint64_t json_u64(const json* v) {
  if (!v) return 0;
  // Negative integers become 0, as do floats, booleans and nulls, which match none of the
  // branches.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    return i < 0 ? 0 : static_cast<uint64_t>(i);
  }
  if (!v->is_string()) return 0;
  // A string counts only if, after trimming, it is all digits with an optional leading "+": " +42
  // " gives 42, while "4.2" or "-1" gives 0.
  std::string t = trim(v->get<std::string>());
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  uint64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // A digit string too large for 64 bits makes from_chars fail, and the result is 0.
  if (ec != std::errc() || p != digits.data() + digits.size()) return 0;
  return out;
}

std::string format_double(double d) {
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back as the same double,
  // plus a separate exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string sci(buf, end);  // "-1.5e-07"
  bool neg = sci.front() == '-';
  if (neg) sci.erase(0, 1);
  auto epos = sci.find('e');
  // stoi accepts the sign, so "e+02" gives 2 and "e-07" gives -7.
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string out = neg ? "-" : "";
  double mag = std::abs(d);
  if (mag == 0.0 || (mag >= 1e-5 && mag < 1e16)) {
    // Example: 1500 is "1.5e+03", digits "15", exp 3; ip is padded to "1500" and fp becomes "0",
    // giving "1500.0".
    if (exp >= 0) {
      std::string ip = digits.substr(0, std::min<std::size_t>(digits.size(), exp + 1));
      ip.append(exp + 1 > static_cast<int>(ip.size()) ? exp + 1 - ip.size() : 0, '0');
      std::string fp = static_cast<int>(digits.size()) > exp + 1 ? digits.substr(exp + 1) : "0";
      out += ip + "." + fp;
    } else {
      // Example: 0.25 is "2.5e-01", exp -1, so no zeros are inserted and the result is "0.25";
      // 0.0025 gets two zeros, giving "0.0025".
      out += "0." + std::string(-exp - 1, '0') + digits;
    }
    return out;
  }
  // Out of range, the digits become d.ddd with a bare decimal exponent: -2.5e20 gives "-2.5e20".
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  out += "e" + std::to_string(exp);
  return out;
}

std::string json_text(const json* v) {
  if (!v) return {};
  // Strings come back trimmed and numbers as text; booleans, null, arrays and objects give an
  // empty string.
  if (v->is_string()) return trim(v->get<std::string>());
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
  if (v->is_number_float()) return format_double(v->get<double>());
  return {};
}

std::string json_first_text(const json* v) {
  if (!v) return {};
  if (v->is_string()) return trim(v->get<std::string>());
  // For an array, the first string element, skipping any non-strings before it; a plain string is
  // taken as is.
  if (v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) return trim(e.get<std::string>());
  return {};
}

namespace {

// "{}" in the failure text of a background search is the failure's description.
CmdResult search_images_body(const Args& a) {
  try {
    std::string keyword = trim(a.text(0));
    // Page 0 is read as the first page, and the count is clamped to 1..100 before any channel
    // clamps it further.
    uint32_t page = a.count(1) == 0 ? 1 : a.count(1);
    uint32_t count = std::clamp<uint32_t>(a.count(2), 1, 100);
    return CmdResult::of(to_json(search(keyword, page, count, a.text(3))));
  } catch (const std::exception& e) {
    return CmdResult::fail(std::string("后台搜索失败：") + e.what());
  }
}

}  // namespace

TAVO_COMMAND({"list_channels", CmdKind::Task, {}, [](const Args&) {
                ordered_json out = ordered_json::array();
                for (const auto& row : list_channels()) out.push_back(to_json(row));
                return CmdResult::of(out);
              }});

TAVO_COMMAND({"search_images",
              CmdKind::PoolTask,
              {{"keyword", ArgType::Text},
               {"page", ArgType::Count},
               {"count", ArgType::Count},
               {"channel", ArgType::Text}},
              search_images_body,
              "后台搜索失败：后台任务异常结束"});

}  // namespace tavo::imgdl
