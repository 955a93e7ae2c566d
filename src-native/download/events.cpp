#include "src-native/download/events.h"

#include <memory>
#include <mutex>

namespace tavo::events {
namespace {
std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<Sink>& sink() {
  static auto* s = new std::shared_ptr<Sink>;
  return *s;
}
}  // namespace

void set_sink(Sink s) {
  std::lock_guard lock(mu());
  sink() = s ? std::make_shared<Sink>(std::move(s)) : nullptr;
}

void emit(const std::string& name, const json& payload) {
  // Held while the sink runs, so events from different threads keep the
  // order in which they were emitted.
  std::lock_guard lock(mu());
  if (sink()) (*sink())(name, payload);
}

}  // namespace tavo::events
