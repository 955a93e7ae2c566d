// The folders that stand in for the Windows environment folders. Every call
// reads the environment afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavo::platform {

// The variable's value when it is set, not empty and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// $HOME, else the password database; none when neither gives a folder.
std::optional<std::filesystem::path> home_dir();

// APPDATA when set; otherwise $XDG_CONFIG_HOME, else ~/.config. None without
// any of them (no home).
std::optional<std::filesystem::path> appdata_dir();

// USERPROFILE when set; otherwise $HOME (then the password database).
std::optional<std::filesystem::path> userprofile_dir();

// TEMP when set; otherwise $XDG_CACHE_HOME, else ~/.cache (per user); /tmp
// only when there is no home.
std::filesystem::path temp_dir();

// The running program's own file, from /proc/self/exe.
std::optional<std::filesystem::path> self_exe(int* err = nullptr);

}  // namespace tavo::platform
