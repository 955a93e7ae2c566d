// The folder chooser. Safe to call from any thread: the dialog is created on
// the main thread (no owner window) and the caller blocks until it closes.
#pragma once

#include <optional>
#include <string>

namespace tavo::gui {

// The chosen folder, or none on cancel or failure.
std::optional<std::string> pick_folder_dialog(const std::optional<std::string>& title);

}  // namespace tavo::gui
