// Placeholder until the 360 wallpaper channel lands; replaced by its owner.
#include "src-native/imgdl/wp36.h"

namespace tavo::imgdl {
Result<std::vector<Wp36Category>> fetch_wp36_categories() { return Err{"not built"}; }
}  // namespace tavo::imgdl
