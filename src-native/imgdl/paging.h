// Small arithmetic and text helpers that the channels share when they turn a
// service's answer into a page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace tavo::imgdl {

inline uint32_t saturate_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// Rounded up without adding first, so a huge total cannot wrap around.
inline uint64_t pages_for(uint64_t total, uint64_t size) {
  return size == 0 ? 0 : total / size + (total % size != 0);
}

}  // namespace tavo::imgdl
