#include "src-native/download/key_set.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tavo::download {
namespace {

constexpr std::size_t kMinSlots = 16;
constexpr std::size_t kPresized = 4096;

// Keys are usually hashes already; the mix keeps other keys apart too.
uint64_t mix(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return key;
}

// Finds the key's slot: the one holding it, or the free one where it goes.
std::size_t probe(const std::vector<uint64_t>& slots, uint64_t key) {
  const std::size_t mask = slots.size() - 1;
  std::size_t i = static_cast<std::size_t>(mix(key)) & mask;
  while (slots[i] != 0 && slots[i] != key) i = (i + 1) & mask;
  return i;
}

}  // namespace

void KeySet::reset(std::size_t expected) {
  // Half full at most once the expected keys are in. Room for larger sets is
  // made as they grow, by the workers, a shard at a time: faulting in a large
  // table here would delay the job's start.
  expected = std::min(expected, kPresized);
  const std::size_t per_shard = std::bit_ceil(std::max(kMinSlots, 2 * expected / kShards + 1));
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    s.slots.assign(per_shard, 0);
    s.used = 0;
    s.has_zero = false;
  }
}

void KeySet::grow(Shard& s) {
  std::vector<uint64_t> old = std::move(s.slots);
  s.slots.assign(std::max(kMinSlots, old.size() * 2), 0);
  for (uint64_t key : old)
    if (key != 0) s.slots[probe(s.slots, key)] = key;
}

bool KeySet::insert(uint64_t key) {
  Shard& s = shards_[mix(key) >> 60];
  std::lock_guard lock(s.mu);
  if (key == 0) return !std::exchange(s.has_zero, true);
  if (2 * (s.used + 1) > s.slots.size()) grow(s);
  uint64_t& slot = s.slots[probe(s.slots, key)];
  if (slot == key) return false;
  slot = key;
  ++s.used;
  return true;
}

}  // namespace tavo::download
