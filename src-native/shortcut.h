// The desktop shortcut: a freedesktop launcher in the user's desktop folder.
#pragma once

#include <string>

#include "core/result.h"

namespace tavo::shortcut {

// Creates or replaces the launcher named after `name`; answers its path.
Result<std::string> create_desktop_shortcut(const std::string& name);

}  // namespace tavo::shortcut
