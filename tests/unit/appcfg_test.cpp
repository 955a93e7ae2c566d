// The settings store: strict reading, normalisation, the file's exact form,
// the save path with its failures, and the two commands end to end.
#include "src-native/appcfg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <thread>

#include "tests/unit/child_process.h"
#include "tests/unit/probe_run.h"

namespace tavo::appcfg {
namespace {

using tavo::testing::mode_of;
using tavo::testing::read_file;
using tavo::testing::TempDir;
using tavo::testing::write_file;
namespace fs = std::filesystem;

// Points every location variable at its own folder inside a fresh temporary directory, so
// config_path() and default_save_dir() resolve there and never touch the real home.
class AppCfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("APPDATA", (dir / "appdata").c_str(), 1);
    setenv("USERPROFILE", (dir / "profile").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    setenv("TEMP", (dir / "temp").c_str(), 1);
  }
  // Loading a path that does not exist gives the defaults; comparing file text compares every
  // field and their order at once.
  std::string defaults_text() { return to_file_text(load_config((dir / "none").string())); }
  // Overwrites cfg.json on each call, so each case is read on its own.
  std::string load_text(const std::string& bytes) {
    auto p = dir / "cfg.json";
    write_file(p, bytes);
    return to_file_text(load_config(p.string()));
  }
  TempDir dir;
};

TEST_F(AppCfgTest, DefaultsWithoutFile) {
  AppCfg c = load_config((dir / "missing.json").string());
  // The default folder is built from USERPROFILE, which SetUp points at dir/profile.
  EXPECT_EQ(c.save_dir, (dir / "profile" / "Pictures" / "塔沃图片").string());
  // Dumping ordered_json makes the comparison check field order as well as values.
  EXPECT_EQ(to_json(c).dump(), ordered_json({{"save_dir", c.save_dir},
                                             {"max_per_kw", 20},
                                             {"concurrency", 3},
                                             {"interval_ms", 100},
                                             {"page_size", 20},
                                             {"preview", true},
                                             {"tweak", false},
                                             {"theme", "light"},
                                             {"sidebar_collapsed", false},
                                             {"random_kw_count", 300},
                                             {"proxy_url", ""},
                                             {"google_api_key", ""},
                                             {"google_cx", ""},
                                             {"channels", ordered_json::object()}})
                                   .dump());
}

// Each of these files holds one fault next to a setting that would show if
// the rest of the file were taken: all of them must read as the defaults.
TEST_F(AppCfgTest, AnyFaultGivesTheDefaults) {
  // The array form assigns fields by position. Fourteen fields exist, so this fifteenth entry is
  // too many, even though the values before it are valid.
  const std::string fifteen =
      R"(["d", 5, 5, 100, 20, true, false, "light", false, 300, "", "", "", {}, 1])";
  // Most entries set concurrency to 5 next to the fault: if the loader kept the part it could
  // read, the text would differ from the defaults, where concurrency is 3. Faults include a BOM, a
  // number written as float or exponent, out-of-range integers, wrong types, null, duplicate keys,
  // a trailing comma, a comment, trailing text, invalid UTF-8, a non-record top level, empty
  // input, a form feed as whitespace and a NUL byte.
  const std::string bad[] = {
      "\xEF\xBB\xBF{\"concurrency\": 5}",
      R"({"concurrency": 5, "max_per_kw": 20.0})",
      R"({"concurrency": 5, "max_per_kw": 2e1})",
      R"({"concurrency": 5, "max_per_kw": -1})",
      R"({"concurrency": 5, "max_per_kw": 4294967296})",
      R"({"concurrency": 5, "interval_ms": 18446744073709551616})",
      R"({"concurrency": 5, "max_per_kw": "20"})",
      R"({"concurrency": 5, "preview": "yes"})",
      R"({"concurrency": 5, "theme": null})",
      R"({"concurrency": 5, "save_dir": "a", "save_dir": "b"})",
      R"({"concurrency": 5, "concurrency": 5})",
      R"({"concurrency": 5,})",
      R"({"concurrency": 5} // note)",
      R"({"concurrency": 5} x)",
      R"({"concurrency": 5, "channels": []})",
      R"({"concurrency": 5, "channels": {"bd": "x"}})",
      R"({"concurrency": 5, "channels": {"bd": {"preview": 1}}})",
      R"({"concurrency": 5, "channels": {"bd": {"kw": "a", "kw": "b"}}})",
      R"({"concurrency": 5, "channels": {"bd": ["a", 1, 1, null, null, 0]}})",
      R"(["d", 5, 5, 100, 20, true, false, "light", false, 300, "", "", "", {"bd": {"max": 1, "max": 2}}])",
      "{\"concurrency\": 5, \"save_dir\": \"\xFF\"}",
      "\"text\"",
      "",
      "\f{\"concurrency\": 5}",
      std::string("{\"concurrency\": 5}") + '\0' + "garbage",
      std::string("{\"concurrency\": 5}\n") + '\0',
  };
  const std::string want = defaults_text();
  // Streams the failing input so the report shows which file was accepted.
  for (const auto& b : bad) EXPECT_EQ(load_text(b), want) << b;
  EXPECT_EQ(load_text(fifteen), want);

  // The bad file stays as it was.
  write_file(dir / "cfg.json", bad[1]);
  (void)load_config((dir / "cfg.json").string());
  // A failed read never rewrites or moves the file.
  EXPECT_EQ(read_file(dir / "cfg.json"), bad[1]);

  // A folder where the file should be reads as the defaults too.
  fs::create_directories(dir / "folder.json");
  EXPECT_EQ(to_file_text(load_config((dir / "folder.json").string())), want);
}

// Each case starts from the defaults, applies only the changes it expects, and compares file text,
// so any other field that moves fails the case.
TEST_F(AppCfgTest, ReadsAndNormalises) {
  struct Case {
    std::string file;
    std::function<void(AppCfg&)> expect;
  } cases[] = {
      {"{}", [](AppCfg&) {}},
      {"[]", [](AppCfg&) {}},
      {" \r\n\t{} \n", [](AppCfg&) {}},
      {R"({"concurrency": 0, "interval_ms": 999999})",
       [](AppCfg& c) {
         // Concurrency 0 is raised to 1, and interval_ms 999999 is capped at 60000.
         c.concurrency = 1;
         c.interval_ms = 60000;
       }},
      {R"({"max_per_kw": 0, "page_size": 101, "random_kw_count": 4294967295, "interval_ms": 0})",
       [](AppCfg& c) {
         // The ranges shown here and in the next case: max_per_kw 1..2000, page_size 1..100,
         // random_kw_count 1..1000, interval_ms 0..60000, concurrency 1..8. For example,
         // 4294967295 for random_kw_count becomes 1000.
         c.max_per_kw = 1;
         c.page_size = 100;
         c.random_kw_count = 1000;
         c.interval_ms = 0;
       }},
      {R"({"max_per_kw": 2001, "concurrency": 9, "page_size": 0, "random_kw_count": 0})",
       [](AppCfg& c) {
         c.max_per_kw = 2000;
         c.concurrency = 8;
         c.page_size = 1;
         c.random_kw_count = 1;
       }},
      // Unknown keys are skipped, even repeated or inside unknown values.
      {R"({"zzz": {"a": 1, "a": 2}, "zzz": [1.5], "concurrency": 5, "extra": null})",
       [](AppCfg& c) { c.concurrency = 5; }},
      {R"({"theme": " Dark "})", [](AppCfg& c) { c.theme = "dark"; }},
      {R"({"theme": "LIGHT"})", [](AppCfg&) {}},
      {R"({"theme": "blue"})", [](AppCfg&) {}},
      {R"({"theme": ""})", [](AppCfg&) {}},
      {R"({"save_dir": "   "})", [](AppCfg&) {}},
      {"{\"save_dir\": \"\u3000/data/图片 \", \"proxy_url\": \" socks5://h:1 \"}",
       [](AppCfg& c) {
         // The leading U+3000 ideographic space is trimmed like ASCII space. Theme is trimmed and
         // lowercased, so " Dark " gives "dark", while "blue" and "" keep the default.
         c.save_dir = "/data/图片";
         c.proxy_url = "socks5://h:1";
       }},
      {R"({"google_api_key": "\tk\n", "google_cx": " cx "})",
       [](AppCfg& c) {
         // Tabs and newlines are trimmed too.
         c.google_api_key = "k";
         c.google_cx = "cx";
       }},
      {R"(["/d", 5])",
       [](AppCfg& c) {
         // A short array fills the first fields by position and leaves the rest at their defaults.
         c.save_dir = "/d";
         c.max_per_kw = 5;
       }},
      {R"({"preview": false, "tweak": true, "sidebar_collapsed": true})",
       [](AppCfg& c) {
         c.preview = false;
         c.tweak = true;
         c.sidebar_collapsed = true;
       }},
  };
  for (auto& c : cases) {
    AppCfg want = AppCfg::defaults();
    c.expect(want);
    EXPECT_EQ(load_text(c.file), to_file_text(want)) << c.file;
  }
}

// Only four channels survive: "BD", "bydaily" and "nope" are dropped. A repeated channel name
// keeps the last record, and a key repeated inside an unknown field is skipped with that field.
TEST_F(AppCfgTest, ChannelsAreFilteredAndCapped) {
  AppCfg c = load_config((write_file(dir / "c.json",
                                     R"({"channels": {
        "bd": {"kw": "猫", "max": 5000},
        "BD": {"kw": "x"}, "bydaily": {}, "nope": {},
        "sg": {"kw": "first"}, "sg": {"kw": "second", "conc": 9, "preview": false, "x": 1, "x": 2},
        "wh": ["w", 3, 0, true],
        "gg": {"max": 0, "conc": 0, "tweak": null}}})"),
                          dir / "c.json")
                             .string());
  ASSERT_EQ(c.channels.size(), 4u);
  const auto& bd = c.channels.at("bd");
  EXPECT_EQ(bd.kw, "猫");
  // A channel's max of 5000 is capped at 2000, as at the top level.
  EXPECT_EQ(bd.max, 2000u);
  // A missing conc reads as 0, and missing preview and tweak stay unset.
  EXPECT_EQ(bd.conc, 0u);
  EXPECT_FALSE(bd.preview.has_value());
  EXPECT_FALSE(bd.tweak.has_value());
  EXPECT_EQ(c.channels.at("sg").kw, "second");
  // conc 9 is capped at 8, and the unknown "x" key is ignored.
  EXPECT_EQ(c.channels.at("sg").conc, 8u);
  EXPECT_EQ(c.channels.at("sg").preview, std::optional<bool>(false));
  // The array form of a channel is positional: kw, max, conc, preview.
  EXPECT_EQ(c.channels.at("wh").max, 3u);
  EXPECT_EQ(c.channels.at("wh").preview, std::optional<bool>(true));
  // Unlike the top level, a channel's max of 0 is kept rather than raised to 1, and a null tweak
  // reads as unset.
  EXPECT_EQ(c.channels.at("gg").max, 0u);
}

