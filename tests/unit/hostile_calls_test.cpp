// Hostile and careless calls through the command layer, in the probe as a
// child process: paths holding a NUL, oversized arguments, a service that
// repeats its page, and many calls under a thread limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>

#include "core/capi.h"
#include "tests/unit/loopback.h"
#include "tests/unit/probe_run.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using tavo::testing::TempDir;
using tavo::testutil::RawServer;
using tavo::testutil::send_all;
using tavo::testutil::simple_response;
using namespace std::chrono_literals;

// Outcome of one probe run: how it ended, each non-empty line of its standard output read as JSON,
// and its standard error as text.
struct ChildRun {
  int code = -1;  // exit code, 128 + signal, or -1 when killed at the deadline
  std::vector<ordered_json> lines;
  std::string err;
  // Returns the first output line whose "id" equals `id`, or a null value when none does. Callers
  // check is_object() before reading fields. A line that failed to parse is skipped because it has
  // no "id".
  ordered_json answer(long id) const {
    for (const auto& l : lines)
      if (l.contains("id") && l["id"] == id) return l;
    return nullptr;
  }
};

// Runs the probe with `args` on `input` in the environment of `home`;
// `in_child` runs in the child just before the probe starts.
ChildRun run_probe(const fs::path& home, const std::vector<std::string>& args,
                   const std::string& input, std::chrono::seconds limit,
                   const std::function<void()>& in_child = {},
                   const std::string& program = TAVO_PROBE) {
  // The environment changes are applied only in the child, so the test process keeps its own
  // variables.
  auto env = tavo::testing::isolated_env(home);
  fs::path in = home / "in.txt", out = home / "out.txt", err = home / "err.txt";
  tavo::testing::write_file(in, input);
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env.set) setenv(k.c_str(), v.c_str(), 1);
    for (const auto& u : env.unset) unsetenv(u.c_str());
    // Each file is opened in the child, so the parent's descriptors stay as they were; dup2 then
    // puts input, output and error on descriptors 0, 1 and 2, in that order.
    int fds[] = {open(in.c_str(), O_RDONLY), open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                 open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    // Runs after the redirection and the environment are in place and before execv, so its setenv,
    // setrlimit or setuid calls hold for the probe.
    if (in_child) in_child();
    // argv[0] is the program path itself, followed by `args` and the null terminator execv
    // requires.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the atexit handlers and stream flushes copied
    // from the test process.
    _exit(127);
  }
  ChildRun r;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // Polls every 20 ms with WNOHANG instead of blocking, so the deadline can be checked between
    // polls.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // A signal death maps to 128 + its number, e.g. SIGSEGV (11) gives 139, so only a clean exit
      // can give 0.
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      // On timeout the child is killed and reaped, and `code` stays at -1.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  std::istringstream lines(tavo::testing::read_file(out));
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) r.lines.push_back(ordered_json::parse(l, nullptr, false));
  r.err = tavo::testing::read_file(err);
  return r;
}

// One request line of the probe's protocol. It carries no id: the tests find the answer to the
// n-th line under id n.
std::string line(const std::string& cmd, const json& args) {
  return json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
}

// The wallpaper service's host, routed to a loopback server.
std::vector<std::string> route_to(const RawServer& srv) {
  // The --route argument has the form host:port=address:port.
  return {"--route", "wallpaper.apc.360.cn:80=127.0.0.1:" + std::to_string(srv.port())};
}

