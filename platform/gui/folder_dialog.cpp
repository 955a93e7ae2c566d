// Placeholder until the folder chooser lands; replaced by its owner.
#include "platform/gui/folder_dialog.h"

namespace tavo::gui {
std::optional<std::string> pick_folder_dialog(const std::optional<std::string>&) {
  return std::nullopt;
}
}  // namespace tavo::gui