TEST_F(AppCfgTest, SavedFileHasItsExactForm) {
  AppCfg c = AppCfg::defaults();
  c.save_dir = "/p/图片\x01\"\\\tx";
  c.theme = "Dark";
  c.proxy_url = "\xFFx";  // not UTF-8: written with a replacement, never thrown
  // With APPDATA set by SetUp, the settings path is built under it.
  const std::string path = config_path();
  ASSERT_TRUE(save_config(path, c));
  EXPECT_EQ(path, (dir / "appdata" / "TavoImageDownloader" / "配置.json").string());
  EXPECT_EQ(read_file(path), R"({
  "save_dir": "/p/图片\u0001\"\\\tx",
  "max_per_kw": 20,
  "concurrency": 3,
  "interval_ms": 100,
  "page_size": 20,
  "preview": true,
  "tweak": false,
  "theme": "dark",
  "sidebar_collapsed": false,
  "random_kw_count": 300,
  "proxy_url": "�x",
  "google_api_key": "",
  "google_cx": "",
  "channels": {}
})");
  // The file is private to the owner, and so is the folder the save created.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(fs::path(path).parent_path()), 0700u);
  // A successful save leaves no temporary file and no .bad copy.
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_FALSE(fs::exists(fs::path(path).replace_extension(".json.tmp")));
  EXPECT_FALSE(fs::exists(path + ".bad"));
  // What was written reads back as saved.
  EXPECT_EQ(to_file_text(load_config(path)), read_file(path));
}

