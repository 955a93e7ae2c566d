/*
 * Picks distinct random characters from a table of three-byte entries and answers them as the
 * gen_random_keywords task command. Randomness comes through a Draw callback, which the command
 * fills with system_draw over getrandom.
 */
#include "src-native/randkw.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "src-native/router.h"

namespace tavo::randkw {

std::string_view hanzi_at(std::size_t i) {
  // Entry i starts at byte 3i, so i must be below LEVEL1_HANZI_COUNT.
  return LEVEL1_HANZI.substr(3 * i, 3);
}

Result<uint32_t> system_draw(uint32_t bound) {
  // Values at or above the largest multiple of bound are drawn again.
  const uint32_t cut =
      std::numeric_limits<uint32_t>::max() - std::numeric_limits<uint32_t>::max() % bound;
  // Example: for bound 3755 the remainder of the maximum is 2050, so cut is 4294965245 and each
  // index keeps 1143799 raw values; the 2051 values from cut up are drawn again.
  for (;;) {
    uint32_t v = 0;
    ssize_t got = getrandom(&v, sizeof v, 0);
    // A call interrupted by a signal is retried; any other failure or short read returns the
    // system's error text.
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof v))
      return Err{std::string("getrandom: ") + std::strerror(errno)};
    if (v < cut) return v % bound;
  }
}

Result<std::vector<std::string>> gen_random_keywords(uint32_t n, const Draw& draw) {
  n = std::clamp<uint32_t>(n, 1, 1000);
  // For n = 10, up to 94 repeated draws in a row are allowed before the table order takes over.
  const uint32_t limit = 3 * n + 64;
  std::vector<std::string> out;
  std::unordered_set<std::size_t> taken;
  out.reserve(n);
  taken.reserve(n);
  uint32_t repeats = 0;
  while (out.size() < n) {
    auto drawn = draw(static_cast<uint32_t>(LEVEL1_HANZI_COUNT));
    if (!drawn) return Err{drawn.error()};
    const std::size_t i = *drawn;
    // Guards against a Draw that ignores its bound; an index past the table would read outside it.
    if (i >= LEVEL1_HANZI_COUNT) return Err{"random index out of range"};
    if (taken.insert(i).second) {
      out.emplace_back(hanzi_at(i));
      repeats = 0;
      continue;
    }
    if (repeats < limit) {
      ++repeats;
      continue;
    }
    // Too many repeats in a row: the rest in table order.
    for (std::size_t j = 0; j < LEVEL1_HANZI_COUNT && out.size() < n; ++j)
      if (taken.insert(j).second) out.emplace_back(hanzi_at(j));
  }
  return out;
}

namespace {

CmdResult gen_random_keywords_command(const Args& a) {
  auto words = gen_random_keywords(a.count(0), system_draw);
  if (!words) return CmdResult::fail(words.error());
  ordered_json out = ordered_json::array();
  for (auto& w : *words) out.push_back(std::move(w));
  return CmdResult::of(std::move(out));
}

}  // namespace

TAVO_COMMAND(
    {"gen_random_keywords", CmdKind::Task, {{"n", ArgType::Count}}, gen_random_keywords_command});

}  // namespace tavo::randkw
