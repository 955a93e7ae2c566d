/*
 * Turns update-log JSON of loose shape into a Changelog. parse_changelog takes a top-level array
 * of entries, or an object that may hold them in a list under one of kListKeys. entry_from_object
 * picks version, notes and download address through the alias tables, by exact name first and then
 * ignoring ASCII case. Notes are split into items at line breaks and at "|", ";" or "；", stripped
 * of bullets, and their http(s) addresses are replaced by kMaskedAddress. Entries are sorted by
 * version_cmp and the latest version compared with the current one; core_fetch_changelog fetches
 * the text over HTTPS and passes it here.
 */
#include "core/update.h"

#include <algorithm>
#include <array>

#include "core/api.h"
#include "core/core_client.h"
#include "core/text.h"

namespace tavo {
namespace {

using Aliases = std::vector<const char*>;

// Tables are tried in order, so an earlier name wins when an object has several. "items" is in
// both kListKeys and kTextKeys: on the top object an array under it is a list of entries, in an
// entry it holds the notes.
const Aliases kListKeys = {"更新日志",  "日志", "历史",     "历史版本", "版本列表",
                           "列表",      "记录", "list",     "items",    "data",
                           "changelog", "logs", "versions", "records",  "history"};
const Aliases kVersionKeys = {"版本",    "版本号", "最新版本", "最新版", "版本信息",
                              "version", "ver",    "v",        "tag"};
const Aliases kUrlKeys = {"下载地址", "下载链接",    "下载",         "地址",    "链接", "url",
                          "download", "downloadurl", "download_url", "downurl", "link", "src"};
const Aliases kTextKeys = {"更新说明",  "更新内容", "更新描述",    "说明",    "内容",
                           "更新",      "描述",     "详情",        "items",   "log",
                           "changelog", "desc",     "description", "content", "notes"};

// Characters of the text quoted when it is not valid JSON.
constexpr std::size_t kQuoteChars = 120;

// The member of exactly that name, else the first (in byte order) whose name
// equals it ignoring ASCII case.
const json* member(const json& obj, const char* key) {
  // An exact name is preferred, so with both "Version" and "version" present, "version" is used.
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (const auto& [name, v] : obj.items())
    if (ascii_iequals(name, key)) return &v;
  return nullptr;
}

std::string first_alias_text(const json& obj, const Aliases& table) {
  for (const char* key : table) {
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    // value_to_text yields empty text for null, objects and blank strings, so such a member is
    // passed over for the next alias.
    std::string t = value_to_text(*it);
    if (!t.empty()) return t;
  }
  // Case is ignored only after every exact name fails, so {"VERSION":"1","ver":"2"} gives "2".
  for (const char* key : table)
    for (const auto& [name, v] : obj.items()) {
      if (!ascii_iequals(name, key)) continue;
      std::string t = value_to_text(v);
      if (!t.empty()) return t;
    }
  return {};
}

std::vector<std::string> notes_of(const json& v) {
  std::vector<std::string> out;
  // Each array element becomes one item without splitting; a nested array becomes one item whose
  // texts are joined by newlines.
  if (v.is_array()) {
    for (const auto& e : v) {
      std::string t = value_to_text(e);
      if (!t.empty()) out.push_back(std::move(t));
    }
  } else if (v.is_string()) {
    out = split_items(v.get_ref<const std::string&>());
  } else {
    std::string t = value_to_text(v);
    // Numbers and booleans take their text form and are then split like a string.
    if (!t.empty()) out = split_items(t);
  }
  return out;
}

void entry_from_object(std::vector<ChangelogEntry>& entries, std::string& download_url,
                       const json& obj) {
  ChangelogEntry e;
  e.ver = first_alias_text(obj, kVersionKeys);
  // The first alias whose value yields at least one note supplies the items.
  for (const char* key : kTextKeys) {
    const json* v = member(obj, key);
    if (!v) continue;
    auto notes = notes_of(*v);
    if (notes.empty()) continue;
    e.items = mask_item_urls(std::move(notes));
    break;
  }
  std::string url = first_alias_text(obj, kUrlKeys);
  // An object with neither version nor notes is no entry, and its address is ignored.
  if (e.ver.empty() && e.items.empty()) return;
  // Only the first address found is kept, so one read from the top object comes before any
  // entry's.
  if (download_url.empty() && !url.empty()) download_url = url;
  entries.push_back(std::move(e));
}

// Byte length of the character at s[i] (1 for a stray byte).
std::size_t char_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The lead byte alone sets the length, clamped to the bytes left so a cut sequence at the end
  // cannot overrun.
  std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  return std::min(n, s.size() - i);
}

// Where a masked address ends.
bool ends_address(std::string_view ch) {
  for (std::string_view stop : {"\"", "'", "、", "。", "）", "，", "；"})
    if (ch == stop) return true;
  // An empty trim means the character is Unicode white space; an ill-formed byte is not trimmed,
  // so it stays in the address.
  return trim(ch).empty();
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-';
}

std::string mask_note(std::string note) {
  std::size_t from = 0;
  for (;;) {
    std::size_t sep = note.find("://", from);
    if (sep == std::string::npos) return note;
    std::size_t start = sep;
    while (start > 0 && scheme_char(note[start - 1])) --start;
    std::string_view scheme = std::string_view(note).substr(start, sep - start);
    // Other schemes such as ftp are left, and the search resumes after their "://".
    if (!ascii_iequals(scheme, "http") && !ascii_iequals(scheme, "https")) {
      from = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < note.size()) {
      std::size_t n = char_len(note, end);
      if (ends_address(std::string_view(note).substr(end, n))) break;
      end += n;
    }
    note.replace(start, end - start, kMaskedAddress);
    // The search resumes after the inserted text.
    from = start + std::string_view(kMaskedAddress).size();
  }
}

std::string strip_bullets(std::string_view line) {
  for (;;) {
    // Any mix of '-', '*', blanks, '·' and '•' is removed, so "- * • x" gives "x".
    if (!line.empty() && (line.front() == '-' || line.front() == '*' || line.front() == ' '))
      line.remove_prefix(1);
    else if (line.starts_with("\u00B7"))
      line.remove_prefix(std::string_view("\u00B7").size());
    else if (line.starts_with("\u2022"))
      line.remove_prefix(std::string_view("\u2022").size());
    else
      return std::string(line);
  }
}

std::vector<std::string> split_at_separators(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  auto take = [&](std::size_t end) {
    std::string piece = trim(std::string_view(line).substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  for (std::size_t i = 0; i < line.size();) {
    // All bytes of "；" are 0x80 or above, so '|' and ';' cannot match inside a multi-byte
    // character; a non-separator byte advances one.
    std::size_t width = line[i] == '|' || line[i] == ';' ? 1
                        : line.compare(i, 3, "；") == 0  ? 3
                                                         : 0;
    if (width == 0) {
      ++i;
      continue;
    }
    take(i);
    i += width;
    start = i;
  }
  // Text after the last separator is taken too; empty pieces are dropped, so "a||b" gives two
  // items.
  take(line.size());
  return out;
}

bool has_separator(const std::string& line) {
  return line.find('|') != std::string::npos || line.find(';') != std::string::npos ||
         line.find("；") != std::string::npos;
}

json entry_json(const ChangelogEntry& e) {
  json out = json::object();
  out["items"] = e.items;
  out["ver"] = e.ver;
  return out;
}

}  // namespace

std::string value_to_text(const json& v) {
  // Null and objects give empty text so callers treat them as absent.
  if (v.is_null() || v.is_object()) return {};
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  if (v.is_string()) return trim(v.get_ref<const std::string&>());
  // What remains is an array: its non-empty element texts joined by newlines.
  std::string out;
  for (const auto& e : v) {
    std::string t = value_to_text(e);
    if (t.empty()) continue;
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::vector<std::string> split_items(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  auto finish = [&out](const std::string& raw) {
    // Trimmed before strip_bullets so indented bullets are seen, and after so non-ASCII white
    // space behind a bullet goes too.
    std::string l = trim(strip_bullets(trim(raw)));
    if (l.empty()) return;
    if (!has_separator(l)) {
      out.push_back(std::move(l));
      return;
    }
    for (auto& piece : split_at_separators(l)) out.push_back(std::move(piece));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\r' && c != '\n') {
      line += c;
      continue;
    }
    // CR LF, a lone CR and a lone LF each end one line; empty lines are dropped by finish.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    finish(line);
    line.clear();
  }
  finish(line);
  return out;
}

std::vector<std::string> mask_item_urls(std::vector<std::string> notes) {
  for (auto& n : notes) n = mask_note(std::move(n));
  return notes;
}

Result<Changelog> parse_changelog(std::string_view raw, const std::string& current,
                                  const std::string& source) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (raw.starts_with(kBom)) raw.remove_prefix(kBom.size());
  std::string text = trim(raw);
  if (text.empty()) return Err{"更新日志内容为空"};
  auto doc = parse_network_json(text);
  if (!doc)
    return Err{"更新日志不是合法 JSON：" + doc.error() + "（开头：" +
               utf8_prefix(text, kQuoteChars) + "）"};

  Changelog log;
  std::string version;
  if (doc->is_array()) {
    for (const auto& e : *doc) {
      if (e.is_object()) {
        entry_from_object(log.entries, log.download_url, e);
        continue;
      }
      std::string t = value_to_text(e);
      // Strings, numbers and arrays become entries without a version.
      if (!t.empty()) log.entries.push_back({"", split_items(t)});
    }
  } else if (doc->is_object()) {
    // The top object's version and address come first; download_url set here is not replaced by
    // entries.
    version = first_alias_text(*doc, kVersionKeys);
    log.download_url = first_alias_text(*doc, kUrlKeys);
    for (const char* key : kListKeys) {
      const json* list = member(*doc, key);
      // The first alias naming a non-empty array is used even if none of its elements make
      // entries, because the loop breaks after it.
      if (!list || !list->is_array() || list->empty()) continue;
      for (const auto& e : *list)
        if (e.is_object()) entry_from_object(log.entries, log.download_url, e);
      break;
    }
    // With no entries from a list, the top object itself is read as one entry:
    // {"version":"1.2","notes":"a|b"} gives one entry with items "a" and "b".
    if (log.entries.empty()) entry_from_object(log.entries, log.download_url, *doc);
  } else {
    return Err{"更新日志格式不认识（顶层既不是数组也不是对象）"};
  }

  // Without a top-level version, the first entry in document order that has one supplies it,
  // before sorting.
  if (version.empty()) {
    for (const auto& e : log.entries)
      if (!e.ver.empty()) {
        version = e.ver;
        break;
      }
  }
  // Falling back to current makes has_update false.
  log.latest_version = version.empty() ? current : version;
  // An entry goes first when version_cmp(a, b) answers 1; the sort is stable, so ties and
  // unversioned entries keep document order.
  std::stable_sort(log.entries.begin(), log.entries.end(),
                   [](const ChangelogEntry& a, const ChangelogEntry& b) {
                     return version_cmp(a.ver, b.ver) == 1;
                   });
  log.has_update = version_cmp(log.latest_version, current) == 1;
  log.current_version = current;
  log.source = source;
  return log;
}

json changelog_json(const Changelog& log) {
  json out = json::object();
  out["current_version"] = log.current_version;
  out["download_url"] = log.download_url;
  json entries = json::array();
  for (const auto& e : log.entries) entries.push_back(entry_json(e));
  out["entries"] = std::move(entries);
  out["error"] = log.error;
  out["has_update"] = log.has_update;
  out["latest_version"] = log.latest_version;
  out["source"] = log.source;
  return out;
}

Result<Changelog> core_fetch_changelog(const CoreContext& ctx) {
  std::string url = build_update_log_url(ctx);
  http::RequestOptions ro;
  ro.https_only = true;
  auto body = core_fetch_text(url, "更新日志", ro);
  // The fetch error text is passed on unchanged.
  if (!body) return Err{body.error()};
  return parse_changelog(*body, ctx.version, url);
}

}  // namespace tavo
