#include "core/user_error.h"

#include <array>
#include <vector>

#include "core/api.h"
#include "core/text.h"

namespace tavo {
namespace {

// Any text containing one of these substrings counts as showing internals. The match is a plain
// byte search, so "://" also catches any scheme not listed.
constexpr std::array<std::string_view, 14> kMarkers = {
    "连不上",    "连接失败",   "读取响应失败", "解密",    "密文",     "Base64",   "Hex",
    "合法 JSON", "服务端地址", "timed out",    "http://", "https://", "nslookup", "://"};

// These are compared against lower-cased text, so every entry is lower-case or has no case. "v."
// and "ver" also match inside longer words.
constexpr std::array<std::string_view, 7> kVersionWords = {"版本",   "version", "ver",  "v.",
                                                           "客户端", "主程序",  "build"};

constexpr std::array<std::string_view, 7> kProtocolWords = {
    "解密", "密文", "Base64", "Hex", "合法 JSON", "校验失败", "协议"};

constexpr std::string_view kNoBuiltInServer = "没有内置服务端地址";
constexpr std::string_view kSentenceConfig = "客户端未正确配置服务器地址，请重新下载客户端";
constexpr std::string_view kSentenceProtocol = "与服务器的通信异常，请稍后重试";
constexpr std::string_view kSentenceUnreachable = "服务器连不上，请检查网络后重试";

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Every address and host of the built-in settings, rebuilt on each call so
// the sanitiser always agrees with the settings in force.
std::vector<std::string> service_words() {
  CoreSettings cfg = core_settings();
  std::vector<std::string> words;
  auto add_address = [&words](const std::string& value) {
    std::string v = strip_trailing_slashes(trim(value));
    if (v.empty()) return;
    auto host = host_of(v);
    words.push_back(std::move(v));
    if (host) words.push_back(std::move(*host));
  };
  for (const auto& url : cfg.server_urls) add_address(url);
  for (const auto* field :
       {&cfg.update_base_url, &cfg.help_url_base, &cfg.ip_url, &cfg.visit_url, &cfg.ip_txt_domain})
    add_address(*field);
  std::string dns = trim(cfg.txt_dns_server);
  if (!dns.empty()) words.push_back(std::move(dns));
  return words;
}

// Reads one part of a dotted quad at `i`: one to three digits, at most 255.
bool read_part(std::string_view t, std::size_t& i) {
  std::size_t start = i;
  while (i < t.size() && is_digit(t[i])) ++i;
  std::size_t len = i - start;
  // Zero digits or more than three fail, so "1234" is refused before its value is taken. Three
  // digits above 255 fail on the value check.
  if (len == 0 || len > 3) return false;
  int value = 0;
  for (std::size_t j = start; j < i; ++j) value = value * 10 + (t[j] - '0');
  return value <= 255;
}

// The end of a dotted-quad literal starting at `k`, or npos.
std::size_t literal_end(std::string_view t, std::size_t k) {
  std::size_t i = k;
  for (int part = 0; part < 4; ++part) {
    if (!read_part(t, i)) return std::string_view::npos;
    if (part < 3) {
      if (i >= t.size() || t[i] != '.') return std::string_view::npos;
      ++i;
    }
  }
  if (i < t.size() && (is_digit(t[i]) || t[i] == '.' || is_letter(t[i])))
    return std::string_view::npos;
  return i;
}

bool has_address_literal(std::string_view t) {
  std::size_t k = 0;
  while (k < t.size()) {
    if (!is_digit(t[k])) {
      ++k;
      continue;
    }
    std::size_t end = literal_end(t, k);
    if (end == std::string_view::npos) {
      ++k;
    } else if (ipv4_literal_at(t, k)) {
      k = end;
    } else {
      return true;
    }
  }
  return false;
}

bool has_path(std::string_view t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '/') continue;
    std::size_t run = 0;
    bool letter = false;
    for (std::size_t j = i + 1; j < t.size(); ++j) {
      char c = t[j];
      if (!(is_letter(c) || is_digit(c) || c == '_' || c == '-')) break;
      letter = letter || is_letter(c);
      ++run;
    }
    // A slash followed by at least two word characters, one of them a letter, counts as a path:
    // "/api" does, while "1/2" and "/12" do not.
    if (run >= 2 && letter) return true;
  }
  return false;
}

bool shows_something(std::string_view text) {
  for (auto m : kMarkers)
    if (contains(text, m)) return true;
  for (const auto& w : service_words())
    if (w.size() >= 4 && contains(text, w)) return true;
  return has_address_literal(text) || has_path(text);
}

std::string classify(std::string_view text) {
  // The missing-server text is checked before the protocol words, so it wins when both appear.
  // Text matched by neither becomes the unreachable sentence.
  if (contains(text, kNoBuiltInServer)) return std::string(kSentenceConfig);
  for (auto w : kProtocolWords)
    if (contains(text, w)) return std::string(kSentenceProtocol);
  return std::string(kSentenceUnreachable);
}

}  // namespace

std::string user_error(std::string_view text) {
  // Empty input stays empty rather than becoming a sentence.
  if (text.empty()) return {};
  if (shows_something(text)) return classify(text);
  return std::string(text);
}

std::optional<std::string> host_of(std::string_view address) {
  std::string_view s = address;
  if (auto p = s.find("://"); p != std::string_view::npos) s = s.substr(p + 3);
  if (auto p = s.find_first_of("/?#"); p != std::string_view::npos) s = s.substr(0, p);
  if (auto p = s.rfind('@'); p != std::string_view::npos) s = s.substr(p + 1);
  if (auto p = s.find(':'); p != std::string_view::npos) s = s.substr(0, p);
  std::string host = trim(s);
  if (host.empty()) return std::nullopt;
  host = ascii_lower(host);
  return host;
}

bool ipv4_literal_at(std::string_view text, std::size_t k) {
  // A `k` past the end is clamped, so the window is still taken from the end of the text.
  if (k > text.size()) k = text.size();
  // Step back over at most eight characters (not bytes).
  std::size_t start = k;
  // Each step moves back one byte and then over UTF-8 continuation bytes (10xxxxxx), so a
  // three-byte Chinese character counts as one of the eight.
  for (int n = 0; n < 8 && start > 0; ++n) {
    --start;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  }
  std::string before(text.substr(start, k - start));
  // Lower-casing lets "Version" or "BUILD" match the lower-case words.
  before = ascii_lower(before);
  for (auto w : kVersionWords)
    if (contains(before, w)) return true;
  return false;
}

}  // namespace tavo
