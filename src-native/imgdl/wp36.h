// The 360 wallpaper channel's category list, shared with the download job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"

namespace tavo::imgdl {

struct Wp36Category {
  uint64_t id = 0;
  std::string name;
};

struct Wp36Alias {
  const char* alias;
  uint32_t id;
};
extern const std::vector<Wp36Alias> WP36_CATEGORY_ALIASES;

// Fetched once per process and kept; the lock is held across the request.
Result<std::vector<Wp36Category>> fetch_wp36_categories();

std::unique_ptr<ImageChannel> make_wp36_channel();

// The pure halves of a search, for tests.
std::string wp36_categories_url();
std::string wp36_listing_url(uint64_t cid, uint64_t start, uint32_t size);
// The alias table's category for a lower-cased keyword, 0 when none matches.
uint32_t wp36_alias_category(const std::string& key);
std::vector<Wp36Category> wp36_read_categories(const json& answer);
Result<SearchPage> wp36_read_listing(const json& answer, uint32_t page, uint32_t size);

}  // namespace tavo::imgdl
