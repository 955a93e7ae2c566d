/*
 * Fills a blank or whitespace-only software code and title in the built-in settings with defaults,
 * keeping any other value.
 */
#include "src-native/identity.h"

#include "core/text.h"

namespace tavo {

std::string default_soft_id() {
  return "velmo";
}

CoreSettings app_identity_of(CoreSettings s) {
  if (trim(s.soft_id).empty()) s.soft_id = default_soft_id();
  if (trim(s.soft_name).empty()) s.soft_name = "岚栖馆";
  return s;
}

CoreSettings app_identity() {
  return app_identity_of(core_settings());
}

}  // namespace tavo
