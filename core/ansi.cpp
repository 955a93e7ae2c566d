/*
 * Converts text between UTF-8 and an ANSI code page whose name is shared across the process behind
 * cp_mu. Each conversion reads the name afresh, so set_ansi_code_page affects only later calls.
 */
#include "core/ansi.h"

#include <climits>
#include <mutex>

#include "core/text.h"
#include "platform/sys/codepage.h"

namespace tavo {
namespace {

std::mutex cp_mu;
std::string& code_page_ref() {
  static std::string cp = "GB18030";
  return cp;
}

}  // namespace

std::string ansi_code_page() {
  std::lock_guard lock(cp_mu);
  return code_page_ref();
}

void set_ansi_code_page(std::string iconv_name) {
  std::lock_guard lock(cp_mu);
  code_page_ref() = std::move(iconv_name);
}

std::string decode_ansi(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // Only inputs of at most INT_MAX bytes reach the converter; larger ones, and failed or empty
  // conversions, fall back to utf8_lossy.
  if (bytes.size() <= static_cast<std::size_t>(INT_MAX)) {
    auto r = platform::codepage_to_utf8(bytes, ansi_code_page());
    if (r && !r->empty()) return std::move(r.value());
  }
  return utf8_lossy(bytes);
}

std::string encode_ansi(std::string_view text) {
  auto r = platform::utf8_to_codepage(text, ansi_code_page());
  if (r) return std::move(r.value());
  // Without the converter, at least keep ASCII.
  std::string out;
  for (char c : text) out += static_cast<unsigned char>(c) < 0x80 ? c : '?';
  return out;
}

}  // namespace tavo
