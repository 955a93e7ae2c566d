#include "src-native/runtime.h"

#include "core/pool.h"

namespace tavo::runtime {
namespace {

// Never destroyed: tasks may still run when the process exits.
ElasticPool& tasks() {
  static auto* p = new ElasticPool(64);
  return *p;
}
ElasticPool& blocking() {
  static auto* p = new ElasticPool(512);
  return *p;
}

}  // namespace

bool spawn(std::function<void()> task) {
  return tasks().spawn(std::move(task));
}
bool spawn_blocking(std::function<void()> job) {
  return blocking().spawn(std::move(job));
}

void wait_idle() {
  // A task may hand work to the blocking pool and end; check until both stay idle.
  for (int i = 0; i < 2; ++i) {
    tasks().wait_idle();
    blocking().wait_idle();
  }
}

}  // namespace tavo::runtime
