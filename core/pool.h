// A thread pool that grows instead of queueing: a job never waits behind a
// slow one (a search, an open dialog, a core call). Idle threads linger for a
// while and then end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tavo {

class ElasticPool {
 public:
  explicit ElasticPool(std::size_t max_threads = 256,
                       std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Runs the job on an idle thread, or on a new one while under the cap;
  // beyond the cap it queues. When no thread can be started the job waits
  // for a running one; with none running it is dropped unrun and the answer
  // is false.
  [[nodiscard]] bool spawn(std::function<void()> job);

  // Blocks until no job is queued or running.
  void wait_idle();

  std::size_t threads() const;

 private:
  void worker();

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t max_threads_;
  std::chrono::milliseconds linger_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  bool stopping_ = false;
};

}  // namespace tavo
