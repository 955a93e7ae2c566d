// Random keywords: distinct random characters of the common Chinese set, one
// character per keyword.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavo::randkw {

inline constexpr std::size_t LEVEL1_HANZI_COUNT = 3755;
// The level-1 characters of GB 2312 in code order, three UTF-8 bytes each
// (generated at build time from the code points).
extern const std::string_view LEVEL1_HANZI;

// Character i of the table.
std::string_view hanzi_at(std::size_t i);

// Draws an index uniformly from 0 to bound - 1.
using Draw = std::function<Result<uint32_t>(uint32_t bound)>;
// The system's random source, without modulo bias.
Result<uint32_t> system_draw(uint32_t bound);

// n clamped to 1..1000 distinct characters in the order taken; after
// 3n + 64 repeated draws in a row the rest comes from the table in order.
// A failed draw is the error.
Result<std::vector<std::string>> gen_random_keywords(uint32_t n, const Draw& draw);

}  // namespace tavo::randkw
