/*
 * Finds the machine's public IP and a visit count for the net-info method. core_net_info first
 * fetches an IP from ip_url. When that is unset or fails, it reads a domain from a DNS TXT record
 * via nslookup and fetches the IP from that domain. A visit count is asked for only once an IP is
 * known. The parsers accept loosely formatted answers: JSON objects under several key names, plain
 * text lines and tokens, or the first digit run. Errors are collected, passed through user_error
 * and joined into one text instead of failing the call.
 */
#include "core/netinfo.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "core/core_client.h"
#include "core/text.h"
#include "core/user_error.h"
#include "platform/sys/process.h"

namespace tavo {
namespace {

// Keys searched in this order in a JSON answer; the first one with a string value that passes
// is_ip_text wins.
constexpr std::array<const char*, 5> kIpKeys = {"ip", "IP", "query", "address", "ipv4"};
// These set the longest text accepted as an IP, and how many characters of a body are quoted in an
// IP error and in text_preview.
constexpr std::size_t kMaxIpText = 45;
constexpr std::size_t kIpQuoteChars = 60;
constexpr std::size_t kPreviewChars = 160;
// Key names tried first, in this order, for a visit count in a JSON answer.
constexpr std::array<const char*, 9> kVisitKeys = {"count",    "次数",  "使用次数", "num",  "n",
                                                   "ip_count", "visit", "cishu",    "total"};
// Lowercase phrases from nslookup's own messages. A TXT candidate containing any of them is not
// taken as a domain.
constexpr std::array<const char*, 9> kNotADomain = {
    "non-existent", "can't find", "timed out",           "server:", "address:", "request to",
    "unknown",      "no answer",  "authoritative answer"};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Trimmed, double quotes off both ends, trimmed again.
std::string unquote(std::string_view s) {
  return trim(strip_quotes(trim(s)));
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR, LF and CRLF each end one line. The last piece is always added, so "a\n" gives "a" and
      // "", and an empty text gives one empty line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(std::move(line));
      line.clear();
    } else {
      line += c;
    }
  }
  lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> split_tokens(std::string_view line) {
  std::vector<std::string> tokens;
  for (const auto& word : split_white_space(line)) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= word.size(); ++i) {
      // The loop runs to i == size so that the final piece is emitted. Empty pieces are kept, so
      // "a,,b" gives "a", "" and "b".
      if (i < word.size() && word[i] != ';' && word[i] != ',') continue;
      tokens.push_back(word.substr(start, i - start));
      start = i + 1;
    }
  }
  return tokens;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated negatively so that the minimum fits.
  int64_t v = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    int d = c - '0';
    // The overflow check comes before the step. The division truncates toward zero, which rounds
    // this negative bound up, so v*10 - d never goes below the minimum. Example:
    // "-9223372036854775808" fits. The same digits without "-" end at the minimum, which has no
    // positive counterpart, and are refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == kMin) return std::nullopt;
    return -v;
  }
  return v;
}

std::optional<int64_t> count_of(const json& v) {
  // Unsigned values above INT64_MAX are refused, and floats never count. A string counts when its
  // trimmed text is an optionally signed decimal, such as " +5 ".
  if (v.is_number_integer()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    return v.get<int64_t>();
  }
  if (v.is_string()) return parse_i64(trim(v.get_ref<const std::string&>()));
  return std::nullopt;
}

std::optional<int64_t> count_in_json(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  for (const char* key : kVisitKeys) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (auto n = count_of(*it)) return n;
  }
  // Without a named key, the first member in key order that holds a count is used; nlohmann::json
  // keeps object members sorted by key.
  for (const auto& [_, v] : doc.items())
    if (auto n = count_of(v)) return n;
  return std::nullopt;
}

// An empty text counts as only space.
bool only_ascii_space(std::string_view s) {
  for (char c : s)
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  return true;
}

std::string strip_leading_bom(std::string_view s) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.substr(0, kBom.size()) == kBom) s.remove_prefix(kBom.size());
  return std::string(s);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Result<int64_t> fetch_visit_count(const std::string& visit_url) {
  std::string url = trim(visit_url);
  if (url.empty()) return Err{"配置里没有 visit_url"};
  http::RequestOptions ro;
  // This one request gets its own time limit.
  ro.overall_timeout = kVisitCountLimit;
  auto body = core_fetch_text(url, "访问次数", ro);
  if (!body) return Err{body.error()};
  auto n = parse_visit_count(*body);
  // The error quotes a whitespace-collapsed preview of the body.
  if (!n) return Err{"访问次数返回内容里没有数字（内容：" + text_preview(*body) + "）"};
  return *n;
}

}  // namespace

