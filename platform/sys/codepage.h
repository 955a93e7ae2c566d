// Code-page conversion through iconv.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tavo::platform {

// Bytes in `code_page` to UTF-8; each byte that cannot be decoded becomes
// U+FFFD on its own. Fails only when the code page is unknown.
Result<std::string> codepage_to_utf8(std::string_view bytes, const std::string& code_page);

// UTF-8 to `code_page`; a character the code page cannot hold (or a byte that
// is not UTF-8) becomes "?". Fails only when the code page is unknown.
Result<std::string> utf8_to_codepage(std::string_view text, const std::string& code_page);

}  // namespace tavo::platform
