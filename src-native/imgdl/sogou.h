// The sg channel: Sogou picture search, read from the result page's text with
// fixed markers (no HTML or JSON parse).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_sogou_channel();

// The text after the first `key` up to the next double quote, trimmed; none
// when the key or the closing quote is missing.
std::optional<std::string> sogou_text_after(const std::string& text, const std::string& key);
// The run of digits after the first `key` (white space and one opening quote
// skipped); 0 when missing or too large.
uint64_t sogou_number_after(const std::string& text, const std::string& key);

// Every "u002F" replaced by "/", and then in that text every backslash-slash
// pair by "/" (so "\u002F" and "\/" become "/"): the result of those two
// replacements in turn, reached in one pass.
std::string sogou_plain_slashes(std::string_view text);

std::string sogou_url(const std::string& keyword, uint32_t page, uint32_t size);
Headers sogou_headers();
// `page` and `size` already normalised.
SearchPage sogou_read_page(const std::string& text, uint32_t page, uint32_t size);

}  // namespace tavo::imgdl
