// The inline commands and the download module's folder commands, end to end
// through tavo-probe with stub programs first on PATH that record their
// arguments. The probe exits only after the programs it started (and their
// fall-backs) have, so the records are complete when it returns.
#include "src-native/inline_cmds.h"

#include <gtest/gtest.h>

#include "tests/unit/probe_run.h"

namespace tavo {
namespace {

namespace fs = std::filesystem;
using testing::ProbeOut;
using testing::read_file;
using testing::run_probe;
using testing::TempDir;
using testing::write_file;
using testing::write_stub;
using json_o = nlohmann::ordered_json;

// Builds one request line for the probe: `cmd` first, then `args`, dumped as compact one-line
// JSON; the ordered type keeps that key order.
std::string req(const std::string& cmd, const json_o& args) {
  return json_o{{"cmd", cmd}, {"args", args}}.dump();
}

// Runs one command per case and checks its answer: an error text, or success.
struct CmdCase {
  std::string cmd;
  json_o args;
  std::string error;  // empty: must succeed
};

// Matches case i to answer id i+1, so cases must be listed in the order their requests were sent.
// A case with an empty error must answer `ok: true`; any other case must carry exactly that error
// text. A missing answer stops the whole check and prints the probe's raw output.
void expect_answers(const ProbeOut& out, const std::vector<CmdCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto a = out.answer(static_cast<int>(i + 1));
    const auto& c = cases[i];
    ASSERT_TRUE(a.is_object()) << "no answer for " << c.cmd << " " << c.args.dump() << "\n"
                               << out.raw;
    if (c.error.empty())
      EXPECT_EQ(a["ok"], true) << c.cmd << " " << c.args.dump() << ": " << a.dump();
    else
      EXPECT_EQ(a["error"], c.error) << c.cmd << " " << c.args.dump();
  }
}

// Sends every case as one request line, in order, in a single probe run whose working folder is
// `dir/work`, so answer ids follow the case order.
ProbeOut run_cases(const TempDir& dir, const testing::ProbeEnv& env,
                   const std::vector<CmdCase>& cases) {
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(req(c.cmd, c.args));
  return run_probe(dir / "work", env, lines);
}

// The host is lower-cased, and user info and the port are dropped. An `@` counts only before the
// first `?` or `#`, and the last such `@` wins ("a@b@c" gives "c"). An empty authority or a
// missing scheme gives "".
TEST(LinkHost, TakesTheHostPart) {
  struct Case {
    std::string url, host;
  } cases[] = {
      {"https://Help.Tavo-Velmo.invalid/a", "help.tavo-velmo.invalid"},
      {"http://u:p@h.example:8080/x?y#z", "h.example"},
      {"https://a@b@c/", "c"},
      {"https://h?x=@evil", "h"},
      {"https://h#@evil", "h"},
      {"https://:80/", ""},
      {"no scheme", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_cmds::link_host(c.url), c.host) << c.url;
  // The built-in list of hosts allowed for external links holds exactly three entries.
  EXPECT_EQ(inline_cmds::external_link_hosts().size(), 3u);
}

// Any number of leading byte-order marks go (the first case has two), CRLF and lone CR both become
// LF, and surrounding blank lines and spaces are trimmed. A mark that is not at the start stays in
// place.
TEST(Documents, Normalised) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "a\r\nb\rc\n",
       "a\nb\nc"},
      {"\r\n\r\n x \r\r\n", "x"},
      {"\xEF\xBB\xBF", ""},
      {"a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_cmds::normalize_document(c.in), c.out);
}

// Command names are case-sensitive ("Exe_Dir" is unknown). `legal_text` trims its kind, including
// the ideographic space, but matches it case-sensitively. A missing required key gets a fixed
// error format naming the key and the command.
TEST(InlineCommands, BuiltInAnswers) {
  TempDir dir;
  auto env = testing::isolated_env(dir.path());
  std::vector<CmdCase> cases = {
      {"exe_dir", json_o::object(), ""},
      {"version_cmp", {{"a", "1.10"}, {"b", "1.9"}}, ""},
      {"version_cmp", {{"a", " 5.5"}, {"b", "5.5.1 "}}, ""},
      {"version_cmp", json_o::object(),
       "invalid args `a` for command `version_cmp`: command version_cmp missing required key a"},
      {"legal_text", {{"kind", " legal "}}, ""},
      {"legal_text", {{"kind", "\u3000用户协议"}}, ""},
      {"legal_text", {{"kind", "Legal"}}, "未知的文档类型"},
      {"legal_text", json_o::object(),
       "invalid args `kind` for command `legal_text`: command legal_text missing required key "
       "kind"},
      {"Exe_Dir", json_o::object(), "Command Exe_Dir not found"},
  };
  auto out = run_cases(dir, env, cases);
  expect_answers(out, cases);
  // `exe_dir` answers the folder the probe binary lives in.
  EXPECT_EQ(out.answer(1)["value"], fs::path(TAVO_PROBE).parent_path().string());
  // Parts compare as numbers, so "1.10" is newer than "1.9" and the answer is 1.
  EXPECT_EQ(out.answer(2)["value"], 1);
  // After trimming, "5.5" is a prefix of "5.5.1", and the shorter version is the older one (-1).
  EXPECT_EQ(out.answer(3)["value"], -1);
  // Ids 5 and 6 are the two accepted `legal_text` cases. Each answers an object whose first key is
  // `title`, with a text that starts with that title and is already normalised.
  for (int id : {5, 6}) {
    auto v = out.answer(id)["value"];
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v.begin().key(), "title");
    std::string text = v["text"];
    EXPECT_EQ(text.rfind(v["title"].get<std::string>(), 0), 0u) << text;
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("\xEF\xBB\xBF"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
  }
  EXPECT_EQ(out.answer(5)["value"]["title"], "法律说明");
  EXPECT_EQ(out.answer(6)["value"]["title"], "用户协议");
}

// `hard_exit` ends the probe with status 0 before it writes any answer, so the `exe_dir` request
// after it is never answered and the output stays empty.
TEST(InlineCommands, HardExitEndsAtOnce) {
  TempDir dir;
  auto out = run_probe(dir / "work", testing::isolated_env(dir.path()),
                       {req("hard_exit", json_o::object()), req("exe_dir", json_o::object())});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.raw, "");
}

