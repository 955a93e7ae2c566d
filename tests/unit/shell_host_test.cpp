/*
 * Tests how the core shared library is written to disk, loaded and called. load_core_library takes
 * the temporary folder, the program folder and a version, then writes core_image() to release_file
 * under the temporary folder; if that fails it writes into the program folder. call_core_via then
 * turns the library's raw JSON answers into values or error texts. The CallCore tests drive
 * call_core_via through fake_call and fake_free instead of a real library. Those tests share the
 * fake_* globals and hold fake_mu while they run. The finish_* helpers and run_on_pool are checked
 * on plain values.
 */
#include "src-native/shell_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/api.h"

namespace tavo::shell_host {
namespace {
namespace fs = std::filesystem;

// Exact text load_core_library must return when neither the temporary folder nor the program
// folder can take the file; it is compared byte for byte.
const char* kReleaseFailed = "数据组件释放失败：临时目录与程序目录都不可写，请关闭安全软件后重试";

// Makes a unique directory under the system temporary folder on construction and deletes it with
// everything in it on destruction; the error_code overload keeps removal errors from throwing.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the six trailing X characters in place, so it needs a writable buffer,
    // which the non-const data() of std::string gives.
    std::string t = (fs::temp_directory_path() / "tavo-shell-host-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string because
// nothing is copied from its buffer.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Returns 0 when stat fails; tests compare inode numbers to tell whether a path was rewritten in
// place or replaced by a new file.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Loads and asks the library for its version and its folder.
void expect_working(const Result<LoadedCoreLibrary>& lib, const fs::path& folder) {
  // An ASSERT here returns only from this helper, so a failed load skips the calls below but the
  // calling test goes on.
  ASSERT_TRUE(lib.ok()) << lib.error();
  auto v = call_core_via(*lib, "version", json::object());
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)["dll_version"], "5.5.0");
  auto info = call_core_via(*lib, "app_info", json::object());
  ASSERT_TRUE(info.ok()) << info.error();
  // Comparing exe_dir with the expected folder is how the tests learn which folder
  // load_core_library actually released into.
  EXPECT_EQ((*info)["exe_dir"], folder.string());
  EXPECT_EQ((*info)["soft_id"], "velmo");
}

// A missing or unreadable dir gives an empty list, because the error_code constructor then yields
// the end iterator.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

TEST(Release, ImageIsTheBuiltLibrary) {
  // The bytes that get released must be byte-identical to the library built in this tree.
  EXPECT_EQ(core_image(), read_file(TAVO_BINARY_DIR "/core/libmerun_core.so"));
}

TEST(Release, VersionFolderName) {
  const struct {
    std::string version, folder;
  } cases[] = {
      {"5.5", "5.5"},
      {"5.5 beta/2", "5.5_beta_2"},
      {"  \u3000", "unknown"},
      {"", "unknown"},
      {" 1.0 ", "1.0"},
      {"a\\b:c*d?e<f>g|h\"i", "a_b_c_d_e_f_g_h_i"},
      {"x\ty\x7fz", "x_y_z"},
      {"v\u0085w", "v_w"},
      {"版本\u00a01", "版本\u00a01"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_folder_name(c.version), c.folder) << c.version;
  // The release path is the temporary root, a fixed product folder, the cleaned version folder and
  // a fixed file name.
  EXPECT_EQ(release_file("/t", "5.5"), fs::path("/t/tavo-velmo/5.5/tavo_velmo.so"));
}

TEST(Release, WritesIntoTheTemporaryFolderAndReusesAnExactCopy) {
  TempDir temp, prog;
  ReleasePlaces places{temp.path(), prog.path(), "5.5"};
  fs::path file = release_file(temp.path(), "5.5");
  expect_working(load_core_library(places), file.parent_path());
  EXPECT_EQ(read_file(file), core_image());
  // Only the final file may remain, so any temporary name used while writing must be gone
  // afterwards.
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"tavo_velmo.so"});
  // The program folder is left untouched while the temporary folder works.
  EXPECT_TRUE(names_in(prog.path()).empty());

  // A second load finds identical bytes and must reuse the file; an unchanged inode shows it was
  // neither rewritten nor replaced.
  ino_t before = inode(file);
  expect_working(load_core_library(places), file.parent_path());
  EXPECT_EQ(inode(file), before);
}

TEST(Release, ReplacesAForeignFileOfTheSameSizeBesideItNotInPlace) {
  TempDir temp, prog;
  fs::path file = release_file(temp.path(), "5.5");
  fs::create_directories(file.parent_path());
  // Same size as the real image but different bytes, so only a comparison of the content can tell
  // it apart.
  std::string foreign(core_image().size(), 'x');
  write_file(file, foreign);
  ino_t foreign_inode = inode(file);

  expect_working(load_core_library({temp.path(), prog.path(), "5.5"}), file.parent_path());
  EXPECT_EQ(read_file(file), core_image());
  // A new file took the name: whoever mapped the old one keeps it intact.
  EXPECT_NE(inode(file), foreign_inode);
}

