// The window under a private Xvfb: the shell with a test page map (bridge,
// events, page policy, navigation), the program's own window as the X server
// sees it, the start-failure message, and the embedded pages themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/page_server.h"
#include "src-native/app_context.h"
#include "tests/gui/xvfb.h"

// The process environment that child_env copies.
extern char** environ;
// send_delete passes it the display and the window id parsed from hex.
bool send_wm_delete(const std::string& display, unsigned long window);

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment of a child: this process's, minus proxies and display
// variables, plus the given ones.
std::vector<std::string> child_env(const std::map<std::string, std::string>& set) {
  // ASAN_OPTIONS is dropped too and replaced below with the tests' own value.
  static const char* kDrop[] = {"DISPLAY",   "WAYLAND_DISPLAY", "http_proxy",  "https_proxy",
                                "all_proxy", "no_proxy",        "HTTP_PROXY",  "HTTPS_PROXY",
                                "ALL_PROXY", "NO_PROXY",        "ASAN_OPTIONS"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    // A key given in `set` replaces the inherited entry instead of appearing twice.
    bool drop = set.count(key) > 0;
    for (const char* d : kDrop) drop = drop || key == d;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // GUI libraries keep memory by design
  return env;
}

class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env,
       const fs::path& out_dir) {
    out_ = out_dir / "stdout";
    err_ = out_dir / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin is /dev/null; stdout and stderr go to files in out_dir, read back by out() and err().
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> a, e;
    // The pointer arrays point into argv and env, which stay alive for the whole spawn call.
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    // posix_spawnp searches PATH for a[0]; a failed spawn leaves pid_ at -1, so started() is
    // false.
    if (posix_spawnp(&pid_, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // A child that wait never reaped is killed and reaped, so none outlives the test.
  ~Proc() {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit code, or none when the process is still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!code_) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child ended by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
        // gives 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      // The deadline is checked after each try, so even a zero limit polls once.
      if (std::chrono::steady_clock::now() > end) break;
      std::this_thread::sleep_for(50ms);
    }
    return code_;
  }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
  fs::path out_, err_;
};

using tavo::testutil::Xvfb;

