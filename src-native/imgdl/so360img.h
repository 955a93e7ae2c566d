// The so36img channel: the 360 image search's JSON interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_so360_image_channel();

std::string so360img_url(const std::string& keyword, uint32_t page, uint32_t size);
// `page` and `size` already normalised.
Result<SearchPage> so360img_read_page(const json& answer, uint32_t page, uint32_t size);

}  // namespace tavo::imgdl