TEST(Release, FallsBackToTheProgramFolder) {
  const struct {
    const char* name;
    std::function<fs::path(const fs::path&)> make_temp;  // answers TEMP
  } cases[] = {
      {"a folder where the file must be",
       [](const fs::path& root) {
         // A directory sits at the exact path of the file, so the file cannot be written there.
         fs::create_directories(release_file(root, "5.5"));
         return root;
       }},
      {"TEMP is a regular file",
       [](const fs::path& root) {
         write_file(root / "temp-file", "x");
         // TEMP names a regular file, so no folder can be created beneath it.
         return root / "temp-file";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, prog;
    fs::path temp = c.make_temp(root.path());
    expect_working(load_core_library({temp, prog.path(), "5.5"}), prog.path());
    // In the program folder the file sits directly under its own name, without the version
    // subfolders used under TEMP.
    EXPECT_EQ(read_file(prog.path() / "tavo_velmo.so"), core_image());
    EXPECT_EQ(names_in(prog.path()), std::vector<std::string>{"tavo_velmo.so"});
  }
}

TEST(Release, FailsWhenNoFolderCanHoldIt) {
  TempDir root;
  write_file(root.path() / "file", "x");
  // Both places are one regular file, so neither can hold a folder or the library.
  auto lib = load_core_library({root.path() / "file", root.path() / "file", "5.5"});
  ASSERT_FALSE(lib.ok());
  EXPECT_EQ(lib.error(), kReleaseFailed);
}

TEST(Release, ConcurrentFirstStartsAgree) {
  TempDir temp, prog;
  ReleasePlaces places{temp.path(), prog.path(), "5.5"};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> errors;
  // Eight loaders race on a fresh temporary folder; each must succeed, and the folder must end
  // with one complete file and no leftovers.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      auto lib = load_core_library(places);
      if (!lib) {
        // errors is shared by all threads, so each append holds mu.
        std::lock_guard lock(mu);
        errors.push_back(lib.error());
      }
    });
  for (auto& t : threads) t.join();
  // errors.front() is evaluated only when the expectation fails, that is, only when errors is not
  // empty.
  EXPECT_TRUE(errors.empty()) << errors.front();
  fs::path file = release_file(temp.path(), "5.5");
  EXPECT_EQ(read_file(file), core_image());
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"tavo_velmo.so"});
}

TEST(Release, MissingExportIsNamed) {
  // libm is present on glibc systems and does not export mr_free, so the lookup must fail and the
  // error must name that symbol.
  void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libm, nullptr);
  auto r = lookup_core_export(libm, "mr_free");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "数据组件缺少导出函数 mr_free：版本与程序不匹配，请重新运行安装包");
}

// A stand-in library: answers what the test sets and records the request.
std::mutex fake_mu;
// Raw answer text that fake_call hands back as a fresh heap copy.
std::string fake_answer;
// When set, fake_call returns null, so the no-answer path can be tested.
bool fake_null = false;
// Last request text fake_call received, used to check how requests are built.
std::string fake_request;
// Counts fake_free calls, so a test can check that each answer is released exactly once.
int fake_frees = 0;

// strdup allocates with malloc, so the std::free in fake_free is the matching release.
char* fake_call(const char* req) {
  fake_request = req;
  return fake_null ? nullptr : ::strdup(fake_answer.c_str());
}
void fake_free(char* p) {
  ++fake_frees;
  std::free(p);
}

TEST(CallCore, TurnsAnswersIntoValuesOrTexts) {
  // Rules the cases fix: success needs ok to be the boolean true, and the value is data, or null
  // when data is absent. A BIZ failure still succeeds, with code, data and msg; code is -1 unless
  // biz_code is an integer that fits in int64, and msg falls back to the generic text. Any other
  // failure gives msg when it is a string and the generic text otherwise. The expected texts are
  // in sorted key order because dump sorts keys.
  const struct {
    std::string answer;
    bool ok;
    std::string want;  // value as compact JSON, or the error text
  } cases[] = {
      {R"({"data":{"b":1,"a":[]},"ok":true})", true, R"({"a":[],"b":1})"},
      {R"({"ok":true})", true, "null"},
      {R"({"ok":"true","data":1})", false, "调用失败，请重试"},
      {R"([1,2])", false, "调用失败，请重试"},
      {R"({"ok":false})", false, "调用失败，请重试"},
      {R"({"ok":false,"msg":7})", false, "调用失败，请重试"},
      {R"({"ok":false,"code":"NET","msg":"网络坏了"})", false, "网络坏了"},
      {R"({"ok":false,"code":"BIZ","msg":"x","biz_code":7})", true,
       R"({"code":7,"data":null,"msg":"x"})"},
      {R"({"ok":false,"code":"BIZ","msg":"x","biz_code":-9223372036854775808,"data":[1]})", true,
       R"({"code":-9223372036854775808,"data":[1],"msg":"x"})"},
      {R"({"ok":false,"code":"BIZ","biz_code":1.5})", true,
       R"({"code":-1,"data":null,"msg":"调用失败，请重试"})"},
      {R"({"ok":false,"code":"BIZ","biz_code":18446744073709551615})", true,
       R"({"code":-1,"data":null,"msg":"调用失败，请重试"})"},
      {R"({"ok":false,"code":"BIZ","biz_code":"3","msg":"m"})", true,
       R"({"code":-1,"data":null,"msg":"m"})"},
  };
  // Both CallCore tests change the fake_* globals, so each one holds fake_mu for its whole body.
  std::lock_guard lock(fake_mu);
  LoadedCoreLibrary lib{fake_call, fake_free};
  for (const auto& c : cases) {
    fake_answer = c.answer;
    fake_frees = 0;
    auto r = call_core_via(lib, "op", json::object());
    // Every answer is freed once, on error paths as well as on success.
    EXPECT_EQ(fake_frees, 1);
    ASSERT_EQ(r.ok(), c.ok) << c.answer;
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.want) << c.answer;
  }

  fake_answer = "{oops";
  auto bad = call_core_via(lib, "op", json::object());
  ASSERT_FALSE(bad.ok());
  // rfind at position 0 is a starts-with test: unparseable text must give an error that begins
  // with this fixed prefix.
  EXPECT_EQ(bad.error().rfind("dll 返回的不是合法 JSON：", 0), 0u) << bad.error();

  // Nesting 100000 levels deep must give an error, not a value.
  std::string deep(100000, '[');
  fake_answer = deep;
  EXPECT_FALSE(call_core_via(lib, "op", json::object()).ok());

  fake_null = true;
  auto none = call_core_via(lib, "op", json::object());
  // Reset straight after the call so the next calls get normal answers again.
  fake_null = false;
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "dll 没有返回结果（内部错误，请重试）");
}

