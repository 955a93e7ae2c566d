// The by channel: Bing image search, read from the result page's metadata
// attributes with fixed markers (no HTML or JSON parse).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_bing_image_channel();

// The text after the first `key` up to the next "&quot;", trimmed, with the
// HTML entities replaced; none when the key or the closing entity is missing.
std::optional<std::string> html_unescape(const std::string& text, const std::string& key);

// "&quot;", "&lt;", "&gt;", "&apos;", "&#39;" and then "&amp;" replaced by
// the characters they stand for, with the result of those replacements in
// turn ("&amp;lt;" gives "&lt;"), in one pass.
std::string bing_decode_entities(std::string_view text);

std::string bing_search_page_url(const std::string& keyword);
std::string bing_request_url(const std::string& keyword, uint32_t page, uint32_t size);
Headers bing_headers(const std::string& keyword);
// `size` already normalised.
SearchPage bing_read_page(const std::string& text, uint32_t size);

}  // namespace tavo::imgdl
