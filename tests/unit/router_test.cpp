/*
 * Tests command routing against a small table of sample commands covering each argument type and
 * each kind: inline, task and pool task. The call helper routes one command and waits for its
 * answer, and it counts answers to prove each call is answered exactly once. The tests cover exact
 * name matching, decoding and its error texts in declared key order, record decoding through a
 * custom decoder, failures and exceptions, and pool growth under many slow calls.
 */
#include "src-native/router.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "src-native/runtime.h"

namespace tavo {
namespace {

struct Point {
  uint32_t x = 0;
};

// A missing x keeps the default 0. A non-object gives an invalid_type error naming struct Point,
// and read_u32's error is returned unchanged, as RecordArguments checks.
Result<std::any> decode_point(const json& v) {
  if (!v.is_object()) return Err{invalid_type(v, "struct Point")};
  Point p;
  if (v.contains("x")) {
    auto x = read_u32(v["x"]);
    if (!x) return Err{x.error()};
    p.x = *x;
  }
  return std::any(p);
}

CommandTable make_table() {
  CommandTable t;
  t.add(
      {"echo",
       CmdKind::Inline,
       {{"s", ArgType::Text}, {"n", ArgType::Count}, {"f", ArgType::Flag}, {"o", ArgType::OptText}},
       [](const Args& a) {
         ordered_json v;
         v["s"] = a.text(0);
         v["n"] = a.count(1);
         v["f"] = a.flag(2);
         // An absent or null o comes back as JSON null and a present one as its text, so the dump
         // shows which case decoding chose.
         v["o"] = a.opt_text(3) ? json(*a.opt_text(3)) : json();
         return CmdResult::of(v);
       }});
  t.add({"point", CmdKind::Task, {{"p", ArgType::Record, decode_point}}, [](const Args& a) {
           return CmdResult::of(a.record<Point>(0).x);
         }});
  t.add({"fails", CmdKind::Task, {}, [](const Args&) { return CmdResult::fail("出错了"); }});
  // A thrown exception becomes "命令执行失败：" followed by its what() text (see
  // FailuresAreAnsweredOnce).
  t.add({"throws", CmdKind::Task, {}, [](const Args&) -> CmdResult {
           throw std::runtime_error("boom");
         }});
  // The fifth field gives a fixed failure text; when this command throws, that text is answered
  // instead of the exception text.
  t.add({"pool_throws",
         CmdKind::PoolTask,
         {},
         [](const Args&) -> CmdResult { throw std::runtime_error("boom"); },
         "任务失败"});
  t.add({"slow", CmdKind::PoolTask, {{"ms", ArgType::Count}}, [](const Args& a) {
           std::this_thread::sleep_for(std::chrono::milliseconds(a.count(0)));
           return CmdResult::null();
         }});
  return t;
}

// Routes one call and waits (generously) for its single answer.
CmdResult call(const CommandTable& t, const std::string& name, const json& args,
               bool* handled = nullptr) {
  // The promise sits in a shared_ptr because the answer callback may run on another thread after
  // this frame has moved on.
  auto p = std::make_shared<std::promise<CmdResult>>();
  auto f = p->get_future();
  auto calls = std::make_shared<std::atomic<int>>(0);
  bool h = command_router(t, name, args, [p, calls](CmdResult r) {
    // Only the first answer sets the promise, since a second set_value would throw; later answers
    // are still counted.
    if (calls->fetch_add(1) == 0) p->set_value(std::move(r));
  });
  if (handled) *handled = h;
  // An unhandled name never invokes the callback, so the not-found result is built here instead of
  // waiting.
  if (!h) return CmdResult::fail(not_found_text(name));
  EXPECT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = f.get();
  // Waiting until the runtime is idle lets any late second answer arrive before the count is
  // checked.
  runtime::wait_idle();
  EXPECT_EQ(calls->load(), 1) << "answered more than once";
  return r;
}

// Case, leading and trailing spaces, and the empty name all miss, and each yields the not-found
// text built with the name unchanged.
TEST(Router, NamesMatchExactly) {
  auto t = make_table();
  for (std::string name : {"Echo", " echo", "echo ", "ECHO", ""}) {
    bool handled = true;
    auto r = call(t, name, json::object(), &handled);
    EXPECT_FALSE(handled) << name;
    EXPECT_EQ(r.error, "Command " + name + " not found");
  }
}

TEST(Router, DecodesEveryArgumentType) {
  auto t = make_table();
  // 4294967295 is the largest u32 and is accepted. A null o is treated as absent.
  auto r = call(t, "echo", {{"s", "猫"}, {"n", 4294967295u}, {"f", true}, {"o", nullptr}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), R"({"s":"猫","n":4294967295,"f":true,"o":null})");
  // Keys that no argument declares, such as extra, are ignored.
  r = call(t, "echo", {{"s", ""}, {"n", 0}, {"f", false}, {"o", "x"}, {"extra", 1}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["o"], "x");
}

TEST(Router, ArgumentErrors) {
  auto t = make_table();
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::object(), "invalid args `s` for command `echo`: command echo missing required key s"},
      {{{"n", 1}}, "invalid args `s` for command `echo`: command echo missing required key s"},
      {{{"s", 1}, {"n", 1}, {"f", true}},
       "invalid args `s` for command `echo`: invalid type: integer `1`, expected a string"},
      {{{"s", "a"}, {"n", -1}, {"f", true}},
       "invalid args `n` for command `echo`: invalid value: integer `-1`, expected u32"},
      {{{"s", "a"}, {"n", 1.5}, {"f", true}},
       "invalid args `n` for command `echo`: invalid type: floating point `1.5`, expected u32"},
      {{{"s", "a"}, {"n", 20.0}, {"f", true}},
       "invalid args `n` for command `echo`: invalid type: floating point `20.0`, expected u32"},
      {{{"s", "a"}, {"n", 4294967296ull}, {"f", true}},
       "invalid args `n` for command `echo`: invalid value: integer `4294967296`, expected u32"},
      {{{"s", "a"}, {"n", "3"}, {"f", true}},
       "invalid args `n` for command `echo`: invalid type: string \"3\", expected u32"},
      {{{"s", "a"}, {"n", 3}, {"f", 1}},
       "invalid args `f` for command `echo`: invalid type: integer `1`, expected a boolean"},
      {{{"s", "a"}, {"n", 3}, {"f", true}, {"o", 5}},
       "invalid args `o` for command `echo`: invalid type: integer `5`, expected a string"},
      {{{"s", "a"}, {"n", 3}},
       "invalid args `f` for command `echo`: command echo missing required key f"},
  };
  // Keys are checked in declared order and the first failure is reported, so a missing s is named
  // even when n is valid. Floats are refused even when integral, as in 20.0.
  for (const auto& c : cases) {
    auto r = call(t, "echo", c.args);
    EXPECT_FALSE(r.ok) << c.args.dump();
    EXPECT_EQ(r.error, c.error) << c.args.dump();
  }
  // Arguments that are not an object count as all keys missing.
  auto r = call(t, "echo", json::array());
  // An array has no keys, so the first declared key, s, is reported as missing.
  EXPECT_EQ(r.error, "invalid args `s` for command `echo`: command echo missing required key s");
}

TEST(Router, RecordArguments) {
  auto t = make_table();
  auto r = call(t, "point", {{"p", {{"x", 7}}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, 7);
  r = call(t, "point", {{"p", "x"}});
  EXPECT_EQ(
      r.error,
      "invalid args `p` for command `point`: invalid type: string \"x\", expected struct Point");
  r = call(t, "point", {{"p", {{"x", -2}}}});
  EXPECT_EQ(r.error,
            "invalid args `p` for command `point`: invalid value: integer `-2`, expected u32");
}

// The router turns each of the three failure paths into exactly one answer.
TEST(Router, FailuresAreAnsweredOnce) {
  auto t = make_table();
  EXPECT_EQ(call(t, "fails", json::object()).error, "出错了");
  EXPECT_EQ(call(t, "throws", json::object()).error, "命令执行失败：boom");
  EXPECT_EQ(call(t, "pool_throws", json::object()).error, "任务失败");
}

TEST(Router, SlowPoolCallsDoNotStarveEachOther) {
  // Far more waiting calls than cores: each must still finish in about its
  // own time, so the pool grows instead of queueing them.
  auto t = make_table();
  // 64 calls of 500 ms each would take 32 s run one after another, while the check allows 15 s.
  constexpr int kCalls = 64;
  std::vector<std::future<CmdResult>> fs;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_shared<std::promise<CmdResult>>();
    fs.push_back(p->get_future());
    ASSERT_TRUE(command_router(t, "slow", {{"ms", 500}}, [p](CmdResult r) { p->set_value(r); }));
  }
  for (auto& f : fs) {
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(f.get().ok);
  }
  // Serialised they would take 32 s; the bound is loose on purpose.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

}  // namespace
}  // namespace tavo
