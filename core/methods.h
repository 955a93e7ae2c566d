// The core library's general methods: application and software information.
#pragma once

#include <string>

#include "core/api.h"
#include "core/jsonx.h"

namespace tavo {

// The settings as one call sees them: `soft_id` from the request, and an
// empty `soft_name` (the built-in name never reaches a method).
using CoreContext = CoreSettings;

CoreContext make_core_context(const std::string& soft_id);

// "{help_url_base}/{soft_id}.html" and "{update_base_url}/{soft_id}/index.json",
// the bases trimmed and without trailing slashes.
std::string build_help_url(const CoreContext& ctx);
std::string build_update_log_url(const CoreContext& ctx);

// Also answers `update_log_url` and `server_urls`, which the dispatcher scrubs.
json core_app_info(const CoreContext& ctx);

// Never fails: every outcome of the name lookup is an answer. Also answers
// `server`, which the dispatcher scrubs.
json core_soft_info(const CoreContext& ctx);

// The folder of the module that holds this code (the shared library's own
// folder when running inside it).
std::string module_dir_text();

}  // namespace tavo
