// The desktop shortcut: a freedesktop launcher in the user's desktop folder.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tavo::shortcut {

// Creates or replaces the launcher named after `name`; answers its path.
Result<std::string> create_desktop_shortcut(const std::string& name);

// The name as it may stand in a file name: trimmed, without control and
// reserved characters, without trailing full stops and spaces.
std::string clean_name(std::string_view name);

// One Exec argument, quoted and escaped as a launcher file needs it.
std::string exec_arg(std::string_view arg);

// The launcher's text for the program `exe` in folder `dir`.
std::string launcher_text(const std::string& name, const std::string& exe, const std::string& dir,
                          const std::string& icon);

}  // namespace tavo::shortcut
