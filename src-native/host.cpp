/*
 * Keeps the host's folder picker and the list of background waiters in one process-wide state,
 * created on first use, never freed, and guarded by a mutex. Both readers copy what they need
 * under the lock and call it after releasing it, so a slow dialog or waiter does not hold the
 * lock.
 */
#include "src-native/host.h"

#include <mutex>
#include <vector>

namespace tavo::host {
namespace {
struct State {
  std::mutex mu;
  PickFolder pick;
  std::vector<std::function<void()>> waiters;
};
State& state() {
  static auto* s = new State;
  return *s;
}
}  // namespace

void set_pick_folder(PickFolder fn) {
  std::lock_guard lock(state().mu);
  state().pick = std::move(fn);
}

std::optional<std::string> pick_folder(const std::optional<std::string>& title) {
  PickFolder fn;
  {
    std::lock_guard lock(state().mu);
    fn = state().pick;
  }
  if (!fn) return std::nullopt;
  return fn(title);
}

void add_background_waiter(std::function<void()> wait) {
  std::lock_guard lock(state().mu);
  state().waiters.push_back(std::move(wait));
}

void wait_background() {
  std::vector<std::function<void()>> ws;
  {
    std::lock_guard lock(state().mu);
    ws = state().waiters;
  }
  for (auto& w : ws) w();
}

}  // namespace tavo::host
