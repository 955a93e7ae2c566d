// Placeholder until the settings module lands; replaced by its owner.
#include "core/text.h"

namespace tavo {
std::string trim(std::string_view s) { return std::string(s); }
bool is_valid_utf8(std::string_view) { return true; }
std::string utf8_lossy(std::string_view s) { return std::string(s); }
}  // namespace tavo