// Each channel is written as a nested record with all five keys, and an unset option is written as
// null. The all-default channel is left out entirely.
TEST_F(AppCfgTest, SavedChannelsAreNestedRecords) {
  AppCfg c = AppCfg::defaults();
  c.save_dir = "/p";
  // Fields in declaration order: kw, max, conc, preview, tweak.
  c.channels["bd"] = ChannelCfg{"猫\n", 5, 0, true, std::nullopt};
  c.channels["bydaily"] = ChannelCfg{};
  ASSERT_TRUE(save_config(config_path(), c));
  std::string text = read_file(config_path());
  EXPECT_NE(text.find(R"(  "channels": {
    "bd": {
      "kw": "猫\n",
      "max": 5,
      "conc": 0,
      "preview": true,
      "tweak": null
    }
  }
})"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("bydaily"), std::string::npos);
}

// Names of temporary files a save left in the folder.
std::vector<std::string> temporaries(const fs::path& folder) {
  // Matches any name that starts with the temporary name, so suffixed variants count too. With the
  // error_code overload, a missing folder gives an empty list instead of throwing.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with("配置.json.tmp")) out.push_back(e.path());
  return out;
}

// Each case blocks a different step: a plain file where the folder must go blocks creating the
// folder, and a non-empty directory where the file must go blocks the final replace. Every error
// starts with its step's prefix and carries the OS error number.
TEST_F(AppCfgTest, SaveFailures) {
  const fs::path folder = dir / "appdata" / "TavoImageDownloader";
  const std::string path = (folder / "配置.json").string();
  struct Case {
    std::function<void()> arrange;
    std::string prefix;
  } cases[] = {
      {[&] { write_file(folder, "a file where the folder must be"); }, "创建配置目录失败："},
      {[&] { write_file(folder / "配置.json" / "inside", "x"); }, "保存配置失败："},
  };
  for (auto& c : cases) {
    // Starts each case from a missing folder so the earlier arrangement cannot leak into it.
    fs::remove_all(dir / "appdata");
    c.arrange();
    auto s = save_config(path, AppCfg::defaults());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().rfind(c.prefix, 0), 0u) << s.error();
    EXPECT_NE(s.error().find("(os error "), std::string::npos) << s.error();
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
  }

  // A disk that fills up while the text is written: the save fails and leaves
  // no temporary file (a child process, so the size limit stays there).
  fs::remove_all(dir / "appdata");
  // The first callable caps file size at 64 bytes, far below the default text, so the write fails
  // partway through; the cap affects only the child process.
  EXPECT_TRUE(testutil::holds_in_child([] { testutil::limit_file_size(64); },
                                       [&] {
                                         auto s = save_config(path, AppCfg::defaults());
                                         // A failed write must also leave no settings file at all,
                                         // not a truncated one.
                                         return !s && s.error().rfind("写配置失败：", 0) == 0 &&
                                                temporaries(folder).empty() && !fs::exists(path);
                                       }));
}

