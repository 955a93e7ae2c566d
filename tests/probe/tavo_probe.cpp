// tavo-probe: runs page commands without a window, for end-to-end tests.
// Input: one JSON object a line, {"cmd": NAME, "args": {...}}.
// Output: one JSON line per answer, {"id": N, "ok": ..., "value"|"error": ...},
// and {"event": NAME, "payload": P} per event. At the end of input it waits
// for every answer, for background work (a running download) and for the
// programs commands started (a fall-back runs when one of them fails), then
// exits 0.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "core/http.h"
#include "platform/sys/page_json.h"
#include "platform/sys/process.h"
#include "src-native/download/events.h"
#include "src-native/host.h"
#include "src-native/router.h"
#include "src-native/runtime.h"

namespace {

std::mutex out_mu;

// "HOST:PORT=127.0.0.1:PORT" → libcurl's "HOST:PORT:127.0.0.1:PORT"; only
// loopback targets, so a test can never send traffic elsewhere.
bool route_row(const std::string& spec, std::string& row) {
  auto eq = spec.find('=');
  if (eq == std::string::npos || eq == 0) return false;
  std::string to = spec.substr(eq + 1);
  if (to.rfind("127.0.0.1:", 0) != 0 || to.size() == 10) return false;
  row = spec.substr(0, eq) + ":" + to;
  return true;
}

// Options set test seams; the program itself has none of them.
bool apply_options(int argc, char** argv) {
  tavo::http::testing::Seam seam;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--route" || a == "--cainfo") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--cainfo") {
        seam.cainfo = v;
        continue;
      }
      std::string row;
      if (!route_row(v, row)) {
        std::fprintf(stderr, "tavo-probe: bad --route %s\n", v.c_str());
        return false;
      }
      seam.connect_to.push_back(row);
      continue;
    }
    std::fprintf(stderr, "tavo-probe: unknown option %s\n", a.c_str());
    return false;
  }
  tavo::http::testing::set_seam(std::move(seam));
  return true;
}

void print_line(const tavo::ordered_json& j) {
  std::lock_guard lock(out_mu);
  std::string s = j.dump(-1, ' ', false, tavo::json::error_handler_t::replace);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (!apply_options(argc, argv)) return 2;
  tavo::events::set_sink([](const std::string& name, const tavo::json& payload) {
    tavo::ordered_json line;
    line["event"] = name;
    line["payload"] = tavo::ordered_json(payload);
    print_line(line);
  });

  std::mutex mu;
  std::condition_variable cv;
  long pending = 0;

  std::string line;
  long id = 0;
  while (std::getline(std::cin, line)) {
    ++id;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto answer = [id, &mu, &cv, &pending](tavo::CmdResult r) {
      tavo::ordered_json out;
      out["id"] = id;
      out["ok"] = r.ok;
      if (r.ok)
        out["value"] = std::move(r.value);
      else
        out["error"] = r.error;
      print_line(out);
      std::lock_guard lock(mu);
      --pending;
      cv.notify_all();
    };
    tavo::json req;
    if (tavo::platform::mend_page_json(line) > tavo::platform::kPageJsonDepth) {
      {
        std::lock_guard lock(mu);
        ++pending;
      }
      answer(tavo::CmdResult::fail(tavo::platform::kPageJsonTooDeep));
      continue;
    }
    try {
      req = tavo::json::parse(line);
    } catch (const std::exception& e) {
      {
        std::lock_guard lock(mu);
        ++pending;
      }
      answer(tavo::CmdResult::fail(std::string("probe: bad input line: ") + e.what()));
      continue;
    }
    std::string cmd = req.value("cmd", std::string());
    tavo::json args = req.contains("args") ? req["args"] : tavo::json::object();
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    tavo::route_call(cmd, args, answer);
  }

  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return pending == 0; });
  }
  tavo::host::wait_background();
  tavo::runtime::wait_idle();
  // Bounded: the bus call gives up after 10 s, and a child that hangs must
  // not hang the test run.
  if (!tavo::platform::wait_detached(std::chrono::seconds(60)))
    std::fprintf(stderr, "tavo-probe: started programs still running at exit\n");
  std::fflush(stdout);
  return 0;
}