TEST(HostileCalls, PathsHoldingANulAreRefusedBeforeTheDiskIsTouched) {
  TempDir dir;
  const fs::path downloads = dir / "Downloads";
  // A partial file from some other program in the downloads folder. It must keep its contents.
  tavo::testing::write_file(downloads / "browser.zip.part", "theirs");
  // Its name has the downloader's own partial-file shape, but it lies outside the folder the
  // request names, so nothing may remove it.
  tavo::testing::write_file(downloads / "pics_1_1.jpg.part", "ours, but not this folder's");
  const fs::path stubs = dir / "bin", launched = dir / "launched.txt";
  // Stub tools placed first on PATH write to `launched` when run, so any attempt to open or reveal
  // a path shows up as that file.
  for (const char* tool : {"xdg-open", "gdbus"}) tavo::testing::write_stub(stubs, tool, launched);

  using namespace std::string_literals;
  // The std::string literal keeps the NUL byte; a plain "\0" would give a string of length zero.
  const std::string nul = "\0"s;
  // A NUL in the middle. A path cut at the NUL would give `downloads/a`, which the end of the test
  // checks was never created.
  const std::string within = (downloads / "a").string() + nul + "b";
  // One 300-byte name: each name is within the limit but the whole path is too long.
  const std::string long_name = (dir / std::string(300, 'n')).string();
  // A path of 5001 bytes, rejected for its total length rather than for any single name.
  const std::string too_long = "/" + std::string(5000, 'l');
  json params = {{"keywords", {"pics"}},
                 {"channel", "wp36"},
                 {"save_dir", downloads.string() + nul + "/pictures"},
                 {"max_per_kw", 5},
                 {"concurrency", 1},
                 {"interval_ms", 0},
                 {"preview", false},
                 {"tweak", false},
                 {"page_size", 5}};
  struct Case {
    std::string cmd;
    json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"download_start", {{"params", params}}, "路径里有空字符，无法使用"},
      {"open_folder", {{"path", within}}, "路径里有空字符，无法使用"},
      {"open_folder", {{"path", nul + "x"}}, "路径里有空字符，无法使用"},
      {"launch_file", {{"path", "/bin/true" + nul + ".exe"}}, "路径里有空字符，无法使用"},
      {"reveal_file", {{"path", within}}, "路径里有空字符，无法使用"},
      {"open_folder", {{"path", long_name}}, "路径里的名称太长，无法使用"},
      {"open_folder", {{"path", too_long}}, "路径太长，无法使用"},
  };
  // All cases go into one input, so a single probe run answers them with ids 1 to cases.size().
  std::string input;
  for (const auto& c : cases) input += line(c.cmd, c.args);

  // The stub folder comes before the inherited PATH, so the stubs are found ahead of the real
  // tools.
  auto env_path = stubs.string() + ":" + std::string(std::getenv("PATH"));
  auto r = run_probe(dir / "home", {}, input, 60s, [&] { setenv("PATH", env_path.c_str(), 1); });
  // Exit code 0 means the probe kept going after every refusal and stopped only when its input
  // ended.
  ASSERT_EQ(r.code, 0) << r.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].cmd + " #" + std::to_string(i + 1));
    auto a = r.answer(static_cast<long>(i + 1));
    ASSERT_TRUE(a.is_object());
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"], cases[i].error);
  }
  // The disk checks show each refusal came before any file was written, removed or launched.
  EXPECT_EQ(tavo::testing::read_file(downloads / "browser.zip.part"), "theirs");
  EXPECT_TRUE(fs::exists(downloads / "pics_1_1.jpg.part"));
  EXPECT_FALSE(fs::exists(downloads / "a"));
  EXPECT_FALSE(fs::exists(downloads / "pics"));
  EXPECT_FALSE(fs::exists(launched)) << tavo::testing::read_file(launched);
}

