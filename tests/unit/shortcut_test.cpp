// The desktop launcher: the cleaned name, the Exec quoting (read back the way
// launchers read it), the file's content, and the command end to end.
#include "src-native/shortcut.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/unit/probe_run.h"

namespace tavo::shortcut {
namespace {

namespace fs = std::filesystem;
using tavo::testing::mode_of;
using tavo::testing::read_file;
using tavo::testing::TempDir;
using tavo::testing::write_file;
using json_o = nlohmann::ordered_json;

TEST(ShortcutName, Cleaned) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"岚栖馆", "岚栖馆"},
      {"  岚栖馆\u3000", "岚栖馆"},
      {"a:b*c?..", "abc"},
      {"x/../y", "x..y"},
      {"a\"b<c>d|e\\f\x01g\x7Fh", "abcdefgh"},
      {"name . . ", "name"},
      {"..:: ", ""},
      {"*/?", ""},
      {" \t ", ""},
      {"a . \u3000", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

// What a launcher does with the Exec value: unescape the string, split it
// like a shell, undo %%.
std::vector<std::string> exec_argv(const std::string& file_text) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  // Text that GKeyFile cannot parse gives an empty argv.
  if (g_key_file_load_from_data(kf, file_text.data(), file_text.size(), G_KEY_FILE_NONE, nullptr)) {
    char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string e = exec ? exec : "";
    g_free(exec);
    std::string unpercent;
    for (std::size_t i = 0; i < e.size(); ++i) {
      unpercent += e[i];
      // A doubled %% collapses to one literal %, while a lone % is kept as it is.
      if (e[i] == '%' && i + 1 < e.size() && e[i + 1] == '%') ++i;
    }
    int argc = 0;
    char** argv = nullptr;
    // Quoting is undone shell-style; a parse failure leaves out empty, which the caller's size
    // check catches.
    if (g_shell_parse_argv(unpercent.c_str(), &argc, &argv, nullptr)) {
      for (int i = 0; i < argc; ++i) out.push_back(argv[i]);
      g_strfreev(argv);
    }
  }
  g_key_file_free(kf);
  return out;
}

// Returns the value with GKeyFile's escapes undone; a missing key or unparseable text gives an
// empty string.
std::string key_of(const std::string& file_text, const char* key) {
  GKeyFile* kf = g_key_file_new();
  std::string v;
  if (g_key_file_load_from_data(kf, file_text.data(), file_text.size(), G_KEY_FILE_NONE, nullptr)) {
    char* s = g_key_file_get_string(kf, "Desktop Entry", key, nullptr);
    v = s ? s : "";
    g_free(s);
  }
  g_key_file_free(kf);
  return v;
}

TEST(Launcher, ProgramPathSurvivesQuoting) {
  // Each path stresses one layer: shell metacharacters, a backslash, percent signs including the
  // field code %f, tab and newline that need key-file escapes, and a leading space.
  const char* paths[] = {
      "/opt/tavo/tavo-image-downloader",
      "/home/u/我的 程序/tavo",
      "/a$b`c\"d'e/x",
      "/back\\slash/x",
      "/50% off/%f",
      "/tab\there/new\nline/x",
      " /lead",
  };
  for (const char* p : paths) {
    std::string dir = fs::path(p).parent_path().string();
    // The name has spaces on both sides, so Name and Comment must keep them verbatim through
    // escaping.
    std::string text = launcher_text(" 名字 ", p, dir, "tavo-image-downloader");
    auto argv = exec_argv(text);
    ASSERT_EQ(argv.size(), 1u) << p << "\n" << text;
    EXPECT_EQ(argv[0], p) << text;
    EXPECT_EQ(key_of(text, "Path"), dir) << text;
    EXPECT_EQ(key_of(text, "Name"), " 名字 ") << text;
    EXPECT_EQ(key_of(text, "Comment"), " 名字 ") << text;
  }
}

TEST(Launcher, Content) {
  // Exec quotes the path even when it holds no special characters, and the keys come in this fixed
  // order.
  EXPECT_EQ(launcher_text("岚栖馆", "/opt/t/app", "/opt/t", "tavo-image-downloader"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=岚栖馆\n"
            "Comment=岚栖馆\n"
            "Exec=\"/opt/t/app\"\n"
            "Path=/opt/t\n"
            "Icon=tavo-image-downloader\n"
            "Terminal=false\n");
}

nlohmann::ordered_json shortcut_call(const std::string& name) {
  // ordered_json keeps cmd before args in the dumped command line.
  return json_o{{"cmd", "create_desktop_shortcut"}, {"args", {{"name", name}}}};
}

TEST(ShortcutCommand, WritesAndReplacesTheLauncher) {
  TempDir dir;
  auto env = tavo::testing::isolated_env(dir.path());
  const fs::path desk = dir / "home" / "Desktop";
  fs::create_directories(desk);
  const fs::path file = desk / fs::u8path("岚栖馆.desktop");
  write_file(file, "old launcher");
  write_file(desk / "dir.desktop" / "inside", "x");  // a folder where the file goes
  // A link planted where a fixed temporary name would be is never written through.
  const fs::path victim = dir / "victim.txt";
  write_file(victim, "keep me");
  fs::create_symlink(victim, desk / ".abc.desktop.tmp");

  // Four commands go to one probe run, and answer(n) is the reply to the nth command, counting
  // from 1.
  auto out =
      tavo::testing::run_probe(dir / "work", env,
                               {shortcut_call("岚栖馆").dump(), shortcut_call("a:b*c?..").dump(),
                                shortcut_call("..:: ").dump(), shortcut_call("dir").dump()});
  ASSERT_EQ(out.answer(1)["value"], file.string()) << out.raw;
  // The name a:b*c?.. is cleaned to abc before the file name is built.
  EXPECT_EQ(out.answer(2)["value"], (desk / "abc.desktop").string());
  // A name that cleans down to nothing is refused.
  EXPECT_EQ(out.answer(3)["error"], "快捷方式名字为空（软件名没取到）");
  // dir.desktop is a folder, so saving fails with an error that starts with this prefix.
  EXPECT_EQ(out.answer(4)["error"].get<std::string>().rfind("保存快捷方式失败：", 0), 0u)
      << out.raw;

  std::string text = read_file(file);
  const std::string probe = TAVO_PROBE;
  // The launcher points at the probe binary itself and at its folder.
  EXPECT_EQ(text, launcher_text("岚栖馆", probe, fs::path(probe).parent_path().string(),
                                "tavo-image-downloader"));
  // The launcher file must be executable.
  EXPECT_EQ(mode_of(file), 0755u);
  const fs::path icon =
      dir / "xdg-data" / "icons" / "hicolor" / "128x128" / "apps" / "tavo-image-downloader.png";
  // The icon is copied from the source tree into the isolated data home, under hicolor 128x128
  // apps, with the launcher's icon name.
  EXPECT_EQ(read_file(icon), read_file(fs::path(TAVO_SOURCE_DIR) / "src/icons/128x128.png"));
  EXPECT_EQ(read_file(victim), "keep me");
  fs::remove(desk / ".abc.desktop.tmp");
  // With the planted link removed, only .desktop entries may remain, so no temporary file is left
  // behind.
  for (const auto& e : fs::directory_iterator(desk))
    EXPECT_EQ(e.path().extension(), ".desktop") << e.path();
}

TEST(ShortcutCommand, MissingDesktopIsNotCreated) {
  TempDir dir;
  auto env = tavo::testing::isolated_env(dir.path());
  auto out = tavo::testing::run_probe(dir / "work", env, {shortcut_call("岚栖馆").dump()});
  // The error carries the OS message and errno in the form the probe reports them.
  EXPECT_EQ(out.answer(1)["error"], "取桌面目录失败：No such file or directory (os error 2)")
      << out.raw;
  // A missing Desktop folder must not be created.
  EXPECT_FALSE(fs::exists(dir / "home" / "Desktop"));

  // A regular file at the Desktop path gives ENOTDIR.
  write_file(dir / "home" / "Desktop", "a file where the folder must be");
  out = tavo::testing::run_probe(dir / "work", env, {shortcut_call("岚栖馆").dump()});
  EXPECT_EQ(out.answer(1)["error"], "取桌面目录失败：Not a directory (os error 20)") << out.raw;
}

}  // namespace
}  // namespace tavo::shortcut
