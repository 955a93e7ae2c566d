// download_update: fetches a new release of the program into the program
// folder, over https only, held in memory until it is complete and plausible,
// then written to a ".part" file of its own and moved onto its name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavo::update {

inline constexpr std::size_t kPackageCap = 536870912;  // 512 MiB, accepted
inline constexpr std::size_t kPackageFloor = 1048576;  // 1 MiB, accepted

// The package's file name from the address: one plain name that always ends
// in ".exe", so an update can never replace another file of the program.
std::string package_name(std::string_view url, std::string_view version);

struct UpdatePaths {
  std::filesystem::path target;
  std::filesystem::path part;  // template: "XXXXXX" becomes unique per download
};

// Target and part file in `dir`; a target that is the running program's own
// file gets a versioned name instead.
UpdatePaths update_paths(const std::filesystem::path& dir, const std::string& name,
                         std::string_view version,
                         const std::optional<std::filesystem::path>& self_exe);

// Same text ignoring ASCII case, or the same canonical path.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The whole command for a given program folder and program file; the
// failure texts are not yet sanitised.
Result<std::string> download_update_into(const std::string& url, const std::string& version,
                                         const std::filesystem::path& dir,
                                         const std::optional<std::filesystem::path>& self_exe);

// The command: the program's own folder and file; failures sanitised.
Result<std::string> download_update(const std::string& url, const std::string& version);

}  // namespace tavo::update
