// Files of the program replaced whole: a folder only its owner can read, and
// files written through an exclusive temporary file of their own, then renamed
// into place.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavo::safe_write {

// Creates `dir` with mode 0700; missing parents get the usual mode. A folder
// that already exists is left as it is.
Status ensure_private_folder(const std::filesystem::path& dir);

// Writes `bytes` to a new file named `stem` + ".XXXXXX" + `suffix`, the X's
// made unique, created exclusively (never through a link) with `mode`;
// answers its name. Another writer at the same time gets a file of its own.
// Nothing is left behind on failure; the error is the system's text.
Result<std::string> write_unique(const std::string& stem, std::string_view bytes,
                                 mode_t mode = 0600, std::string_view suffix = {});

// Replaces `path` with `bytes` in one rename, through write_unique(stem):
// readers and other writers see the old file or the new one, never a mix.
Status replace(const std::string& path, const std::string& stem, std::string_view bytes,
               mode_t mode = 0600);

}  // namespace tavo::safe_write