NetInfo core_net_info(const CoreContext& ctx) {
  NetInfo info;
  std::vector<std::string> errors;
  std::string ip_url = trim(ctx.ip_url);
  std::optional<std::string> ip_url_error;
  // An unset ip_url goes straight to the TXT fallback without an error of its own.
  if (!ip_url.empty()) {
    auto ip = fetch_ip(ip_url);
    if (ip) {
      info.ip = *ip;
      info.ip_source = "ip_url";
    } else {
      ip_url_error = ip.error();
    }
  }
  if (info.ip.empty()) {
    auto domain = lookup_txt_ip_domain(ctx);
    if (!domain) {
      errors.push_back(domain.error());
    } else if (auto ip = fetch_ip(*domain)) {
      info.ip = *ip;
      info.ip_source = "txt:" + *domain;
    } else if (ip_url_error) {
      errors.push_back("取 IP 失败：" + *ip_url_error + "；TXT 兜底（" + *domain + "）也失败：" +
                       ip.error());
    } else {
      errors.push_back("取 IP 失败：" + ip.error());
    }
  }
  // The visit count is fetched only after an IP was found. If that fetch fails, it adds an error
  // but the IP is kept.
  if (!info.ip.empty()) {
    auto count = fetch_visit_count(ctx.visit_url);
    if (count)
      info.visit_count = *count;
    else
      errors.push_back(count.error());
  }
  for (auto& e : errors) e = user_error(e);
  // Errors are joined in the order they occurred; with no errors the text is empty.
  info.error = join(errors, "；");
  return info;
}

json net_info_json(const NetInfo& info) {
  json out = json::object();
  out["error"] = info.error;
  out["ip"] = info.ip;
  out["ip_source"] = info.ip_source;
  out["visit_count"] = info.visit_count;
  return out;
}

Result<std::string> fetch_ip(const std::string& target) {
  std::string url = normalize_ip_target(target);
  http::Response r = core_http_request(url);
  // Only a failure before any head counts as a request error. Every non-2xx status, whatever
  // failure it carries, is reported with its status text.
  if (r.failure == http::Failure::BeforeHead) return Err{"请求 " + url + " 失败：" + r.error};
  if (r.status < 200 || r.status > 299)
    return Err{url + " 返回 HTTP " + http_status_text(r.status)};
  // The body is read separately, within its cap.
  auto body = read_capped_body(r);
  if (!body) return Err{"读取 " + url + " 响应失败：" + body.error()};
  if (auto ip = pick_ip(*body)) return *ip;
  // The quoted body is trimmed and cut to kIpQuoteChars characters.
  return Err{url + " 没返回可识别的 IP（内容：" + utf8_prefix(trim(*body), kIpQuoteChars) + "）"};
}

std::string normalize_ip_target(std::string_view target) {
  std::string t = unquote(target);
  if (t.starts_with("http://") || t.starts_with("https://")) return t;
  while (!t.empty() && t.back() == '/') t.pop_back();
  return "https://" + t + "/";
}

std::optional<std::string> pick_ip(std::string_view body) {
  std::string text = trim(body);
  if (text.empty()) return std::nullopt;
  // JSON is tried only for text starting with "{". An object without a usable key, or text that
  // does not parse, still goes through the line scan.
  if (text.front() == '{') {
    auto doc = parse_network_json(text);
    if (doc && doc->is_object()) {
      for (const char* key : kIpKeys) {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_string()) continue;
        std::string v = trim(it->get_ref<const std::string&>());
        if (is_ip_text(v)) return v;
      }
    }
  }
  for (const auto& line : split_lines(text)) {
    std::string whole = unquote(line);
    if (is_ip_text(whole)) return whole;
    for (const auto& token : split_tokens(line)) {
      std::string t = unquote(token);
      if (is_ip_text(t)) return t;
    }
  }
  return std::nullopt;
}

bool is_ip_text(std::string_view raw) {
  std::string t = trim(raw);
  if (t.empty() || t.size() > kMaxIpText) return false;
  for (char c : t) {
    // Only hexadecimal digits, dots, colons and "%" may appear, so any other letter refuses at
    // once.
    bool ok = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
              c == ':' || c == '%';
    if (!ok) return false;
  }
  // A dot means the dotted form: exactly four parts, each of one to three decimal digits. Without
  // a dot, at least two colons count as the colon form, e.g. "::1".
  if (t.find('.') != std::string::npos) {
    int parts = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
      if (i < t.size() && t[i] != '.') continue;
      std::string_view part = std::string_view(t).substr(start, i - start);
      if (part.empty() || part.size() > 3) return false;
      for (char c : part)
        if (!is_digit(c)) return false;
      ++parts;
      start = i + 1;
    }
    return parts == 4;
  }
  return std::count(t.begin(), t.end(), ':') >= 2;
}