TEST(HostileCalls, ErrorsQuoteOnlyAShortPrefixOfAnOversizedArgument) {
  // 2 << 20 is 2097152 bytes.
  const std::string huge(2 << 20, 'h');  // 2 MB
  std::string deep_path;
  // Sixteen names of 250 bytes, 4016 bytes in all. Each name and the whole path stay within the
  // limits, so the call reaches the existence check and quotes the path in that error.
  for (int i = 0; i < 16; ++i) deep_path += "/" + std::string(250, 'd');
  struct Case {
    std::string input;
    std::string starts;  // the error's beginning
  };
  const std::vector<Case> cases = {
      {json{{"cmd", huge}}.dump() + "\n", "Command hhh"},
      {line("search_images", {{"keyword", "k"}, {"page", huge}, {"count", 1}, {"channel", "wp36"}}),
       "invalid args `page` for command `search_images`: invalid type: string \"hhh"},
      {line("launch_file", {{"path", deep_path}}), "文件不存在：/ddd"},
      {line("open_folder", {{"path", huge}}), "路径太长"},
  };
  std::string input;
  for (const auto& c : cases) input += c.input;
  TempDir dir;
  auto r = run_probe(dir.path(), {}, input, 120s);
  ASSERT_EQ(r.code, 0) << r.err;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = r.answer(static_cast<long>(i + 1));
    ASSERT_TRUE(a.is_object()) << i;
    ASSERT_EQ(a["ok"], false) << i;
    std::string e = a["error"];
    // rfind(prefix, 0) == 0 is a starts-with test. Together with the size bound below, it shows
    // the argument was quoted only in part.
    EXPECT_EQ(e.rfind(cases[i].starts, 0), 0u) << e.substr(0, 200);
    EXPECT_LT(e.size(), 600u) << e.substr(0, 200);
  }

  // The core library's call interface, in this process.
  for (const std::string& request :
       {json{{"method", huge}, {"soft_id", "x"}}.dump(), "{\"method\": \"" + huge + "\x01\"}"}) {
    std::string answer = tavo::capi::answer_request(request);
    EXPECT_LT(answer.size(), 1000u) << answer.substr(0, 300);
    // The "…" mark shows the quoted text was cut instead of being dropped.
    EXPECT_NE(answer.find("…"), std::string::npos) << answer.substr(0, 300);
  }
}

// A listing that never changes: two pictures, and a total that promises
// many more pages.
bool repeating_service(int fd, const std::string& head, int picture_port) {
  (void)head;
  // Picture URLs point at the picture server's port, numbered 1 and 2.
  auto pic = [&](int n) {
    return "http://127.0.0.1:" + std::to_string(picture_port) + "/" + std::to_string(n) + ".jpg";
  };
  // Every request gets this same page. Only a check for repeated pictures can end a keyword before
  // the promised total.
  json listing = {
      {"errno", 0}, {"total", "100000"}, {"data", {{{"url", pic(1)}}, {{"url", pic(2)}}}}};
  return send_all(fd, simple_response(200, listing.dump(), "Content-Type: application/json\r\n"));
}

TEST(HostileCalls, AServiceRepeatingItsPageEndsTheKeyword) {
  RawServer pictures([](int fd, const std::string& head) {
    // head[5] is the digit after "GET /", so pictures 1 and 2 get different bodies.
    std::string body(12000, static_cast<char>(head[5]));  // "GET /1.jpg": one byte per picture
    body[0] = '\xFF', body[1] = '\xD8', body[2] = '\xFF';
    return send_all(fd, simple_response(200, body, "Content-Type: image/jpeg\r\n"));
  });
  int pp = pictures.port();
  RawServer service(
      [pp](int fd, const std::string& head) { return repeating_service(fd, head, pp); });

  TempDir dir;
  // Two keywords, two items per page and up to 100 pictures each. With the repeating service, only
  // the repeat check can stop a keyword.
  json params = {
      {"keywords", {"风景", "4K"}}, {"channel", "wp36"}, {"save_dir", (dir / "pics").string()},
      {"max_per_kw", 100},          {"concurrency", 2},  {"interval_ms", 0},
      {"preview", false},           {"tweak", false},    {"page_size", 2}};
  // The job thread is detached and may still be ending when the probe exits;
  // the leak checker would then count its OpenSSL thread state as lost.
  auto no_leak_check = [] { setenv("ASAN_OPTIONS", "detect_leaks=0", 1); };
  // Runs under a 120 s limit; paging toward the promised total would overrun it and leave the code
  // at -1.
  auto r = run_probe(dir / "home", route_to(service), line("download_start", {{"params", params}}),
                     120s, no_leak_check);
  // Builds a report from standard error and the first 300 bytes of each output line, for the
  // failure message.
  auto shown = [&r] {
    std::string s = r.err;
    for (const auto& l : r.lines) s += l.dump().substr(0, 300) + "\n";
    return s;
  };
  ASSERT_EQ(r.code, 0) << "the job did not end:\n" << shown();
  ASSERT_EQ(r.answer(1)["ok"], true);

  // Collects only the info-level texts of the dl-log events, in the order they were emitted.
  std::vector<std::string> infos;
  for (const auto& l : r.lines)
    if (l.value("event", "") == "dl-log" && l["payload"]["level"] == "info")
      infos.push_back(l["payload"]["text"]);
  EXPECT_EQ(infos, (std::vector<std::string>{
                       "开始下载",
                       "关键词 1/2：风景",
                       "「风景」第 2 页的图片前面都已出现过，结束该关键词",
                       "关键词 2/2：4K",
                       "「4K」第 2 页的图片前面都已出现过，结束该关键词",
                       "下载完成：成功 2 张，失败 0 张",
                   }));
  EXPECT_EQ(r.lines.back().value("event", ""), "dl-done");
  // Four requests: page 1 and page 2 for each keyword, and no third page.
  EXPECT_EQ(service.heads().size(), 4u);
  auto count = [](const fs::path& d) {
    return std::distance(fs::directory_iterator(d), fs::directory_iterator());
  };
  // The two pictures are saved under the first keyword only. The second keyword sees the same URLs
  // and saves nothing again.
  EXPECT_EQ(count(dir / "pics" / "风景"), 2);
  EXPECT_EQ(count(dir / "pics" / "4K"), 0);
}

