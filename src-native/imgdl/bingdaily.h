// Daily picks: the picture of the day and the days before it, from the
// daily picture archive, as picture items of the source "bydaily".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"

namespace tavo::imgdl {

// Scheme and host of the archive and of its pictures, no trailing slash.
inline constexpr const char* BING_ROOT = "https://cn.bing.com";

// The archive address; idx is clamped to 0..7 and n to 1..8.
std::string bing_daily_url(uint32_t idx, uint32_t n);
// The items of an archive answer, in archive order: the first n (clamped to
// 1..8) that make a picture, however many the answer holds.
Result<std::vector<ImageItem>> bing_daily_items(const json& answer, bool uhd, uint32_t n);
Result<std::vector<ImageItem>> bing_daily(bool uhd, uint32_t idx, uint32_t n);

}  // namespace tavo::imgdl
