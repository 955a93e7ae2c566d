// A worker's helper threads, used where the workers are fewer than the cores:
// one hashes a large body while the worker goes on receiving and writing it,
// one finishes a fetched picture (its checks and its save) while the worker
// fetches the next.
//
// Each side spins a little before it sleeps, because a wake-up costs more
// here than the work of one piece, and wakes the other only when that one
// sleeps.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "src-native/download/download.h"

namespace tavo::download {

namespace {

constexpr std::size_t kRingBytes = 1024 * 1024;
constexpr auto kSpin = std::chrono::microseconds(50);

// Spins for a short while until ready () holds; false when it still does not.
template <class Ready>
bool spin_until(const Ready& ready) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

}  // namespace

std::unique_ptr<BackgroundHash> BackgroundHash::start() {
  auto h = std::unique_ptr<BackgroundHash>(new BackgroundHash());
  try {
    // Not zeroed: pages are only taken when a large body first needs them.
    h->ring_.reset(new char[kRingBytes]);
    h->thread_ = std::thread([p = h.get()] { p->run(); });
  } catch (const std::exception&) {
    return nullptr;  // the worker hashes in line instead
  }
  return h;
}

BackgroundHash::~BackgroundHash() {
  quit_.store(true);
  hand_.wake();
  if (thread_.joinable()) thread_.join();
}

void Handoff::wake() {
  std::lock_guard lock(mu);
  cv.notify_all();
}

// Blocks until ready () holds: spins first, then sleeps, flagged so that the
// other side knows to wake it.
template <class Ready>
void Handoff::wait_for(std::atomic<bool>& sleeping, const Ready& ready) {
  if (spin_until(ready)) return;
  std::unique_lock lock(mu);
  sleeping.store(true);
  cv.wait(lock, ready);
  sleeping.store(false);
}

void BackgroundHash::begin(EVP_MD_CTX* ctx) {
  // The hashing thread is idle: the last body was finished or abandoned.
  ctx_ = ctx;
  failed_.store(false);
  active_.store(true);
}

void BackgroundHash::put(std::string_view bytes) {
  while (!bytes.empty()) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    hand_.wait_for(feeder_sleeping_, [&] { return head - tail_.load() < kRingBytes; });
    std::size_t room = kRingBytes - static_cast<std::size_t>(head - tail_.load());
    std::size_t at = static_cast<std::size_t>(head % kRingBytes);
    std::size_t n = std::min({bytes.size(), room, kRingBytes - at});
    // The free part of the ring is this side's alone until head_ moves.
    std::memcpy(ring_.get() + at, bytes.data(), n);
    bytes.remove_prefix(n);
    head_.store(head + n);
    if (hasher_sleeping_.load()) hand_.wake();
  }
}

bool BackgroundHash::finish() {
  uint64_t head = head_.load();
  hand_.wait_for(feeder_sleeping_, [&] { return tail_.load() == head; });
  active_.store(false);
  return !failed_.load();
}

void BackgroundHash::abandon() {
  // Whatever was put is still hashed (at most a ring's worth), so that the
  // context is free when this returns.
  finish();
}

void BackgroundHash::run() {
  for (;;) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    auto ready = [&] { return quit_.load() || (active_.load() && head_.load() != tail); };
    hand_.wait_for(hasher_sleeping_, ready);
    if (quit_.load()) return;
    uint64_t head = head_.load();
    std::size_t at = static_cast<std::size_t>(tail % kRingBytes);
    std::size_t n = std::min(static_cast<std::size_t>(head - tail), kRingBytes - at);
    if (EVP_DigestUpdate(ctx_, ring_.get() + at, n) != 1) failed_.store(true);
    tail_.store(tail + n);
    if (feeder_sleeping_.load()) hand_.wake();
  }
}

std::unique_ptr<BackgroundSave> BackgroundSave::start() {
  auto h = std::unique_ptr<BackgroundSave>(new BackgroundSave());
  try {
    h->thread_ = std::thread([p = h.get()] { p->run(); });
  } catch (const std::exception&) {
    return nullptr;  // the worker finishes its pictures itself
  }
  return h;
}

BackgroundSave::~BackgroundSave() {
  drain();
  quit_.store(true);
  hand_.wake();
  if (thread_.joinable()) thread_.join();
}

void BackgroundSave::post(std::unique_ptr<Task> task) {
  uint64_t posted = posted_.load(std::memory_order_relaxed);
  if (posted - done_.load() == kQueue)
    hand_.wait_for(poster_sleeping_, [&] { return posted - done_.load() < kQueue; });
  // The helper does not look at this slot before posted_ moves past it.
  queue_[posted % kQueue] = std::move(task);
  posted_.store(posted + 1);
  if (helper_sleeping_.load()) hand_.wake();
}

void BackgroundSave::drain() {
  uint64_t posted = posted_.load();
  if (done_.load() == posted) return;
  hand_.wait_for(poster_sleeping_, [&] { return done_.load() == posted; });
}

void BackgroundSave::run() {
  for (;;) {
    uint64_t done = done_.load();
    hand_.wait_for(helper_sleeping_, [&] { return quit_.load() || posted_.load() != done; });
    if (posted_.load() == done) return;  // quit, with nothing left
    std::unique_ptr<Task> task = std::move(queue_[done % kQueue]);
    task->run();
    task.reset();
    done_.store(done + 1);
    if (poster_sleeping_.load()) hand_.wake();
  }
}

}  // namespace tavo::download
