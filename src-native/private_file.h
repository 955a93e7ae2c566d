// Per-user files of the program: a folder only its owner can read, and files
// replaced whole through an exclusive temporary file of their own.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavo::private_file {

// Creates `dir` with mode 0700; missing parents get the usual mode. A folder
// that already exists is left as it is.
Status ensure_folder(const std::filesystem::path& dir);

// Writes `bytes` to a new file named `stem` plus a unique suffix, created
// exclusively (never through a link) and readable by its owner alone;
// answers its name. Another writer at the same time gets a file of its own.
// Nothing is left behind on failure.
Result<std::string> write_unique(const std::string& stem, std::string_view bytes);

// Replaces `path` with `bytes` in one rename, through write_unique(stem):
// readers and other writers see the old file or the new one, never a mix.
Status replace(const std::string& path, const std::string& stem, std::string_view bytes);

}  // namespace tavo::private_file
