// The shanhu channel: a wallpaper search service's JSON interface, asked as
// its own web front-end asks it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_shanhu_channel();

std::string shanhu_url(const std::string& keyword, uint32_t page, uint32_t size);
Headers shanhu_headers();
// `page` and `size` already normalised.
Result<SearchPage> shanhu_read_page(const json& answer, uint32_t page, uint32_t size);

}  // namespace tavo::imgdl
