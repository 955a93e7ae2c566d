// The wm channel: Wikimedia Commons media search through the MediaWiki API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_wikimedia_channel();

std::string wikimedia_url(const std::string& keyword, uint32_t page, uint32_t size);
// The part of an address before its first "?", trimmed.
std::string strip_query(const std::string& url);
// From the address's last path segment: ".jpg", ".png", ".gif", ".webp" or empty.
std::string wikimedia_ext(const std::string& url);
// "File:Red_fox.jpg" → "Red fox.jpg".
std::string wikimedia_title(const std::string& title);
// `size` already normalised.
Result<SearchPage> wikimedia_read_page(const json& answer, uint32_t size);

}  // namespace tavo::imgdl