// Two processes saving at once, and a stale temporary file hard-linked to the
// live one: every read sees one whole record, and the stale file is never
// written through.
TEST_F(AppCfgTest, TwoProcessesAndAPlantedLinkNeverDamageTheFile) {
  const std::string path = config_path();
  ASSERT_TRUE(save_config(path, AppCfg::defaults()));
  const std::string before = read_file(path);
  const fs::path stale = fs::path(path).replace_extension(".json.tmp");
  // The stale name shares the live file's inode. A save that wrote through that name in place
  // would change the live file too.
  fs::create_hard_link(path, stale);

  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      AppCfg c = AppCfg::defaults();
      c.max_per_kw = static_cast<uint32_t>(100 + k);
      // Each child's record is tagged by max_per_kw, and the save_dir lengths differ widely (20000
      // against 10), so a mixed or torn record would show.
      c.save_dir = std::string(k == 0 ? 20000 : 10, static_cast<char>('a' + k));
      int failed = 0;
      for (int i = 0; i < 150; ++i) failed += save_config(path, c) ? 0 : 1;
      // _exit ends the child without running the test framework's exit handlers inherited from the
      // parent.
      _exit(failed == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  int reads = 0, damaged = 0, running = 2;
  std::vector<int> codes;
  // Reads as fast as it can until both children are reaped; read_config fails on any partial or
  // mixed file, which counts as damage.
  while (running > 0) {
    auto r = read_config(path);
    ++reads;
    if (!r) ++damaged;
    for (auto& pid : kids) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        // A child killed by a signal is recorded as 128 plus the signal number, so it never looks
        // like success.
        codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        pid = -1;
        --running;
      }
    }
  }
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_EQ(damaged, 0) << "of " << reads << " reads";
  auto last = read_config(path);
  ASSERT_TRUE(last) << last.error();
  // The final record must be one child's whole record: its save_dir must match the child named by
  // its max_per_kw.
  EXPECT_EQ(last->save_dir,
            std::string(last->max_per_kw == 100 ? 20000 : 10, last->max_per_kw == 100 ? 'a' : 'b'));
  EXPECT_EQ(read_file(stale), before);
  // The planted link is left untouched and is the only temporary name in the folder, so saves used
  // other names.
  EXPECT_EQ(temporaries(fs::path(path).parent_path()), std::vector<std::string>{stale});
  EXPECT_EQ(mode_of(path), 0600u);
}

