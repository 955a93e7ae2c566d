// The application context: identity, the one window, the embedded pages and
// the default icon, all fixed at build time.
#pragma once

#include "platform/gui/app_config.h"

namespace tavo {

// Pure data: two calls give equal records.
gui::AppConfig app_context();

}  // namespace tavo
