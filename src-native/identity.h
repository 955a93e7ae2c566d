// The application's identity: the built-in settings with the default
// software code and title filled in.
#pragma once

#include <string>

#include "core/api.h"

namespace tavo {

// core_settings() with a blank soft_id set to default_soft_id() and a blank
// soft_name set to the built-in title. Non-blank values stay untouched.
CoreSettings app_identity();
CoreSettings app_identity_of(CoreSettings base);

std::string default_soft_id();

}  // namespace tavo