// The checks run in a fixed order: blank path, then existence, then the `.exe` suffix, then
// containment in the canonical program folder, and only then the launch. Error texts show the
// trimmed path.
TEST(InlineCommands, LaunchFileOnlyInsideTheProgramFolder) {
  TempDir dir;
  // A copy of the probe makes a program folder that the test owns.
  fs::path app = dir / "app";
  fs::create_directories(app);
  // The probe's folder is the program folder, so running this copy makes `app` the only place
  // files may be launched from.
  fs::copy_file(TAVO_PROBE, app / "tavo-probe");
  const fs::path marker = dir / "launched";
  // A runnable script with an upper-case suffix; the marker it writes proves it was really
  // started.
  write_file(app / "SETUP.EXE", "#!/bin/sh\necho ran > '" + marker.string() + "'\n");
  fs::permissions(app / "SETUP.EXE", fs::perms::owner_all);
  write_file(app / "plain.exe", "not a program");
  // Passes every check but has no execute bit, so the launch itself fails with the OS error text.
  fs::permissions(app / "plain.exe", fs::perms::owner_read | fs::perms::owner_write);
  write_file(app / "notes.txt", "x");
  // A sibling whose name starts with "app" must still be refused, which rules out a plain
  // string-prefix test on the path.
  write_file(dir / "app2" / "x.exe", "#!/bin/sh\n");
  write_file(dir / "outside.exe", "#!/bin/sh\n");
  // A link inside the folder that points outside is refused, so the path is resolved before the
  // containment check.
  fs::create_symlink(dir / "outside.exe", app / "link.exe");
  // Canonical form is used because the refusal text names the folder with all links resolved.
  const std::string folder = fs::canonical(app).string();
  const std::string refused = "只允许启动本程序目录下的文件：" + folder;

  auto env = testing::isolated_env(dir.path());
  // Runs the copy, so that the probe's own folder is `app`.
  env.probe = (app / "tavo-probe").string();
  std::vector<CmdCase> cases = {
      {"launch_file", {{"path", " \t "}}, "路径为空"},
      {"launch_file",
       {{"path", (app / "missing.txt").string()}},
       "文件不存在：" + (app / "missing.txt").string()},
      {"launch_file",
       {{"path", (app / "notes.txt").string() + " "}},
       "只允许启动程序文件（.exe），收到的是：" + (app / "notes.txt").string()},
      {"launch_file", {{"path", (dir / "app2" / "x.exe").string()}}, refused},
      {"launch_file", {{"path", (app / ".." / "outside.exe").string()}}, refused},
      {"launch_file", {{"path", (app / "link.exe").string()}}, refused},
      {"launch_file",
       {{"path", (app / "plain.exe").string()}},
       "启动失败：Permission denied (os error 13)"},
      {"launch_file", {{"path", "\u3000" + (app / "SETUP.EXE").string()}}, ""},
  };
  auto out = run_cases(dir, env, cases);
  expect_answers(out, cases);
  EXPECT_EQ(read_file(marker), "ran\n");
}

