// The settings store: AppCfg in <APPDATA>/TavoImageDownloader/配置.json.
// No cache: every reader reads the file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"

namespace tavo::appcfg {

struct ChannelCfg {
  std::string kw;
  uint32_t max = 0;
  uint32_t conc = 0;
  std::optional<bool> preview;
  std::optional<bool> tweak;
};

struct AppCfg {
  std::string save_dir;
  uint32_t max_per_kw = 20;
  uint32_t concurrency = 3;
  uint64_t interval_ms = 100;
  uint32_t page_size = 20;
  bool preview = true;
  bool tweak = false;
  std::string theme = "light";
  bool sidebar_collapsed = false;
  uint32_t random_kw_count = 300;
  std::string proxy_url;
  std::string google_api_key;
  std::string google_cx;
  std::map<std::string, ChannelCfg> channels;

  static AppCfg defaults();
};

// The folder that holds the settings file and other per-user data.
std::string config_dir();
std::string config_path();
std::string default_save_dir();
void normalize(AppCfg& cfg);
// Never fails: a missing or bad file gives the defaults.
AppCfg load_config(const std::string& path);

// Strict reading of one file: the error tells why its settings were not taken.
Result<AppCfg> read_config(const std::string& path);
// Decodes a record (object or array form) as the page sends it; the error is
// the reader's description ("invalid type: ..., expected struct AppCfg").
Result<AppCfg> decode(const json& v);
// Record as JSON, keys in field order.
ordered_json to_json(const AppCfg& cfg);
// The file's text: two-space indent, no final newline.
std::string to_file_text(const AppCfg& cfg);
// Normalises and writes `cfg` to `path` through a sibling .tmp file; the
// error is one of the user-facing save messages.
Status save_config(const std::string& path, AppCfg cfg);

}  // namespace tavo::appcfg
