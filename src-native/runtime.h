// The shared async runtime: detached tasks, and a pool for blocking work.
// Both grow rather than starve when many calls wait at once.
#pragma once

#include <functional>

namespace tavo::runtime {

// False when no thread could run the work (a thread or memory limit); the
// work was dropped unrun and the caller answers for it.
[[nodiscard]] bool spawn(std::function<void()> task);
[[nodiscard]] bool spawn_blocking(std::function<void()> job);

// The answer to a call whose work could not be started.
inline constexpr const char* kNoThreadText = "系统暂时无法创建线程，请稍后重试";

// Blocks until neither pool has work (tests and the probe).
void wait_idle();

}  // namespace tavo::runtime
