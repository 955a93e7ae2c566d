// load_logo: the start view's logo as a data: URL, from a five-day cache in
// the application folder or from the update service.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/jsonx.h"
#include "core/result.h"

namespace tavo::logo {

inline constexpr std::chrono::seconds kFreshFor{432000};  // five days

// The settings' folder: APPDATA's (else the temporary folder) joined with the
// program's.
std::filesystem::path app_folder();

// Written no later than `now` and at most five days ago in whole seconds.
bool cache_is_fresh(std::filesystem::file_time_type written, std::filesystem::file_time_type now);

// {data_url, from} with the cache in `folder` and the picture at `url`.
Result<ordered_json> load_logo_from(const std::filesystem::path& folder, const std::string& url);

// The command: the application folder and the built-in address.
Result<ordered_json> load_logo();

}  // namespace tavo::logo
