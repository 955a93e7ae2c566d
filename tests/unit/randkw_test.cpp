/*
 * Tests drawing n distinct characters from a fixed table through an injectable Draw, a callable
 * that returns an index below a bound or an error. The table is checked for order and uniqueness,
 * then seeded and constant draws pin down clamping, the repeat budget, the in-order fill once that
 * budget is spent, and error pass-through. The last tests cover the system draw's range and the
 * command wrapper's argument check.
 */
#include "src-native/randkw.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/command_call.h"

namespace tavo::randkw {
namespace {

// Each character takes 3 bytes in the table, and rows hold 94 cells, which is why index 94 opens
// the second row.
TEST(RandomKeywords, TableHoldsTheLevel1CharactersInCodeOrder) {
  ASSERT_EQ(LEVEL1_HANZI.size(), 3 * LEVEL1_HANZI_COUNT);
  EXPECT_EQ(hanzi_at(0), "啊");     // B0A1
  EXPECT_EQ(hanzi_at(1), "阿");     // B0A2
  EXPECT_EQ(hanzi_at(94), "薄");    // B1A1, the first cell of the next row
  EXPECT_EQ(hanzi_at(3754), "座");  // D7F9
  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < LEVEL1_HANZI_COUNT; ++i) distinct.insert(hanzi_at(i));
  EXPECT_EQ(distinct.size(), LEVEL1_HANZI_COUNT);
}

Result<std::vector<std::string>> run(uint32_t n, const Draw& draw) {
  return gen_random_keywords(n, draw);
}

// n is clamped to the range 1 to 1000: 0 gives 1 and 5000 gives 1000. Every result must be in the
// table and appear only once.
TEST(RandomKeywords, ClampsAndTakesDistinctCharactersOfTheTable) {
  std::mt19937 rng(7);
  Draw seeded = [&rng](uint32_t bound) -> Result<uint32_t> {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
  };
  const std::set<std::string_view> table = [] {
    std::set<std::string_view> s;
    for (std::size_t i = 0; i < LEVEL1_HANZI_COUNT; ++i) s.insert(hanzi_at(i));
    return s;
  }();
  struct Case {
    uint32_t n;
    std::size_t want;
  };
  for (const Case& k :
       {Case{0, 1}, Case{1, 1}, Case{300, 300}, Case{1000, 1000}, Case{5000, 1000}}) {
    auto r = run(k.n, seeded);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), k.want) << k.n;
    std::set<std::string> seen;
    for (const auto& w : *r) {
      EXPECT_TRUE(table.count(w)) << w;
      EXPECT_TRUE(seen.insert(w).second) << "twice: " << w;
    }
  }
}

// A constant draw yields one new character, then 74 repeats for n = 3. The rest is filled from the
// start of the table, skipping characters already taken: 0 gives 0, 1, 2, and 1 gives 1, 0, 2.
TEST(RandomKeywords, ManyRepeatedDrawsFillFromTheTableInOrder) {
  struct Case {
    uint32_t always;  // the index the generator keeps returning
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {100, {std::string(hanzi_at(100)), "啊", "阿"}},
      {0, {"啊", "阿", "埃"}},
      {1, {"阿", "啊", "埃"}},
  };
  for (const auto& k : cases) {
    int draws = 0;
    auto r = run(3, [&](uint32_t bound) -> Result<uint32_t> {
      EXPECT_EQ(bound, LEVEL1_HANZI_COUNT);
      ++draws;
      return k.always;
    });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, k.want) << k.always;
    // One new character, then 3 * 3 + 64 + 1 repeats before the fill.
    EXPECT_EQ(draws, 1 + 74) << k.always;
  }
}

// Draws 2 to 74 are 73 repeats of index 5, and draw 75 is new, which resets the count; the same
// happens from 76 to 149. No fill occurs, and the draws stop at 149 once three characters are
// found.
TEST(RandomKeywords, RepeatCounterRestartsAfterEveryNewCharacter) {
  // n = 3: 73 repeats in a row are allowed; a new character starts the count again.
  int draws = 0;
  auto r = run(3, [&](uint32_t) -> Result<uint32_t> {
    ++draws;
    if (draws == 75) return 9u;
    if (draws == 149) return 11u;
    return 5u;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{std::string(hanzi_at(5)), std::string(hanzi_at(9)),
                                          std::string(hanzi_at(11))}));
  EXPECT_EQ(draws, 149);
}

// The first failed draw ends the call, and its text is the error unchanged.
TEST(RandomKeywords, FailedDrawIsTheError) {
  auto r = run(3, [](uint32_t) -> Result<uint32_t> { return Err{"no entropy"}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no entropy");
}

// With bound 1 the only possible value is 0, and every value stays below its bound.
TEST(RandomKeywords, SystemDrawStaysInRange) {
  for (int i = 0; i < 200; ++i) {
    auto one = system_draw(1);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, 0u);
    auto v = system_draw(3755);
    ASSERT_TRUE(v.ok());
    EXPECT_LT(*v, 3755u);
  }
}

// The command returns a JSON array of distinct strings. A negative n is rejected as an invalid
// argument before any drawing.
TEST(RandomKeywords, CommandAnswersAListOfTexts) {
  auto r = testing::call_command("gen_random_keywords", json{{"n", 5}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.value.is_array());
  std::set<std::string> seen;
  for (const auto& w : r.value) seen.insert(w.get<std::string>());
  EXPECT_EQ(seen.size(), 5u);
  auto bad = testing::call_command("gen_random_keywords", json{{"n", -1}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error.rfind("invalid args `n` for command `gen_random_keywords`", 0), 0u)
      << bad.error;
}

}  // namespace
}  // namespace tavo::randkw