TEST(InlineCommands, RevealFileShowsTheFileOrItsFolder) {
  TempDir dir;
  auto env = testing::isolated_env(dir.path());
  // `reveal_file` first asks the file manager over the bus for the file's URI. When that fails or
  // the bus tool is missing, it opens the parent folder with xdg-open.
  const fs::path stubs = dir / "stubs", xdg_log = dir / "xdg-open.log", bus_log = dir / "gdbus.log";
  const std::string file = (dir / "pics" / "a b'c.jpg").string();

  // The file manager's call fails: the parent folder opens instead.
  write_stub(stubs, "xdg-open", xdg_log);
  write_stub(stubs, "gdbus", bus_log, 1);
  // The stubs come first on PATH, so they shadow any real xdg-open or gdbus.
  env.path_only = stubs.string() + ":/usr/bin:/bin";
  auto out = run_cases(dir, env,
                       {{"reveal_file", {{"path", " " + file + " "}}, ""},
                        {"reveal_file", {{"path", "  "}}, "路径为空"}});
  // Only the error field of these cases is checked; their args appear in failure messages only.
  expect_answers(out, {{"reveal_file", {}, ""}, {"reveal_file", {}, "路径为空"}});
  ASSERT_TRUE(fs::exists(xdg_log)) << out.raw;
  EXPECT_EQ(read_file(xdg_log), (dir / "pics").string() + "\n");
  std::string bus = read_file(bus_log);
  EXPECT_NE(bus.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos) << bus;
  // The URI percent-encodes the space and the apostrophe, and the bus tool receives it inside a
  // single-quoted array literal.
  auto uri = inline_cmds::file_uri(file);
  EXPECT_NE(bus.find("['" + uri + "']\n"), std::string::npos) << bus;
  EXPECT_NE(uri.find("a%20b%27c.jpg"), std::string::npos) << uri;

  // Without the bus tool the folder opens straight away; without either the
  // command fails.
  fs::remove(stubs / "gdbus");
  fs::remove(xdg_log);
  env.path_only = stubs.string();
  out = run_cases(dir, env, {{"reveal_file", {{"path", file}}, ""}});
  EXPECT_EQ(out.answer(1)["ok"], true) << out.raw;
  ASSERT_TRUE(fs::exists(xdg_log)) << out.raw;
  EXPECT_EQ(read_file(xdg_log), (dir / "pics").string() + "\n");

  // A PATH naming a folder that does not exist leaves neither tool, so the command fails with the
  // OS "not found" error.
  env.path_only = (dir / "empty").string();
  out = run_cases(dir, env, {{"reveal_file", {{"path", file}}, ""}});
  EXPECT_EQ(out.answer(1)["error"], "打开资源管理器失败：No such file or directory (os error 2)");
}

