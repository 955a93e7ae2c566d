// What the commands need from whoever hosts them (the window, or the headless
// probe): a folder dialog, and a way to wait for background work at the end.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tavo::host {

// Shows a folder chooser and blocks until the user answers; none on cancel,
// on failure, or when there is no window (the default).
using PickFolder =
    std::function<std::optional<std::string>(const std::optional<std::string>& title)>;
void set_pick_folder(PickFolder fn);
std::optional<std::string> pick_folder(const std::optional<std::string>& title);

// Work that outlives a command's answer (a download job) registers a waiter;
// the probe calls wait_background() before it exits.
void add_background_waiter(std::function<void()> wait);
void wait_background();

}  // namespace tavo::host