// A file that cannot be read is copied to .bad once, with mode 0600, before the first save
// replaces it. Later saves over a good file leave that copy alone.
TEST_F(AppCfgTest, UnreadableFileIsKeptOnceBeforeReplacing) {
  const std::string path = config_path();
  const std::string bad = R"({"save_dir": "/mine", "max_per_kw": 20.0})";
  write_file(path, bad);
  AppCfg c = AppCfg::defaults();
  c.max_per_kw = 7;
  ASSERT_TRUE(save_config(path, c));
  EXPECT_EQ(read_file(path + ".bad"), bad);
  EXPECT_EQ(mode_of(path + ".bad"), 0600u);
  EXPECT_EQ(load_config(path).max_per_kw, 7u);

  // The next save replaces a good file: the kept copy stays as it was.
  c.max_per_kw = 8;
  ASSERT_TRUE(save_config(path, c));
  EXPECT_EQ(read_file(path + ".bad"), bad);

  // A good or missing file is never copied.
  TempDir other;
  // The "s" folder does not exist yet, so the first save creates it, and there is no earlier file
  // to copy.
  std::string p2 = (other / "s" / "配置.json").string();
  ASSERT_TRUE(save_config(p2, c));
  ASSERT_TRUE(save_config(p2, c));
  EXPECT_FALSE(fs::exists(p2 + ".bad"));
}

// Sixteen threads in one process, ten saves each: none may fail, and no temporary file may be left
// behind.
TEST_F(AppCfgTest, ConcurrentSavesNeverCollide) {
  const std::string path = config_path();
  std::vector<std::thread> threads;
  std::vector<std::string> errors(16);
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      AppCfg c = AppCfg::defaults();
      c.max_per_kw = static_cast<uint32_t>(100 + i);
      for (int k = 0; k < 10; ++k)
        if (auto s = save_config(path, c); !s) errors[i] = s.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  auto r = read_config(path);
  ASSERT_TRUE(r) << r.error();
  // Any thread's record has max_per_kw of at least 100, so this shows the file holds a saved
  // record, not the defaults.
  EXPECT_GE(r->max_per_kw, 100u);
  EXPECT_EQ(temporaries(fs::path(path).parent_path()), std::vector<std::string>{});
}

// Settings folder order: APPDATA, then XDG_CONFIG_HOME, then HOME/.config. The pictures folder
// uses USERPROFILE, then HOME. An invalid-UTF-8 APPDATA, a relative XDG_CONFIG_HOME and an empty
// USERPROFILE are each passed over.
TEST_F(AppCfgTest, PathsFollowTheEnvironment) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;  // nullptr value: unset
    std::string config, save;
  } cases[] = {
      {{}, "appdata/TavoImageDownloader/配置.json", "profile/Pictures/塔沃图片"},
      {{{"APPDATA", nullptr}, {"USERPROFILE", nullptr}},
       "xdg/TavoImageDownloader/配置.json",
       "home/Pictures/塔沃图片"},
      {{{"APPDATA", nullptr}, {"XDG_CONFIG_HOME", nullptr}},
       "home/.config/TavoImageDownloader/配置.json",
       "profile/Pictures/塔沃图片"},
      {{{"APPDATA", "\xFF"}, {"XDG_CONFIG_HOME", "relative"}, {"USERPROFILE", ""}},
       "home/.config/TavoImageDownloader/配置.json",
       "home/Pictures/塔沃图片"},
  };
  for (const auto& c : cases) {
    // Running SetUp again restores all five variables, so each case changes only what it lists.
    SetUp();
    for (auto [k, v] : c.env) v ? setenv(k, v, 1) : unsetenv(k);
    // u8path makes the UTF-8 folder names compare as UTF-8.
    EXPECT_EQ(config_path(), (dir.path() / fs::u8path(c.config)).string());
    EXPECT_EQ(default_save_dir(), (dir.path() / fs::u8path(c.save)).string());
  }
}

