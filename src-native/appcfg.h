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

std::string config_path();
std::string default_save_dir();
void normalize(AppCfg& cfg);
// Never fails: a missing or bad file gives the defaults.
AppCfg load_config(const std::string& path);

}  // namespace tavo::appcfg
