/*
 * Implements the growing pool with one mutex over one job queue. spawn either wakes an idle
 * worker, starts a detached worker thread, or leaves the job to a running worker. Workers run jobs
 * outside the lock and exit after lingering idle or once stopping and drained. The destructor and
 * wait_idle sleep on idle_cv_, which workers signal.
 */
#include "core/pool.h"

#include <thread>

namespace tavo {

ElasticPool::ElasticPool(std::size_t max_threads, std::chrono::milliseconds linger)
    : max_threads_(max_threads < 1 ? 1 : max_threads), linger_(linger) {}

ElasticPool::~ElasticPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  idle_cv_.wait(lock, [&] { return threads_ == 0; });
}

bool ElasticPool::spawn(std::function<void()> job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  // Idle workers are enough only when they cover every queued job: with 2 idle and 3 queued, a new
  // thread is started.
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return true;
  }
  if (threads_ >= max_threads_) return true;
  ++threads_;
  try {
    // Detached, so the destructor's wait for threads_ to reach 0 is the only join.
    std::thread([this] { worker(); }).detach();
    return true;
  } catch (const std::exception&) {
    --threads_;  // a thread or memory limit: keep what the pool has
  }
  if (threads_ > 0) {
    work_cv_.notify_one();
    return true;
  }
  // No thread exists to run it, so the job just pushed is taken back off the queue.
  auto unrun = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  unrun = nullptr;  // destroy captures outside the lock
  return false;
}

void ElasticPool::worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      bool woke = work_cv_.wait_for(lock, linger_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      // A timeout ends a lingering worker; when stopping, it first drains what is queued.
      if (!woke || (stopping_ && queue_.empty())) break;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // destroy captures outside the lock
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --threads_;
  idle_cv_.notify_all();
}

void ElasticPool::wait_idle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return busy_ == 0 && queue_.empty(); });
}

std::size_t ElasticPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace tavo