// The order shows here: a blank link gets the not-built-in error, then the scheme must be exactly
// lower-case http or https, then the host must be allowed, and only then are the characters
// checked. That is why "evil.example/a b" reports the host, not the space.
TEST(InlineCommands, OpenExternalChecksInOrder) {
  TempDir dir;
  auto env = testing::isolated_env(dir.path());
  const fs::path stubs = dir / "stubs", log = dir / "xdg-open.log";
  write_stub(stubs, "xdg-open", log);
  env.path_only = stubs.string();
  // User info, an upper-case host, a port, a query with a percent escape and a fragment are all
  // accepted. Only the surrounding whitespace is removed before the link reaches xdg-open.
  const std::string opened = "https://user@WWW.Tavo-Velmo.invalid:8080/a/b?x=1&y=%20#top";
  std::vector<CmdCase> cases = {
      {"open_external", {{"url", " \u3000"}}, "该链接未内置（要在 settings 里配置后重新编译）"},
      {"open_external", {{"url", "HTTP://tavo-velmo.invalid/"}}, "只允许打开 http/https 链接"},
      {"open_external", {{"url", "ftp://tavo-velmo.invalid/"}}, "只允许打开 http/https 链接"},
      {"open_external", {{"url", "https://evil.example/a b"}}, "该链接不允许打开"},
      {"open_external", {{"url", "https://tavo-velmo.invalid.evil.example/"}}, "该链接不允许打开"},
      {"open_external", {{"url", "https://tavo-velmo.invalid@evil.example/"}}, "该链接不允许打开"},
      {"open_external", {{"url", "https:///tavo-velmo.invalid"}}, "该链接不允许打开"},
      {"open_external", {{"url", "https://help.tavo-velmo.invalid/a b"}}, "链接包含不支持的字符"},
      {"open_external", {{"url", "https://tavo-velmo.invalid/图"}}, "链接包含不支持的字符"},
      {"open_external", {{"url", "https://tavo-velmo.invalid/\"x"}}, "链接包含不支持的字符"},
      {"open_external", {{"url", " " + opened + "\n"}}, ""},
  };
  auto out = run_cases(dir, env, cases);
  expect_answers(out, cases);
  ASSERT_TRUE(fs::exists(log)) << out.raw;
  EXPECT_EQ(read_file(log), opened + "\n");

  env.path_only = (dir / "empty").string();
  out = run_cases(dir, env, {{"open_external", {{"url", "https://help.tavo-velmo.invalid/"}}, ""}});
  EXPECT_EQ(out.answer(1)["error"], "打开浏览器失败：No such file or directory (os error 2)");
}

// Blank paths are refused. The folder and all its missing parents are made before opening, and
// making one over an existing file fails with "Not a directory".
TEST(FolderCommands, OpenFolderCreatesAndOpens) {
  TempDir dir;
  auto env = testing::isolated_env(dir.path());
  const fs::path stubs = dir / "stubs", log = dir / "xdg-open.log";
  write_stub(stubs, "xdg-open", log);
  env.path_only = stubs.string();
  const fs::path fresh = dir / "pics" / "new" / "deeper";
  write_file(dir / "a-file", "x");
  std::vector<CmdCase> cases = {
      {"open_folder", {{"path", "   "}}, "请先设置保存目录"},
      {"open_folder",
       {{"path", (dir / "a-file").string()}},
       "创建目录失败：Not a directory (os error 20)"},
      {"open_folder", {{"path", " " + fresh.string()}}, ""},
  };
  auto out = run_cases(dir, env, cases);
  expect_answers(out, cases);
  EXPECT_TRUE(fs::is_directory(fresh));
  ASSERT_TRUE(fs::exists(log)) << out.raw;
  EXPECT_EQ(read_file(log), fresh.string() + "\n");

  env.path_only = (dir / "empty").string();
  const fs::path other = dir / "other";
  // The folder is still created when no opener is found; only the opening step fails.
  out = run_cases(dir, env, {{"open_folder", {{"path", other.string()}}, ""}});
  EXPECT_EQ(out.answer(1)["error"], "打开文件夹失败：No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(other));
}

// In this environment every accepted call answers null. `title` may be absent, null or a string,
// and any other type is an argument error.
TEST(FolderCommands, PickFolderWithoutWindowAnswersNull) {
  TempDir dir;
  std::vector<CmdCase> cases = {
      {"pick_folder", json_o::object(), ""},
      {"pick_folder", {{"title", nullptr}}, ""},
      {"pick_folder", {{"title", " 选择文件夹 "}}, ""},
      {"pick_folder",
       {{"title", 5}},
       "invalid args `title` for command `pick_folder`: invalid type: integer `5`, expected a "
       "string"},
  };
  auto out = run_cases(dir, testing::isolated_env(dir.path()), cases);
  expect_answers(out, cases);
  for (int id : {1, 2, 3}) EXPECT_TRUE(out.answer(id)["value"].is_null());
}

}  // namespace
}  // namespace tavo
