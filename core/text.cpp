/*
 * UTF-8 and ASCII text helpers built around one decoder, utf8_seq, which checks a sequence against
 * the well-formed byte ranges and reports its code point. trim and split_white_space pair it with
 * a fixed White_Space list. utf8_lossy, utf8_prefix and split_white_space step over ill-formed
 * bytes by the maximal-subpart length. base64 wraps OpenSSL's EVP_EncodeBlock, and check_path_text
 * tests against PATH_MAX and NAME_MAX from <climits>.
 */
#include "core/text.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tavo {
namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1..4), or 0 when the
// bytes there do not start one; `maximal` gets the length of the maximal
// subpart of an ill-formed sequence, which is replaced as one unit.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t* cp, std::size_t* maximal) {
  // b reads s[k] unchecked; callers keep i below s.size(), and the loop checks i + k.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t n;
  // lo and hi bound only the first continuation byte; narrowing them for E0, ED, F0 and F4 refuses
  // overlong forms, surrogates and code points above U+10FFFF. ED A0 80 fails because A0 > 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t v;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the else branch, as do F5
  // to FF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Each accepted continuation byte lengthens the maximal subpart: E2 82 followed by 'A' returns 0
  // with maximal 2.
  for (std::size_t k = 1; k < n; ++k) {
    // A sequence cut short by the end of the text is ill-formed.
    if (i + k >= s.size()) return 0;
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    v = (v << 6) | (t & 0x3F);
    *maximal = k + 1;
  }
  *cp = v;
  return n;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A; U+200B lies outside the range.
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  // Forward: skip leading white space.
  while (begin < end) {
    char32_t cp;
    std::size_t m;
    std::size_t n = utf8_seq(s, begin, &cp, &m);
    // An ill-formed byte stops trimming, so it is kept.
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  // Backward: find the last character and test it.
  while (end > begin) {
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes to find the lead byte of the last
    // character.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    std::size_t m;
    std::size_t n = utf8_seq(s, start, &cp, &m);
    // The decoded sequence must end exactly at end; a stray continuation byte after a complete
    // character fails this and is kept.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t m;
    std::size_t n = utf8_seq(s, i, &cp, &m);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t m;
    std::size_t n = utf8_seq(s, i, &cp, &m);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // One U+FFFD per maximal subpart: E2 82 41 becomes U+FFFD then "A".
      i += m;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view also_plain) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' ||
                 (c != 0 && also_plain.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t m;
    std::size_t n = utf8_seq(s, i, &cp, &m);
    if (n == 0) {
      // Ill-formed bytes stay inside the current word instead of splitting it.
      word.append(s.substr(i, m));
      i += m;
      continue;
    }
    if (is_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(s.substr(i, n));
    }
    i += n;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::string utf8_prefix(std::string_view s, std::size_t chars, bool* cut) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < chars && i < s.size(); ++k) {
    char32_t cp;
    std::size_t m;
    std::size_t n = utf8_seq(s, i, &cp, &m);
    i += n == 0 ? m : n;
  }
  // True only when bytes remain after the first chars characters.
  if (cut) *cut = i < s.size();
  return std::string(s.substr(0, i));
}

// Four characters per three-byte group, rounded up: 5 bytes give 8 characters plus the NUL, 9 in
// all.
std::string base64(std::string_view bytes) {
  // Room for the text and the NUL that EVP_EncodeBlock writes after it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // Its length is an int: whole groups of three go in pieces, so that only
  // the last piece is padded.
  constexpr std::size_t kPiece = 3 << 20;
  std::size_t at = 0;
  // kPiece is a multiple of 3 and fits in an int, so only the final piece can be short and carry
  // "=" padding.
  for (std::size_t in = 0; in < bytes.size(); in += kPiece) {
    const std::size_t n = std::min(kPiece, bytes.size() - in);
    // The count returned excludes the NUL, so the next piece writes over the previous NUL.
    at += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + at),
        reinterpret_cast<const unsigned char*>(bytes.data() + in), static_cast<int>(n)));
  }
  // Drops the final NUL.
  out.resize(at);
  return out;
}

std::string_view utf8_head_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Back up over continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string clip_text(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  // The ellipsis goes beyond max_bytes, so the result can be three bytes longer.
  return std::string(utf8_head_bytes(s, max_bytes)) + "…";
}

Status check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return Err{"路径里有空字符，无法使用"};
  // A path of exactly PATH_MAX bytes is refused too.
  if (path.size() >= PATH_MAX) return Err{"路径太长，无法使用"};
  std::size_t start = 0;
  // The <= makes the part after the last slash get checked: "a/" checks "a" and then the empty
  // name.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash - start > NAME_MAX) return Err{"路径里的名称太长，无法使用"};
    start = slash + 1;
  }
  return {};
}

namespace {
char lower_char(char c) {
  // Only A to Z change, so bytes of multi-byte UTF-8 characters are never altered.
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

}  // namespace tavo
