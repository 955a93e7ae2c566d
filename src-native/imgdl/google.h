// The gg channel: Google Custom Search (image search) with the user's own key
// and engine id, through the configured proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_google_channel();

struct GooglePaging {
  uint32_t page = 1;
  uint32_t num = 1;    // 1..10
  uint64_t start = 1;  // 64 bits: a huge page number must not wrap to an early page
};
GooglePaging google_paging(uint32_t page, uint32_t page_size);
// The service serves results up to start 91; from 92 on the channel asks nothing.
bool google_past_last(const GooglePaging& p);
std::string google_url(const std::string& key, const std::string& cx, const std::string& keyword,
                       const GooglePaging& p);
Result<SearchPage> google_read_page(const json& answer, const GooglePaging& p);
// `text` with the key masked in every form the request carried it.
std::string google_scrub(std::string text, const std::string& key);

}  // namespace tavo::imgdl
