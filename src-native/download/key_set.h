// The job's sets of seen picture keys (addresses and contents), which all
// workers add to at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavo::download {

// A set of 64-bit keys spread over shards, each an open-addressing table
// under its own lock: workers seldom meet on one lock or one cache line, and
// adding a key allocates nothing while the table has room.
class KeySet {
 public:
  // Empties the set and makes room for about `expected` keys.
  void reset(std::size_t expected);
  // True when the key was not in the set yet.
  bool insert(uint64_t key);

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;
    std::vector<uint64_t> slots;  // 0 marks a free slot
    std::size_t used = 0;
    bool has_zero = false;  // the key 0 is kept aside
  };
  static void grow(Shard& s);
  std::array<Shard, kShards> shards_;
};

}  // namespace tavo::download
