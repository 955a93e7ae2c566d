// A worker's helper threads, used where the workers are fewer than the cores:
// two hash and write a large body while the worker goes on receiving it, one
// finishes a fetched picture (its checks and its save) while the worker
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

std::unique_ptr<BackgroundBody> BackgroundBody::start() {
  auto h = std::unique_ptr<BackgroundBody>(new BackgroundBody());
  try {
    // Not zeroed: pages are only taken when a large body first needs them.
    h->ring_.reset(new char[kRingBytes]);
    for (int lane = 0; lane < kLanes; ++lane)
      h->threads_[lane] = std::thread([p = h.get(), lane] { p->run(static_cast<Lane>(lane)); });
  } catch (const std::exception&) {
    return nullptr;  // the worker does it all instead; a lane that started ends
  }
  return h;
}

BackgroundBody::~BackgroundBody() {
  quit_.store(true);
  hand_.wake();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Handoff::wake() {
  std::lock_guard lock(mu);
  cv.notify_all();
}

// Blocks until ready () holds: spins first, then sleeps, counted so that the
// other side knows to wake it.
template <class Ready>
void Handoff::wait_for(std::atomic<int>& sleepers, const Ready& ready) {
  if (spin_until(ready)) return;
  std::unique_lock lock(mu);
  sleepers.fetch_add(1);
  cv.wait(lock, ready);
  sleepers.fetch_sub(1);
}

uint64_t BackgroundBody::tail() const {
  return std::min(lanes_[kHash].tail.load(), lanes_[kWrite].tail.load());
}

uint64_t BackgroundBody::done() const {
  return std::min(lanes_[kHash].done.load(), lanes_[kWrite].done.load());
}

uint64_t BackgroundBody::begin(const Target& target) {
  uint64_t n = begun_.load(std::memory_order_relaxed);
  if (n - done() == kBodies) hand_.wait_for(others_sleeping_, [&] { return n - done() < kBodies; });
  // No lane looks at this slot before begun_ moves past it.
  Body& b = bodies_[n % kBodies];
  b.target = target;
  b.end.store(kOpen);
  begun_.store(n + 1);
  return n;
}

void BackgroundBody::put(std::string_view bytes) {
  while (!bytes.empty()) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    hand_.wait_for(others_sleeping_, [&] { return head - tail() < kRingBytes; });
    std::size_t room = kRingBytes - static_cast<std::size_t>(head - tail());
    std::size_t at = static_cast<std::size_t>(head % kRingBytes);
    std::size_t n = std::min({bytes.size(), room, kRingBytes - at});
    // The free part of the ring is this side's alone until head_ moves.
    std::memcpy(ring_.get() + at, bytes.data(), n);
    bytes.remove_prefix(n);
    head_.store(head + n);
    for (const auto& lane : lanes_) hand_.wake_if(lane.sleeping);
  }
}

void BackgroundBody::end() {
  uint64_t n = begun_.load(std::memory_order_relaxed);
  bodies_[(n - 1) % kBodies].end.store(head_.load(std::memory_order_relaxed));
  for (const auto& lane : lanes_) hand_.wake_if(lane.sleeping);
}

void BackgroundBody::wait(uint64_t body) {
  hand_.wait_for(others_sleeping_, [&] { return done() > body; });
}

void BackgroundBody::take(Lane lane, const Target& t, const char* bytes, std::size_t n) {
  if (lane == kHash) {
    if (EVP_DigestUpdate(t.ctx, bytes, n) != 1) t.hash_failed->store(true);
    return;
  }
  if (t.fd < 0 || t.write_errno->load() != 0) return;
  if (int err = write_fully(t.fd, {bytes, n}); err != 0) t.write_errno->store(err);
}

void BackgroundBody::run(Lane lane) {
  Progress& me = lanes_[lane];
  for (;;) {
    const uint64_t tail = me.tail.load(std::memory_order_relaxed);
    const uint64_t done = me.done.load(std::memory_order_relaxed);
    Body& b = bodies_[done % kBodies];
    auto ready = [&] {
      return quit_.load() ||
             (begun_.load() != done && (head_.load() != tail || b.end.load() == tail));
    };
    hand_.wait_for(me.sleeping, ready);
    if (quit_.load()) return;
    const uint64_t end = b.end.load();
    if (tail == end) {  // taken whole: the owner may have its target back
      me.done.store(done + 1);
      hand_.wake_if(others_sleeping_);
      continue;
    }
    std::size_t at = static_cast<std::size_t>(tail % kRingBytes);
    std::size_t n = static_cast<std::size_t>(std::min(head_.load(), end) - tail);
    n = std::min(n, kRingBytes - at);
    take(lane, b.target, ring_.get() + at, n);
    me.tail.store(tail + n);
    hand_.wake_if(others_sleeping_);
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
  hand_.wake_if(helper_sleeping_);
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
    hand_.wake_if(poster_sleeping_);
  }
}

}  // namespace tavo::download
