// Placeholder until the desktop shortcut lands; replaced by its owner.
#include "src-native/shortcut.h"

namespace tavo::shortcut {
Result<std::string> create_desktop_shortcut(const std::string&) { return Err{"not built"}; }
}  // namespace tavo::shortcut
