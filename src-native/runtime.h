// The shared async runtime: detached tasks, and a pool for blocking work.
// Both grow rather than starve when many calls wait at once.
#pragma once

#include <functional>

namespace tavo::runtime {

void spawn(std::function<void()> task);
void spawn_blocking(std::function<void()> job);

// Blocks until neither pool has work (tests and the probe).
void wait_idle();

}  // namespace tavo::runtime