// With the process's thread count capped, many slow calls at once: the pools
// keep the threads they have, every call is answered exactly once, and the
// process ends normally.
TEST(HostileCalls, EveryCallIsAnsweredUnderAThreadLimit) {
  RawServer service([](int fd, const std::string&) {
    // Each answer is delayed 300 ms, so many of the 300 calls are in flight at once.
    std::this_thread::sleep_for(300ms);
    return send_all(fd, simple_response(200, R"({"errno":0,"total":"0","data":[]})"));
  });
  constexpr int kCalls = 300;
  std::string input;
  for (int i = 0; i < kCalls; ++i)
    input += line("search_images",
                  {{"keyword", "风景"}, {"page", 1}, {"count", 5}, {"channel", "wp36"}});

  TempDir dir;
  auto limit_threads = [] {
    // The leak checker needs a thread of its own at exit, which the limit may refuse.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // RLIMIT_NPROC caps the processes and threads of the real user id, so the probe soon reaches
    // the limit when creating threads.
    rlimit few{40, 40};
    setrlimit(RLIMIT_NPROC, &few);
    // The limit does not bind the superuser: run as nobody, whose few
    // processes leave room below it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
  };
  // Nobody may not reach the build folder (a checkout under /root is 0700):
  // as the superuser, run a copy from a folder anyone can enter.
  std::string program = TAVO_PROBE;
  TempDir bin;
  if (geteuid() == 0) {
    // Gives the copy's folder mode 0755 so the unprivileged user can enter it.
    fs::permissions(bin.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    program = (bin.path() / "tavo-probe").string();
    // The copy is made executable by anyone, for the same reason.
    fs::copy_file(TAVO_PROBE, program);
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  auto r = run_probe(dir / "home", route_to(service), input, 300s, limit_threads, program);
  ASSERT_EQ(r.code, 0) << r.err;
  // A multiset keeps duplicates, so an answer given twice makes the comparison with `want` fail.
  std::multiset<long> ids;
  int failed = 0;
  for (const auto& l : r.lines) {
    if (!l.contains("id")) continue;
    ids.insert(l["id"].get<long>());
    // A failed call may only carry the "cannot create a thread right now" error; any other error
    // text is a test failure.
    if (l["ok"] != true) {
      ++failed;
      EXPECT_EQ(l["error"], "系统暂时无法创建线程，请稍后重试") << l.dump();
    }
  }
  std::multiset<long> want;
  for (long i = 1; i <= kCalls; ++i) want.insert(i);
  // Each id from 1 to kCalls must appear exactly once: none lost and none answered twice.
  EXPECT_EQ(ids, want);
  // At least one call must have succeeded, so a run where every call was refused does not pass.
  EXPECT_LT(failed, kCalls) << "no call ran at all";
}

}  // namespace
