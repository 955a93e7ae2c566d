// The 360 wallpaper channel's category list, shared with the download job.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace tavo::imgdl {

struct Wp36Category {
  std::string id;
  std::string name;
};

// Fetched once per process and kept; the lock is held across the request.
Result<std::vector<Wp36Category>> fetch_wp36_categories();

}  // namespace tavo::imgdl
