// The changelog: reading the update service's document, written by hand in
// many shapes, into one record with its entries newest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/jsonx.h"
#include "core/methods.h"
#include "core/result.h"

namespace tavo {

struct ChangelogEntry {
  std::string ver;
  std::vector<std::string> items;
};

struct Changelog {
  std::string source;  // where the document was read; never answered
  std::string latest_version;
  std::string current_version;
  std::string download_url;
  bool has_update = false;
  std::vector<ChangelogEntry> entries;
  std::string error;
};

inline constexpr const char* kMaskedAddress = "地址已隐藏";

// Only over https: the document names the package that the user will run.
Result<Changelog> core_fetch_changelog(const CoreContext& ctx);

Result<Changelog> parse_changelog(std::string_view text, const std::string& current,
                                  const std::string& source);

// Keys in byte order, `source` included.
json changelog_json(const Changelog& log);

std::string value_to_text(const json& value);
std::vector<std::string> split_items(std::string_view text);
std::vector<std::string> mask_item_urls(std::vector<std::string> notes);

}  // namespace tavo
