// Runs the real webview shell with a test page map (tests/gui/pages) and a few
// test commands, so the bridge, the events and the page policy can be checked
// independently of the program's own pages. The page reports what it saw
// through h_report, which prints one JSON line and ends the process.
//
//   shell_harness --port N   (N: a loopback server the page must not reach)
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/shell.h"
#include "platform/sys/exit.h"
#include "src-native/app_context.h"
#include "src-native/download/events.h"
#include "src-native/router.h"
#include "src-native/window_bridge.h"

namespace tavo::embedded {
const gui::PageMap& test_pages();
}  // namespace tavo::embedded

namespace {

using namespace std::string_literals;
using tavo::Args;
using tavo::ArgType;
using tavo::CmdKind;
using tavo::CmdResult;
using tavo::json;
using tavo::ordered_json;

int g_port = 0;

// Text that breaks naive script splicing: quotes, backslashes, a closing
// script tag, line separators, a template hole, a NUL and an astral character.
const std::string kTricky = "引号\"反斜杠\\</script><!--\u2028\u2029${x}`'\0尾\U0001F600"s;

tavo::Result<std::any> any_json(const json& v) {
  return std::any(v);
}

TAVO_COMMAND({"h_config", CmdKind::Inline, {}, [](const Args&) {
                ordered_json v;
                v["port"] = g_port;
                v["tricky"] = kTricky;
                return CmdResult::of(v);
              }});

// A task: the answer comes from a runtime thread.
TAVO_COMMAND({"h_echo", CmdKind::Task, {{"value", ArgType::Record, any_json}}, [](const Args& a) {
                return CmdResult::of(ordered_json(a.record<json>(0)));
              }});

TAVO_COMMAND({"h_fail", CmdKind::Inline, {{"text", ArgType::Text}}, [](const Args& a) {
                return CmdResult::fail(a.text(0));
              }});

// Four threads emit at once; `seq` numbers the events in the order emitted.
TAVO_COMMAND({"h_burst", CmdKind::Task, {{"perThread", ArgType::Count}}, [](const Args& a) {
                uint32_t per_thread = a.count(0);
                std::mutex mu;
                int seq = 0;
                std::vector<std::thread> threads;
                for (int t = 0; t < 4; ++t)
                  threads.emplace_back([&, t] {
                    for (uint32_t i = 0; i < per_thread; ++i) {
                      std::lock_guard lock(mu);
                      tavo::events::emit("h-burst",
                                         json{{"t", t}, {"i", i}, {"seq", seq++}, {"s", kTricky}});
                    }
                  });
                for (auto& th : threads) th.join();
                return CmdResult::null();
              }});

TAVO_COMMAND({"h_report",
              CmdKind::Inline,
              {{"report", ArgType::Record, any_json}},
              [](const Args& a) -> CmdResult {
                std::string line = json{{"report", a.record<json>(0)}}.dump(
                    -1, ' ', false, json::error_handler_t::replace);
                std::fprintf(stdout, "%s\n", line.c_str());
                tavo::platform::exit_now(0);
              }});

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--port") g_port = std::atoi(argv[i + 1]);

  tavo::gui::AppConfig config = tavo::app_context();
  config.pages = tavo::embedded::test_pages();

  tavo::gui::Builder builder;
  builder.invoke_handler(tavo::page_command_handler());
  auto app = builder.build(config);
  if (!app) {
    std::fprintf(stderr, "shell_harness: %s\n", app.error().c_str());
    return 3;
  }
  tavo::gui::App* window = app.value().release();
  tavo::events::set_sink(tavo::window_event_sink(*window));
  window->run();
}