Result<std::string> lookup_txt_ip_domain(const CoreContext& ctx) {
  std::string domain = trim(ctx.ip_txt_domain);
  if (domain.empty()) return Err{"配置里没有 ip_txt_domain，无法用 TXT 记录兜底"};
  // The DNS server is optional, and an empty one is not passed to nslookup.
  auto output = run_nslookup_txt(domain, trim(ctx.txt_dns_server));
  if (!output) return Err{output.error()};
  if (auto found = parse_txt_output(*output)) return *found;
  return Err{domain + " 的 TXT 记录里没找到取 IP 的域名（nslookup 输出：" + text_preview(*output) +
             "）"};
}

Result<std::string> run_nslookup_txt(const std::string& domain, const std::string& server,
                                     std::chrono::milliseconds deadline) {
  // Debian's nslookup takes the query type as "-type=".
  std::vector<std::string> args = {"-type=TXT", domain};
  // When given, the server is nslookup's second operand.
  if (!server.empty()) args.push_back(server);
  auto run = platform::run_capture("nslookup", args, deadline);
  if (!run) return Err{"执行 nslookup 失败（系统里可能没有这个命令）：" + run.error()};
  if (!run->wait_error.empty()) return Err{"等待 nslookup 失败：" + run->wait_error};
  if (run->timed_out)
    return Err{"nslookup 超时（>" + std::to_string(kNslookupDeadline.count()) + "ms）"};
  // stderr is used when stdout holds nothing but whitespace. Bytes that are not valid UTF-8 are
  // replaced.
  std::string text = utf8_lossy(only_ascii_space(run->out) ? run->err : run->out);
  if (trim(text).empty()) return Err{"nslookup 没有任何输出"};
  return text;
}

std::optional<std::string> parse_txt_output(std::string_view output) {
  auto lines = split_lines(output);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A line mentioning "text" in any case marks the record. The value is what follows the first
    // "=" after that word, e.g. `text = "ip.example.org"`. When that piece is not a domain, the
    // following lines are tried in order.
    std::size_t at = ascii_lower(lines[i]).find("text");
    if (at == std::string::npos) continue;
    std::size_t eq = lines[i].find('=', at + 4);
    std::string after = eq == std::string::npos ? std::string() : lines[i].substr(eq + 1);
    if (auto d = txt_domain_candidate(after)) return d;
    for (std::size_t j = i + 1; j < lines.size(); ++j)
      if (auto d = txt_domain_candidate(lines[j])) return d;
  }
  // As a last resort, the first quoted piece anywhere in the output is taken, trimmed, without the
  // domain checks.
  std::size_t open = output.find('"');
  if (open != std::string_view::npos) {
    std::size_t close = output.find('"', open + 1);
    if (close != std::string_view::npos) {
      std::string inside = trim(output.substr(open + 1, close - open - 1));
      if (!inside.empty()) return inside;
    }
  }
  return std::nullopt;
}

std::optional<std::string> txt_domain_candidate(std::string_view text) {
  std::string t = unquote(text);
  std::string lower = ascii_lower(t);
  // Example: a "Server:" line or a timeout message is rejected. A text without any dot is rejected
  // too.
  for (const char* word : kNotADomain)
    if (lower.find(word) != std::string::npos) return std::nullopt;
  if (t.find('.') == std::string::npos) return std::nullopt;
  return t;
}

std::optional<int64_t> parse_visit_count(std::string_view body) {
  std::string text = trim(strip_leading_bom(trim(body)));
  if (text.empty()) return std::nullopt;
  // JSON is tried only for text starting with "{" or "[". An array never yields a count, because
  // count_in_json takes only objects, so it falls through to the digit scan.
  if (text.front() == '{' || text.front() == '[') {
    auto doc = parse_network_json(text);
    if (doc)
      if (auto n = count_in_json(*doc)) return n;
  }
  // The first run of digits decides: "visits: 42 today" gives 42, and a sign before it is ignored
  // ("-5" gives 5). A run too large for int64 gives none, and later runs are not tried.
  std::size_t start = 0;
  while (start < text.size() && !is_digit(text[start])) ++start;
  if (start == text.size()) return std::nullopt;
  std::size_t end = start;
  while (end < text.size() && is_digit(text[end])) ++end;
  return parse_i64(std::string_view(text).substr(start, end - start));
}

std::string text_preview(std::string_view text) {
  std::string joined = join(split_white_space(text), " ");
  bool cut = false;
  // Whitespace runs become single spaces, and the result is cut to kPreviewChars characters, with
  // "…" added when it was cut.
  std::string head = utf8_prefix(joined, kPreviewChars, &cut);
  return cut ? head + "…" : head;
}

}  // namespace tavo
