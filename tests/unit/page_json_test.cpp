// The page message scan: nesting outside strings, and lone surrogate escapes.
#include "platform/sys/page_json.h"

#include <gtest/gtest.h>

namespace tavo::platform {
namespace {

TEST(PageJson, MeasuresNestingAndMendsLoneSurrogates) {
  struct Case {
    std::string in, out;
    std::size_t depth;
  } cases[] = {
      {R"({"a":[[1],{"b":[]}]})", R"({"a":[[1],{"b":[]}]})", 4},
      {R"(["[[[{{{", "\"]]]"])", R"(["[[[{{{", "\"]]]"])", 1},  // brackets in strings
      {R"(["\ud800x"])", R"(["\ufffdx"])", 1},
      {R"(["\uDC00", "\udbff"])", R"(["\ufffd", "\ufffd"])", 1},
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])", 1},  // a whole pair stays
      {R"(["\ude00\ud83d"])", R"(["\ufffd\ufffd"])", 1},  // reversed: both lone
      {R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])", 1},
      {R"(["\\ud800"])", R"(["\\ud800"])", 1},  // an escaped backslash
      {R"(["\\\ud800"])", R"(["\\\ufffd"])", 1},
      {R"(["\ud80"])", R"(["\ud80"])", 1},  // too short: the parser's to refuse
      {R"("\ud800)", R"("\ufffd)", 0},
      {"", "", 0},
  };
  for (auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(mend_page_json(text), c.depth) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
  std::string deep = std::string(50000, '[') + std::string(50000, ']');
  EXPECT_EQ(mend_page_json(deep), 50000u);
}

}  // namespace
}  // namespace tavo::platform