// Temporary folders standing in for the user's, as the program sees them.
struct Sandbox {
  fs::path root;
  Sandbox() {
    // mkdtemp writes the unique suffix into tmpl's own buffer.
    std::string tmpl = (fs::temp_directory_path() / "tavo-gui-XXXXXX").string();
    root = mkdtemp(tmpl.data());
    for (const char* d : {"home", "config", "cache", "data", "appdata", "profile", "temp", "run"})
      fs::create_directories(root / d);
    // The runtime folder is made owner-only, as the XDG runtime folder must be.
    fs::permissions(root / "run", fs::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::map<std::string, std::string> env(const std::string& display) const {
    // Every user folder the program may read on Linux or Windows points into the sandbox;
    // NO_AT_BRIDGE keeps the accessibility bus out and GDK_BACKEND pins X11.
    std::map<std::string, std::string> e{
        {"HOME", (root / "home").string()},
        {"XDG_CONFIG_HOME", (root / "config").string()},
        {"XDG_CACHE_HOME", (root / "cache").string()},
        {"XDG_DATA_HOME", (root / "data").string()},
        {"XDG_RUNTIME_DIR", (root / "run").string()},
        {"APPDATA", (root / "appdata").string()},
        {"USERPROFILE", (root / "profile").string()},
        {"TEMP", (root / "temp").string()},
        {"NO_AT_BRIDGE", "1"},
        {"GDK_BACKEND", "x11"},
    };
    // An empty display leaves DISPLAY unset, as child_env drops the inherited one; the no-display
    // start-failure case needs this.
    if (!display.empty()) e["DISPLAY"] = display;
    return e;
  }
};

// The tools print window names in the locale's encoding; the test reads UTF-8
// whatever locale (or none) it was started with.
std::string run_tool(const std::vector<std::string>& argv, const std::string& display,
                     const fs::path& dir) {
  Proc p(argv, child_env({{"DISPLAY", display}, {"LC_ALL", "C.UTF-8"}}), dir);
  // A tool that fails to start or runs past 20 s answers empty text.
  if (!p.started() || !p.wait(20s)) return {};
  return p.out();
}

// A mapped top-level window whose title is `title`, as xwininfo lists it.
std::string find_window(const std::string& title, const std::string& display, const fs::path& dir,
                        std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Matches xwininfo lines such as 0x400007 "Title": and captures the id.
  std::regex line("^\\s*(0x[0-9a-f]+) \"" + title + "\":");
  while (std::chrono::steady_clock::now() < end) {
    std::istringstream tree(run_tool({"xwininfo", "-root", "-children"}, display, dir));
    for (std::string l; std::getline(tree, l);) {
      std::smatch m;
      if (!std::regex_search(l, m, line)) continue;
      auto info = run_tool({"xwininfo", "-id", m[1]}, display, dir);
      // A listed window counts only once xwininfo reports it viewable; otherwise the search
      // repeats every 200 ms until the limit.
      if (info.find("Map State: IsViewable") != std::string::npos) return m[1];
    }
    std::this_thread::sleep_for(200ms);
  }
  return {};
}

void send_delete(const std::string& display, const std::string& id) {
  // The id is xwininfo's hex text, such as 0x400007.
  ASSERT_TRUE(send_wm_delete(display, std::stoul(id, nullptr, 16)));
}

std::string field(const std::string& text, const std::string& label) {
  // The first "label: number" pair in the text, so "Width: 1100" gives "1100"; no match gives
  // empty.
  std::regex re(label + ":\\s*(-?\\d+)");
  std::smatch m;
  return std::regex_search(text, m, re) ? m[1].str() : "";
}

// The exact standard error text expected from a failed start, with the error in the middle.
std::string start_failure_text(const std::string& error) {
  return "客户端启动失败：\n\n" + error +
         "\n\n如果上面提到 WebKit / WebView，请先安装系统的\n"
         "“WebKitGTK 4.1”（libwebkit2gtk-4.1-0）再重新打开本软件。";
}

// The CSP source for a script's hash: base64 of the SHA-256 digest, in quotes. The 32-byte digest
// encodes to 44 characters, which fits the 64-byte buffer with its NUL.
std::string sha256_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A value wrapped in `levels` arrays: nested(2) is [[1]].
json nested(int levels) {
  json v = 1;
  for (int i = 0; i < levels; ++i) v = json::array({v});
  return v;
}

// The policy every served page gets; index.html adds a script-src naming its two script hashes.
constexpr const char* kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'";

// --- the shell with the test pages -------------------------------------------

TEST(ShellBridge, PageSeesBridgeEventsAndPolicy) {
  // A loopback server that counts every request; the page must never reach it.
  httplib::Server server;
  std::atomic<int> hits{0};
  server.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("hit", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  // Any free port, passed to the harness so the page can try to reach it.
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });

  Sandbox box;
  Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  // The harness runs as its own process under the sandbox and the private display, and prints its
  // findings as one JSON line.
  Proc harness({TAVO_HARNESS, "--port", std::to_string(port)}, child_env(box.env(x.display())),
               box.root);
  ASSERT_TRUE(harness.started());
  auto code = harness.wait(120s);
  // The server stops only after the harness has exited or timed out.
  server.stop();
  serving.join();
  ASSERT_TRUE(code.has_value()) << "no report; stderr:\n" << harness.err();
  ASSERT_EQ(*code, 0) << harness.err();

  json report;
  std::istringstream lines(harness.out());
  // The last line starting with {"report" wins.
  for (std::string l; std::getline(lines, l);)
    if (l.starts_with("{\"report\"")) report = json::parse(l)["report"];
  ASSERT_TRUE(report.is_object()) << harness.out() << harness.err();
  SCOPED_TRACE(report.dump(2));
  EXPECT_EQ(report["errors"], json::array());

  // The bridge exists, frozen, before the page's first script line.
  EXPECT_EQ(report["firstLine"]["type"], "object");
  EXPECT_EQ(report["firstLine"]["frozen"], true);
  EXPECT_EQ(report["firstLine"]["keys"], json({"invoke", "listen"}));
  EXPECT_EQ(report["firstLine"]["stillThere"], true);
  EXPECT_EQ(report["jsText"], "岚栖馆");  // scripts are read as UTF-8

  // Each invoke the page made, and how its promise ended.
  struct Case {
    const char* name;
    json expected;
  } cases[] = {
      {"echoTask",
       {{"outcome", "resolved"}, {"value", {{"list", {1, "岚栖馆", nullptr, true}}, {"n", 2.5}}}}},
      {"failText",
       {{"outcome", "rejected"}, {"type", "string"}, {"error", "下载失败：\"x\"</script>"}}},
      {"unknown",
       {{"outcome", "rejected"},
        {"type", "string"},
        {"error", "Command no_such_command not found"}}},
      {"missingArgs",
       {{"outcome", "rejected"},
        {"type", "string"},
        {"error",
         "invalid args `text` for command `h_fail`: command h_fail missing required key text"}}},
      {"badArgs",
       {{"outcome", "rejected"},
        {"type", "string"},
        {"error",
         "invalid args `text` for command `h_fail`: invalid type: integer `7`, expected a "
         "string"}}},
      // Nested 50,000 levels deep: refused, and the process goes on.
      {"deepRaw",
       {{"outcome", "rejected"}, {"type", "string"}, {"error", "参数嵌套超过 128 层，已拒绝"}}},
      {"afterDeep", {{"outcome", "resolved"}, {"value", "still here"}}},
      {"withinLimit", {{"outcome", "resolved"}, {"value", nested(100)}}},
      // Half an emoji reads as U+FFFD; a whole one and an escaped backslash stay.
      {"loneSurrogates",
       {{"outcome", "resolved"},
        {"value",
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xF0\x9F\x98\x80"
         "d\\ud800"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(report["invokes"][c.name], c.expected) << c.name;
  // For a value that cannot be serialised, only the outcome and type are checked; its message is
  // not fixed.
  EXPECT_EQ(report["invokes"]["unserialisable"]["outcome"], "rejected");
  EXPECT_EQ(report["invokes"]["unserialisable"]["type"], "string");

  // 1000 events from four threads, 250 each, must arrive in order with well-formed names and
  // payloads.
  const json& ev = report["events"];
  EXPECT_EQ(ev["count"], 1000);
  EXPECT_EQ(ev["inOrder"], true);
  EXPECT_EQ(ev["badPayloads"], 0);
  EXPECT_EQ(ev["badNames"], 0);
  EXPECT_EQ(ev["removedCalls"], 0);
  EXPECT_EQ(ev["perThread"], json({250, 250, 250, 250}));

  const json& pol = report["policy"];
  EXPECT_EQ(pol["remoteImage"], "error");
  EXPECT_EQ(pol["dataImage"], "load:1");
  EXPECT_EQ(pol["fetch"], "rejected");
  EXPECT_EQ(pol["inlineScriptRan"], false);
  // Blocked by the page's policy itself, not merely by the network failing.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const json& seen = report["violations"];
  // Each blocked request must appear as a policy violation naming its directive and address.
  for (const auto& [directive, blocked] :
       {std::pair{"img-src", base + "/remote.png"}, {"connect-src", base + "/fetch"}}) {
    json v{{"directive", directive}, {"blocked", blocked}};
    EXPECT_TRUE(std::find(seen.begin(), seen.end(), v) != seen.end()) << v.dump();
  }

  // The popup opens to null, and a navigation away leaves the page at its own address.
  EXPECT_EQ(report["navigation"]["popupIsNull"], true);
  EXPECT_EQ(report["navigation"]["stayed"], "tavo://app/index.html");
  EXPECT_EQ(hits.load(), 0) << "the page reached the loopback server";
}

// --- the program's own window -----------------------------------------------

TEST(ProgramWindow, OpensCentredWithItsSizeAndClosesWithExitZero) {
  Sandbox box;
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  // The real program, run with the sandbox and the private display.
  Proc prog({TAVO_PROGRAM}, child_env(box.env(x.display())), box.root);
  ASSERT_TRUE(prog.started());
  fs::path tools = box.root / "tools";
  fs::create_directories(tools);

  // Looked for by title for up to 90 s, as the start may be slow.
  std::string id = find_window("岚栖馆", x.display(), tools, 90s);
  ASSERT_FALSE(id.empty()) << "no window; stderr:\n" << prog.err();

  auto info = run_tool({"xwininfo", "-id", id}, x.display(), tools);
  EXPECT_EQ(field(info, "Width"), "1100") << info;
  EXPECT_EQ(field(info, "Height"), "720") << info;
  EXPECT_EQ(field(info, "Absolute upper-left X"), "410") << info;  // (1920 - 1100) / 2
  EXPECT_EQ(field(info, "Absolute upper-left Y"), "180") << info;  // (1080 - 720) / 2

  auto hints = run_tool({"xprop", "-id", id, "WM_NORMAL_HINTS"}, x.display(), tools);
  EXPECT_NE(hints.find("program specified minimum size: 960 by 640"), std::string::npos) << hints;
  // A minimum size and no maximum, so the window can grow.
  EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;

  auto props = run_tool({"xprop", "-id", id, "_NET_WM_NAME", "WM_WINDOW_ROLE", "_NET_WM_ICON"},
                        x.display(), tools);
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"岚栖馆\""), std::string::npos) << props;
  EXPECT_NE(props.find("WM_WINDOW_ROLE(STRING) = \"main\""), std::string::npos) << props;
  // The window's icon is 16 by 16, matching the embedded RGBA icon.
  EXPECT_NE(props.find("Icon (16 x 16)"), std::string::npos) << props;

  // A delete request from the window manager must end the program with exit code 0.
  send_delete(x.display(), id);
  auto code = prog.wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running after the window was closed";
  EXPECT_EQ(*code, 0) << prog.err();
}

// --- the start-failure message ----------------------------------------------

TEST(StartFailure, WithoutDisplayTheMessageGoesToStandardError) {
  // One case forces the build failure through the environment seam, the other has no display at
  // all; both must print the message to standard error and still exit 0.
  struct Case {
    const char* name;
    const char* forced;  // the test seam's error text, or none
    std::string expected_error;
  } cases[] = {
      {"forced", "模拟的构建失败：找不到 WebKit", "模拟的构建失败：找不到 WebKit"},
      {"no display", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    auto env = box.env("");
    if (c.forced) env["TAVO_TEST_FORCE_BUILD_FAILURE"] = c.forced;
    Proc prog({TAVO_PROGRAM}, child_env(env), box.root);
    ASSERT_TRUE(prog.started());
    auto code = prog.wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    auto err = prog.err();
    if (c.forced) {
      EXPECT_EQ(err, start_failure_text(c.expected_error) + "\n");
    } else {
      EXPECT_TRUE(err.starts_with("客户端启动失败：\n\n")) << err;
      EXPECT_TRUE(err.ends_with("再重新打开本软件。\n")) << err;
      // Without a forced text the shell's own error fills the middle, so the text is longer than
      // the template with an empty error plus its newline.
      EXPECT_GT(err.size(), start_failure_text("").size() + 1) << "the shell's error is missing";
    }
  }
}

TEST(StartFailure, WithDisplayAModalDialogStaysOnTopAndClosingItExitsZero) {
  Sandbox box;
  Xvfb x;
  ASSERT_FALSE(x.display().empty());
  auto env = box.env(x.display());
  env["TAVO_TEST_FORCE_BUILD_FAILURE"] = "模拟的构建失败";
  Proc prog({TAVO_PROGRAM}, child_env(env), box.root);
  ASSERT_TRUE(prog.started());
  fs::path tools = box.root / "tools";
  fs::create_directories(tools);

  // The dialog has its own title, not the main window's.
  std::string id = find_window("塔沃图片下载器", x.display(), tools, 60s);
  ASSERT_FALSE(id.empty()) << "no dialog; stderr:\n" << prog.err();
  auto state =
      run_tool({"xprop", "-id", id, "_NET_WM_STATE", "WM_TRANSIENT_FOR"}, x.display(), tools);
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_MODAL"), std::string::npos) << state;
  // Modal and above, yet transient for no window.
  EXPECT_NE(state.find("WM_TRANSIENT_FOR:  not found"), std::string::npos) << state;
  // The main window must not be open.
  EXPECT_EQ(find_window("岚栖馆", x.display(), tools, 0s), "") << "the main window opened";

  send_delete(x.display(), id);
  auto code = prog.wait(30s);
  ASSERT_TRUE(code.has_value()) << "still running after the dialog was closed";
  EXPECT_EQ(*code, 0);
}

// --- the embedded pages -----------------------------------------------------

TEST(EmbeddedPages, ServedPagesEqualTheSourcesWithTheirPolicy) {
  // Every regular file under src except icons/ must be served byte for byte with its content type,
  // and the embedded list must be exactly those files.
  const fs::path src = fs::path(TAVO_SOURCE_DIR) / "src";
  const auto ctx = tavo::app_context();
  std::vector<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    auto rel = fs::relative(e.path(), src).generic_string();
    if (!e.is_regular_file() || rel.starts_with("icons/")) continue;
    on_disk.push_back("/" + rel);
    SCOPED_TRACE(rel);
    auto page = tavo::gui::serve_page(ctx.pages, "/" + rel);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body == read_file(e.path())) << "served bytes differ from the file";
    EXPECT_EQ(page.content_type, tavo::gui::content_type_for(rel));
  }
  std::vector<std::string> embedded;
  for (const auto& f : ctx.pages.files) embedded.emplace_back(f.path);
  // Only the disk list is sorted, so the embedded table must already be in path order.
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_EQ(embedded, on_disk);

  // The hashes are recomputed from the sources, so a script edited without a rebuilt page map
  // fails here.
  EXPECT_EQ(ctx.pages.main_js_hash, sha256_source(read_file(src / "main.js")));
  EXPECT_EQ(ctx.pages.app_js_hash, sha256_source(read_file(src / "app.js")));
  EXPECT_EQ(tavo::gui::serve_page(ctx.pages, "/index.html").content_policy,
            std::string(kBasePolicy) + "; script-src 'self' " + ctx.pages.main_js_hash + " " +
                ctx.pages.app_js_hash);
  EXPECT_EQ(tavo::gui::serve_page(ctx.pages, "/main.js").content_policy, kBasePolicy);
  // 16 × 16 pixels at 4 bytes each: 1024 bytes.
  EXPECT_EQ(ctx.icon_rgba.size(), 16u * 16u * 4u);
}

TEST(EmbeddedPages, MissingOrDamagedPagesAreNotServedAsPages) {
  // The one file is answered 500, not served as a page; lookups are exact, so a missing path, one
  // without its leading slash and one in another case each answer 404.
  const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  const tavo::gui::PageFile files[] = {{"/bad.html", {garbage, sizeof garbage}, 10}};
  tavo::gui::PageMap map{files, "", ""};
  struct Case {
    const char* path;
    int status;
  } cases[] = {{"/bad.html", 500}, {"/nope.html", 404}, {"bad.html", 404}, {"/BAD.HTML", 404}};
  for (const auto& c : cases)
    EXPECT_EQ(tavo::gui::serve_page(map, c.path).status, c.status) << c.path;
}

// The type follows the last extension regardless of case; a dot in a folder name does not count.
TEST(EmbeddedPages, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/index.html", "text/html"},
               {"/main.js", "text/javascript"},
               {"/styles.css", "text/css"},
               {"/a/B.PNG", "image/png"},
               {"/x.svg", "image/svg+xml"},
               {"/noext", "application/octet-stream"},
               {"/dir.v2/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(tavo::gui::content_type_for(c.path), c.type) << c.path;
}

}  // namespace
