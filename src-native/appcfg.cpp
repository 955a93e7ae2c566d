// Placeholder until the settings store lands; replaced by its owner.
#include "src-native/appcfg.h"

namespace tavo::appcfg {
AppCfg AppCfg::defaults() { return AppCfg{}; }
std::string config_path() { return {}; }
std::string default_save_dir() { return {}; }
void normalize(AppCfg&) {}
AppCfg load_config(const std::string&) { return AppCfg::defaults(); }
}  // namespace tavo::appcfg
