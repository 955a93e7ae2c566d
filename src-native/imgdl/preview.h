// Image preview: one remote picture as a data: URL, within a size limit,
// JPEG and PNG only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavo::imgdl {

// maxKb 0 gives 1,024 bytes; otherwise min(maxKb, 8192) KiB.
std::size_t preview_limit(uint32_t max_kb);
// "image/jpeg" or "image/png" by the first bytes, or nothing.
std::optional<std::string> sniff_image(std::string_view body);
Result<std::string> fetch_image_data_url(const std::string& url, uint32_t max_kb);

}  // namespace tavo::imgdl