// ---- end to end ------------------------------------------------------------

TEST(AppCfgCommands, LoadAndSaveThroughTheRouter) {
  TempDir dir;
  auto env = tavo::testing::isolated_env(dir.path());
  // Each run starts tavo-probe in the isolated environment and feeds it these lines; answer(n) is
  // the reply to the n-th line.
  auto out = tavo::testing::run_probe(
      dir / "work", env,
      {
          R"({"cmd": "appcfg_load", "args": {}})",
          R"({"cmd": "appcfg_save", "args": {"cfg": "x"}})",
          R"({"cmd": "appcfg_save", "args": {"cfg": {"page_size": "20"}}})",
          R"({"cmd": "appcfg_save", "args": {"cfg": {"channels": {"bd": 5}}}})",
          R"({"cmd": "appcfg_save", "args": {"cfg": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]}})",
          R"({"cmd": "appcfg_save", "args": {}})",
      });
  const std::string settings = (dir / "appdata" / "TavoImageDownloader" / "配置.json").string();
  auto first = out.answer(1);
  ASSERT_TRUE(first["ok"].get<bool>()) << out.raw;
  EXPECT_EQ(first["value"]["save_dir"], (dir / "profile" / "Pictures" / "塔沃图片").string());
  // Position 1 means save_dir comes right after the opening brace.
  EXPECT_EQ(first["value"].dump().find("\"save_dir\""), 1u);  // field order kept
  EXPECT_EQ(first["value"]["max_per_kw"], 20);
  EXPECT_EQ(first["value"]["channels"], nlohmann::ordered_json::object());

  // Argument errors name the argument and command, then give the decoder's message.
  const std::string pre = "invalid args `cfg` for command `appcfg_save`: ";
  EXPECT_EQ(out.answer(2)["error"], pre + "invalid type: string \"x\", expected struct AppCfg");
  EXPECT_EQ(out.answer(3)["error"], pre + "invalid type: string \"20\", expected u32");
  EXPECT_EQ(out.answer(4)["error"], pre + "invalid type: integer `5`, expected struct ChannelCfg");
  EXPECT_EQ(out.answer(5)["error"], pre + "invalid length 15, expected fewer elements in array");
  EXPECT_EQ(out.answer(6)["error"],
            "invalid args `cfg` for command `appcfg_save`: command appcfg_save missing required "
            "key cfg");
  // None of the rejected saves created the settings file.
  EXPECT_FALSE(fs::exists(settings));

  // A record lacking keys, with an empty folder: the file holds the defaults
  // for both, and the next load sees what was written.
  out = tavo::testing::run_probe(
      dir / "work", env,
      {R"({"cmd": "appcfg_save", "args": {"cfg": {"save_dir": "", "max_per_kw": 9, "theme": " Dark ", "future": 1}}})"});
  // An empty save_dir and missing keys are saved as their defaults, the theme is normalised, and
  // the unknown "future" key is dropped.
  EXPECT_EQ(out.answer(1)["ok"], true) << out.raw;
  EXPECT_TRUE(out.answer(1)["value"].is_null());
  // This line has no "args" key; the probe supplies an empty record.
  out = tavo::testing::run_probe(dir / "work", env, {R"({"cmd": "appcfg_load"})"});
  auto loaded = out.answer(1)["value"];
  EXPECT_EQ(loaded["save_dir"], (dir / "profile" / "Pictures" / "塔沃图片").string());
  EXPECT_EQ(loaded["max_per_kw"], 9);
  EXPECT_EQ(loaded["page_size"], 20);
  EXPECT_EQ(loaded["theme"], "dark");
  std::string text = read_file(settings);
  EXPECT_EQ(text.find("future"), std::string::npos);
  // The missing page_size was written out with its default.
  EXPECT_NE(text.find("\n  \"page_size\": 20,\n"), std::string::npos);
  EXPECT_EQ(mode_of(settings), 0600u);
}

}  // namespace
}  // namespace tavo::appcfg
