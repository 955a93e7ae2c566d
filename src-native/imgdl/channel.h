// The channel framework: records, the channel interface, the registry and
// the search entry with its automatic mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/jsonx.h"
#include "core/result.h"

namespace tavo::imgdl {

struct ImageItem {
  std::string url;
  std::string title;
  std::string source;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string ext;
};

struct SearchPage {
  std::string source;
  uint64_t total_count = 0;
  uint64_t total_page = 0;
  bool end = false;
  std::vector<ImageItem> items;
  std::vector<std::string> switch_log;

  static SearchPage empty(const std::string& source);
};

struct ChannelInfo {
  std::string id;
  std::string name;
  bool keyword = true;
  bool proxy = false;
};

class ImageChannel {
 public:
  virtual ~ImageChannel() = default;
  virtual std::string id() const = 0;
  virtual std::string name() const = 0;
  virtual Result<SearchPage> search(const std::string& keyword, uint32_t page,
                                    uint32_t page_size) const = 0;
  virtual bool needs_proxy() const = 0;
};

// The nine channels in registry order, a new list on each call.
std::vector<std::unique_ptr<ImageChannel>> channels();

// The order of list_channels; the registry order governs the automatic mode.
inline constexpr const char* CHANNEL_DISPLAY_ORDER[] = {"shanhu", "bd", "by", "sg", "so36img",
                                                        "wp36",   "wh", "wm", "gg"};

// Never fails; channel errors become switch_log lines.
SearchPage search(const std::string& keyword, uint32_t page, uint32_t page_size,
                  const std::string& channel);
// Tries the channels in order until one brings pictures.
SearchPage search_auto(const std::string& keyword, uint32_t page, uint32_t page_size,
                       const std::vector<std::unique_ptr<ImageChannel>>& channels);

// The list_channels rows, in display order, the daily picks last.
std::vector<ChannelInfo> list_channels();

// Readers of a service's JSON values; nullptr stands for an absent key.
const json* json_get(const json& object, const char* key);
uint64_t json_u64(const json* v);
std::string json_text(const json* v);
std::string json_first_text(const json* v);
// Shortest text that reads back as the same double: positional from 1e-5 up
// to below 1e16 ("1.0", "0.25"), exponent form outside ("1e16", "1.5e-7").
std::string format_double(double d);

// Records as JSON, keys in field order.
ordered_json to_json(const ImageItem& item);
ordered_json to_json(const SearchPage& page);
ordered_json to_json(const ChannelInfo& info);
// Strict reading; the error is the reader's description ("... struct ImageItem").
Result<ImageItem> image_item_from_json(const json& v);

}  // namespace tavo::imgdl
