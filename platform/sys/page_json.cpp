#include "platform/sys/page_json.h"

namespace tavo::platform {
namespace {

// The four hex digits at text[at], if there are four.
bool read_hex4(const std::string& text, std::size_t at, unsigned& out) {
  if (at + 4 > text.size()) return false;
  out = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = text[k];
    unsigned d = c >= '0' && c <= '9'   ? static_cast<unsigned>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                        : 16u;
    if (d > 15) return false;
    out = out * 16 + d;
  }
  return true;
}

bool is_high(unsigned u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool is_low(unsigned u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The escape "\uXXXX" starts at text[i]; answers the index of its last byte.
std::size_t mend_escape(std::string& text, std::size_t i) {
  unsigned u = 0;
  // Fewer than four hex digits: treated as a two-byte escape, and the text is left for the parser
  // to reject.
  if (!read_hex4(text, i + 2, u)) return i + 1;
  if (is_high(u)) {
    unsigned lo = 0;
    if (i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u' &&
        read_hex4(text, i + 8, lo) && is_low(lo))
      return i + 11;  // a whole pair
  }
  if (is_high(u) || is_low(u)) text.replace(i + 2, 4, "fffd");
  return i + 5;
}

}  // namespace

std::size_t mend_page_json(std::string& text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > deepest) deepest = depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      in_string = false;
    } else if (c == '\\' && i + 1 < text.size()) {
      i = text[i + 1] == 'u' ? mend_escape(text, i) : i + 1;
    }
  }
  return deepest;
}

}  // namespace tavo::platform
