/*
 * Converts text between a named code page and UTF-8 with iconv, and fails only when the code page
 * cannot be opened. Each direction runs the Iconv wrapper until it stops on bad input, emits one
 * substitute, steps past the input that stopped it, resets the converter's shift state and
 * resumes. Iconv owns the descriptor and closes it only when opening succeeded. Its run method
 * pours output through a fixed buffer and flushes any closing shift sequence once all input is
 * consumed.
 */
#include "platform/sys/codepage.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace tavo::platform {
namespace {

class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much as possible; answers the errno that stopped it (0 at the end).
  int run(const char*& in, std::size_t& in_left, std::string& out) {
    char buf[4096];
    while (in_left > 0) {
      char* o = buf;
      std::size_t o_left = sizeof buf;
      // iconv advances `in` and `in_left` itself, so when it stops, the caller's pointer sits on
      // the first byte it could not convert.
      std::size_t r = iconv(cd_, const_cast<char**>(&in), &in_left, &o, &o_left);
      out.append(buf, static_cast<std::size_t>(o - buf));
      // E2BIG only means the 4096-byte buffer filled; that chunk is already appended, and the loop
      // converts on into a fresh buffer.
      if (r == static_cast<std::size_t>(-1) && errno != E2BIG) return errno;
    }
    flush(out);
    return 0;
  }

  void flush(std::string& out) {
    char buf[64];
    char* o = buf;
    std::size_t o_left = sizeof buf;
    iconv(cd_, nullptr, nullptr, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
  }

  // The all-null call puts the converter back in its initial shift state, so the bytes after a
  // skipped one are read from a known state.
  void reset() { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// Length of the UTF-8 character at the front of `s` (1 for a stray byte).
std::size_t utf8_len(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 1;
  return n;
}

}  // namespace

Result<std::string> codepage_to_utf8(std::string_view bytes, const std::string& code_page) {
  Iconv cv("UTF-8", code_page);
  if (!cv.ok()) return Err{"unknown code page " + code_page};
  std::string out;
  const char* in = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (cv.run(in, left, out) == 0) break;
    // An undecodable or truncated byte: one replacement, then go on after it.
    out += "\xEF\xBF\xBD";
    // Exactly one input byte is skipped per stop, so a bad two-byte sequence yields a replacement
    // for its lead byte, and the second byte is tried again on its own.
    ++in;
    --left;
    cv.reset();
  }
  return out;
}

Result<std::string> utf8_to_codepage(std::string_view text, const std::string& code_page) {
  Iconv cv(code_page, "UTF-8");
  if (!cv.ok()) return Err{"unknown code page " + code_page};
  std::string out;
  const char* in = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    if (cv.run(in, left, out) == 0) break;
    // The whole offending UTF-8 character is skipped, so an unrepresentable "é" (two bytes)
    // becomes one '?' rather than two.
    std::size_t n = utf8_len(std::string_view(in, left));
    out += '?';
    in += n;
    left -= n;
    cv.reset();
  }
  return out;
}

}  // namespace tavo::platform
