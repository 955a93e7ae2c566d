// The command-line modes, run as a user would: the real program, with every
// user folder under a private temporary folder and no proxy of the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/api.h"
#include "tests/unit/loopback.h"
#include "tests/unit/probe_run.h"

namespace tavo::testing {
namespace {

// The built program under test, found through the build folder that TAVO_BINARY_DIR names at
// compile time; kLibrary is the library image it is expected to release, compared byte for byte.
const std::string kProgram = TAVO_BINARY_DIR "/src-native/tavo-image-downloader";
const std::string kLibrary = TAVO_BINARY_DIR "/core/libmerun_core.so";
// The exact stderr text expected when neither the temporary folder nor the program folder can take
// the library; tests compare it with one trailing newline, and the changelog carries it as its
// error field.
const std::string kReleaseFailed =
    "数据组件释放失败：临时目录与程序目录都不可写，请关闭安全软件后重试";

struct ProgramRun {
  int status = -1;
  std::string out, err;
};

ProgramRun run_program(const fs::path& work, ProbeEnv env, const std::string& program,
                       const std::vector<std::string>& args) {
  env.probe = program;
  std::string cmd = "env";
  for (const auto& u : env.unset) cmd += " -u " + u;
  for (const auto& [k, v] : env.set) cmd += " " + k + "=" + sh_quote(v);
  // Under the sanitizers the GUI libraries' own allocations are not ours.
  cmd += " ASAN_OPTIONS=detect_leaks=0 " + sh_quote(program);
  for (const auto& a : args) cmd += " " + sh_quote(a);
  auto out = work / "out.txt", err = work / "err.txt";
  cmd += " > " + sh_quote(out.string()) + " 2> " + sh_quote(err.string()) + " < /dev/null";
  ProgramRun r;
  int raw = std::system(cmd.c_str());
  // A run that did not end by exit, for example one killed by a signal, reads as -1, the same
  // value a ProgramRun starts with.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

// The software-name service is asked through a proxy at a closed loopback
// port, so no name lookup ever leaves the machine.
ProbeEnv user_env(const TempDir& dir) {
  ProbeEnv env = isolated_env(dir.path());
  // The server is created, its port read, and the server destroyed when the lambda returns. The
  // port was bound a moment ago and nothing listens on it now, so a proxy there refuses every
  // connection.
  int closed = [] {
    testutil::RawServer s([](int, const std::string&) { return false; });
    return s.port();
  }();
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed);
  env.set["HTTPS_PROXY"] = proxy;
  env.set["HTTP_PROXY"] = proxy;
  // Proxy exemptions are removed so the loopback proxy set above is the one in effect;
  // REQUEST_METHOD is removed along with them.
  env.unset.push_back("NO_PROXY");
  env.unset.push_back("no_proxy");
  env.unset.push_back("REQUEST_METHOD");
  return env;
}

// Trailing slashes are stripped before the page name is added, so a base ending in "docs//" gives
// "docs/velmo.html" and never a double slash.
std::string help_url() {
  std::string base = core_settings().help_url_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/velmo.html";
}

// The second argument list shows that words after the first argument are ignored and the output
// stays identical. The expected text has its keys in alphabetical order, a two-space indent and a
// final newline. After both runs, the released copy under the private temp folder must equal the
// built library byte for byte.
TEST(CommandLine, AppInfoPrintsPrettyJsonAndReleasesTheLibrary) {
  TempDir dir;
  fs::path program = fs::path(kProgram);
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--app-info"}, {"--app-info", "--net-info", "x"}}) {
    ProgramRun r = run_program(dir.path(), user_env(dir), kProgram, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n"
              "  \"exe_dir\": \"" +
                  program.parent_path().string() + "\",\n" + "  \"exe_path\": \"" +
                  program.string() + "\",\n" + "  \"help_url\": \"" + help_url() + "\",\n" +
                  "  \"latest_version\": \"5.5\",\n"
                  "  \"soft_id\": \"velmo\",\n"
                  "  \"soft_name\": \"岚栖馆\",\n"
                  "  \"version\": \"5.5\"\n"
                  "}\n");
  }
  fs::path released = dir.path() / "temp" / "tavo-velmo" / "5.5" / "tavo_velmo.so";
  EXPECT_EQ(read_file(released), read_file(kLibrary));
}

// The proxy port is closed, so the software-name service cannot be reached. --soft-info then
// answers from configuration with "from": "config" and the error text. --changelog, followed by an
// ignored extra argument, still exits 0 with an empty entries array and the same error.
TEST(CommandLine, SoftInfoAndChangelogFallBack) {
  TempDir dir;
  ProgramRun soft = run_program(dir.path(), user_env(dir), kProgram, {"--soft-info"});
  EXPECT_EQ(soft.status, 0) << soft.err;
  EXPECT_EQ(soft.out,
            "{\n"
            "  \"error\": \"服务器连不上，请检查网络后重试\",\n"
            "  \"from\": \"config\",\n"
            "  \"soft_id\": \"velmo\",\n"
            "  \"soft_name\": \"岚栖馆\"\n"
            "}\n");

  ProgramRun lg = run_program(dir.path(), user_env(dir), kProgram, {"--changelog", "--app-info"});
  EXPECT_EQ(lg.status, 0) << lg.err;
  auto v = nlohmann::json::parse(lg.out);
  EXPECT_EQ(v["current_version"], "5.5");
  EXPECT_EQ(v["entries"], nlohmann::json::array());
  EXPECT_EQ(v["error"], "服务器连不上，请检查网络后重试");
  // Checks the pretty layout as well as the values: the text ends in "}\n" and the empty array
  // sits on its own indented line.
  EXPECT_EQ(lg.out.substr(lg.out.size() - 2), "}\n");
  EXPECT_NE(lg.out.find("  \"entries\": [],\n"), std::string::npos) << lg.out;
}

TEST(CommandLine, NetInfoAnswersOffline) {
  // The built-in services lie under .invalid; the TXT lookup meets a fake
  // nslookup first on PATH, which names no usable echo service.
  TempDir dir;
  ProbeEnv env = user_env(dir);
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // A fake nslookup that only prints a resolver timeout. owner_all makes it executable, and
  // putting its folder first on PATH makes the program find it before the system one.
  std::ofstream(bin / "nslookup")
      << "#!/bin/sh\necho ';; connection timed out; no servers could be reached'\n";
  fs::permissions(bin / "nslookup", fs::perms::owner_all);
  env.set["PATH"] = bin.string() + ":" + std::getenv("PATH");
  ProgramRun r = run_program(dir.path(), env, kProgram, {"--net-info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"error\": \"服务器连不上，请检查网络后重试\",\n"
            "  \"ip\": \"\",\n"
            "  \"ip_source\": \"\",\n"
            "  \"visit_count\": 0\n"
            "}\n");
}

TEST(CommandLine, ReleaseFailureFailsEveryModeButTheChangelog) {
  // A private copy of the program whose folder cannot take the library
  // either: a folder stands where the file would go.
  TempDir dir;
  fs::path prog_dir = dir.path() / "app";
  // A directory created at the library's file name, so no file can be written there.
  fs::create_directories(prog_dir / "tavo_velmo.so");
  fs::copy_file(kProgram, prog_dir / "tavo-image-downloader");
  fs::permissions(prog_dir / "tavo-image-downloader", fs::perms::owner_all);
  ProbeEnv env = user_env(dir);
  write_file(dir.path() / "temp-file", "x");
  // TEMP names a regular file, so no temporary folder can be made under it.
  env.set["TEMP"] = (dir.path() / "temp-file").string();

  // Every mode that needs the library exits with status 2, prints nothing on stdout and writes
  // only the release message to stderr.
  for (const char* mode : {"--app-info", "--soft-info", "--net-info"}) {
    ProgramRun r =
        run_program(dir.path(), env, (prog_dir / "tavo-image-downloader").string(), {mode});
    EXPECT_EQ(r.status, 2) << mode;
    EXPECT_EQ(r.out, "") << mode;
    EXPECT_EQ(r.err, kReleaseFailed + "\n") << mode;
  }
  ProgramRun lg =
      run_program(dir.path(), env, (prog_dir / "tavo-image-downloader").string(), {"--changelog"});
  // The changelog still succeeds and reports the release failure inside its JSON.
  EXPECT_EQ(lg.status, 0);
  EXPECT_EQ(nlohmann::json::parse(lg.out)["error"], kReleaseFailed);
}

TEST(CommandLine, ProgramFolderCopyServesWhenTempCannot) {
  TempDir dir;
  fs::path prog_dir = dir.path() / "app";
  fs::create_directories(prog_dir);
  fs::copy_file(kProgram, prog_dir / "tavo-image-downloader");
  fs::permissions(prog_dir / "tavo-image-downloader", fs::perms::owner_all);
  // A foreign file of the image's size lies there already.
  write_file(prog_dir / "tavo_velmo.so", std::string(fs::file_size(kLibrary), '\0'));
  ProbeEnv env = user_env(dir);
  write_file(dir.path() / "temp-file", "x");
  env.set["TEMP"] = (dir.path() / "temp-file").string();

  ProgramRun r =
      run_program(dir.path(), env, (prog_dir / "tavo-image-downloader").string(), {"--app-info"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto v = nlohmann::json::parse(r.out);
  EXPECT_EQ(v["exe_dir"], prog_dir.string());
  EXPECT_EQ(v["exe_path"], (prog_dir / "tavo-image-downloader").string());
  EXPECT_EQ(read_file(prog_dir / "tavo_velmo.so"), read_file(kLibrary));
}

TEST(CommandLine, OtherFirstArgumentsStartTheWindow) {
  TempDir dir;
  // The first argument must match exactly; a different case, an "=value", a leading space or
  // another word starts the window even when --app-info follows.
  for (const char* arg : {"--APP-INFO", "--app-info=1", " --app-info", "x"}) {
    ProgramRun r = run_program(dir.path(), user_env(dir), kProgram, {arg, "--app-info"});
    // No display here: the window cannot open and says so.
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_NE(r.err.find("客户端启动失败"), std::string::npos) << arg << ": " << r.err;
  }
  // No window mode releases the library into the temp folder.
  EXPECT_FALSE(fs::exists(dir.path() / "temp" / "tavo-velmo"));
}

TEST(CommandLine, DesktopShortcutNamesTheLauncher) {
  const struct {
    std::vector<std::string> args;
    std::string file;
  } cases[] = {
      {{"--desktop-shortcut"}, "岚栖馆.desktop"},
      {{"--desktop-shortcut", "  "}, "岚栖馆.desktop"},
      {{"--desktop-shortcut", ""}, "岚栖馆.desktop"},
      {{"--desktop-shortcut", " 塔沃 ", "--app-info"}, "塔沃.desktop"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ProbeEnv env = user_env(dir);
    fs::path desktop = dir.path() / "home" / "Desktop";
    fs::create_directories(desktop);
    ProgramRun r = run_program(dir.path(), env, kProgram, c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = "已创建/覆盖桌面快捷方式：";
    // rfind(head, 0) == 0 is a starts-with test. The file path is then the text between the head
    // and the final newline.
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    ASSERT_EQ(r.out.back(), '\n');
    fs::path path = r.out.substr(head.size(), r.out.size() - head.size() - 1);
    EXPECT_EQ(path, desktop / c.file);
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  }
}

}  // namespace
}  // namespace tavo::testing