TEST(CallCore, BuildsTheRequest) {
  std::lock_guard lock(fake_mu);
  LoadedCoreLibrary lib{fake_call, fake_free};
  fake_answer = R"({"ok":true})";
  auto r = call_core_via(lib, "soft_info", json{{"z", 1}, {"method", "x"}, {"soft_id", "y"}});
  ASSERT_TRUE(r.ok());
  // The request is the method and the default soft_id merged with the caller's fields; the
  // caller's own method and soft_id are overwritten, and keys come out sorted.
  EXPECT_EQ(fake_request, R"({"method":"soft_info","soft_id":"velmo","z":1})");

  fake_request.clear();
  // A params value that is not an object is rejected before the library is called, so fake_request
  // stays empty.
  auto bad = call_core_via(lib, "x", json::array());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "内部错误：请求参数必须是对象");
  EXPECT_EQ(fake_request, "");
}

TEST(Bodies, CompleteTheLibraryAnswers) {
  auto app = finish_app_info(json{{"exe_dir", "/lib"}, {"exe_path", "x"}, {"soft_name", "别名"}});
  ASSERT_TRUE(app.ok());
  // exe_dir, exe_path and soft_name from the library are replaced with this process's own values,
  // whatever the library sent.
  EXPECT_EQ((*app)["exe_dir"], exe_dir_text());
  EXPECT_EQ((*app)["exe_path"], fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ((*app)["soft_name"], "岚栖馆");
  // Non-object values and errors pass through unchanged.
  EXPECT_EQ(finish_app_info(json(3))->dump(), "3");
  EXPECT_EQ(finish_app_info(Err{"e"}).error(), "e");

  const struct {
    json answer;
    json want;
  } soft[] = {
      {{{"from", "config"}, {"soft_name", ""}}, {{"from", "config"}, {"soft_name", "岚栖馆"}}},
      {{{"from", "config"}}, {{"from", "config"}, {"soft_name", "岚栖馆"}}},
      {{{"from", "config"}, {"soft_name", 5}}, {{"from", "config"}, {"soft_name", "岚栖馆"}}},
      {{{"from", "config"}, {"soft_name", "名"}}, {{"from", "config"}, {"soft_name", "名"}}},
      {{{"from", "server"}, {"soft_name", ""}}, {{"from", "server"}, {"soft_name", ""}}},
      {{{"from", "Config"}}, {{"from", "Config"}}},
      {json::array(), json::array()},
  };
  for (const auto& c : soft) EXPECT_EQ(*finish_soft_info(c.answer), c.want) << c.answer;
  EXPECT_EQ(finish_soft_info(Err{"e"}).error(), "e");

  // A failed changelog fetch becomes a successful value that reports no update, uses the current
  // version as the latest and carries the error text.
  auto log = finish_fetch_changelog(Err{"加载数据组件失败"});
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->dump(),
            R"({"current_version":"5.5","download_url":"","entries":[],"error":"加载数据组件失败",)"
            R"("has_update":false,"latest_version":"5.5","source":""})");
  EXPECT_EQ(finish_fetch_changelog(json{{"a", 1}})->dump(), R"({"a":1})");
}

TEST(Bodies, PoolFailureIsAJoinError) {
  // An exception thrown on the pool becomes an error made of a fixed prefix followed by what().
  auto r = run_on_pool([]() -> Result<json> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "后台调用 dll 失败：boom");
  EXPECT_EQ(run_on_pool([]() -> Result<json> { return json(1); })->dump(), "1");
}

}  // namespace
}  // namespace tavo::shell_host
