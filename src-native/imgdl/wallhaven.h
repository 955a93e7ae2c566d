// The wh channel: the Wallhaven wallpaper search API, through the configured
// proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_wallhaven_channel();

std::string wallhaven_url(const std::string& keyword, uint32_t page);
Headers wallhaven_headers();
// ".png", ".jpg" or empty, from a MIME type or a bare extension.
std::string wallhaven_ext(const std::string& file_type);
Result<SearchPage> wallhaven_read_page(const json& answer, uint32_t page);

}  // namespace tavo::imgdl
