// download_update: the package's name, the versioned name beside the running
// program, and the download against a loopback https service.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/http.h"
#include "src-native/update.h"
#include "tests/unit/loopback.h"
#include "tests/unit/probe_run.h"
#include "tests/unit/tls_http_server.h"

namespace tavo::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavo::testing::read_file;
using tavo::testing::TempDir;
using tavo::testing::write_file;

const std::string kUnreachable = "服务器连不上，请检查网络后重试";

TEST(PackageName, FromTheAddress) {
  using namespace std::string_literals;
  const struct {
    const char* url;
    std::string version;
    const char* name;
  } cases[] = {
      {"https://h.invalid/dl/setup%20new.exe?x=1#top", "6.0", "setup new.exe"},
      {"https://h.invalid/dl/", "6.0", "_6.0.exe"},
      {"https://h.invalid/a/..%2Fb.exe", "6.0", "_6.0.exe"},
      {"https://h.invalid/.", "6.0", "_6.0.exe"},
      {"https://h.invalid/dl/tool", "6.0", "tool.exe"},
      {"https://h.invalid/dl/a%3Ab%2ac.exe", "6.0", "abc.exe"},
      {"https://h.invalid#x/y", "6.0", "h.invalid.exe"},
      {"https://h.invalid/dl/Setup.EXE", "6.0", "Setup.EXE"},
      {"https://h.invalid/%zz%4", "6.0", "%zz%4.exe"},
      {"https://h.invalid/%FF.exe", "6.0", "\xEF\xBF\xBD.exe"},
      // Never another file of the program, such as the released core library.
      {"https://h.invalid/tavo_velmo.so", "6.0", "tavo_velmo.so.exe"},
      {"https://h.invalid/tavo-image-downloader", "6.0", "tavo-image-downloader.exe"},
      // The version of the fall-back name cannot leave the folder.
      {"https://h.invalid/dl/", " ../../x ", "_....x.exe"},
      // A NUL or another control character would cut the name or make it
      // unusable: it goes, and the name stays one that ends in ".exe".
      {"https://h.invalid/dl/victim.txt%00.exe", "6.0", "victim.txt.exe"},
      {"https://h.invalid/dl/x.so%00.exe", "6.0", "x.so.exe"},
      {"https://h.invalid/dl/a%0Ab%09c%1F.exe", "6.0", "abc.exe"},
      {"https://h.invalid/dl/%00%2F", "6.0", "_6.0.exe"},
      {"https://h.invalid/dl/%00.EXE", "6.0", "_6.0.exe"},
      {"https://h.invalid/dl/", "6.0\0/x"s, "_6.0x.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(package_name(c.url, c.version), c.name) << c.url;
}

TEST(PackageName, VersionedBesideTheRunningProgram) {
  using namespace std::string_literals;
  TempDir dir;
  fs::path self = dir.path() / "Main.EXE";
  write_file(self, "x");
  const struct {
    const char* name;
    std::string version;
    const char* target;
  } cases[] = {
      {"main.exe", "6.0", "main_6.0.exe"}, {"main.exe", "6/0", "main_6_0.exe"},
      {"main.exe", " ", "main_new.exe"},   {"main.exe", "6\0.0\n"s, "main_6.0.exe"},
      {"main.exe", "\0"s, "main_new.exe"}, {"other.exe", "6.0", "other.exe"},
  };
  for (const auto& c : cases) {
    UpdatePaths p = update_paths(dir.path(), c.name, c.version, self);
    EXPECT_EQ(p.target, dir.path() / c.target) << c.name << " " << c.version;
    // Each download makes its own part file from this pattern.
    EXPECT_EQ(p.part, dir.path() / (std::string(c.name) + ".XXXXXX.part"));
  }
  // However long the name, the part file's name fits.
  std::string longest(NAME_MAX - 4, 'a');
  EXPECT_EQ(update_paths(dir.path(), longest + ".exe", "6.0", self).part.filename().string(),
            std::string(NAME_MAX - 12, 'a') + ".XXXXXX.part");
  // The same file under another spelling of its path.
  fs::create_directories(dir.path() / "sub");
  EXPECT_TRUE(same_file(dir.path() / "sub" / ".." / "Main.EXE", self));
  EXPECT_FALSE(same_file(dir.path() / "gone.exe", dir.path() / "gone2.exe"));
}

// The package service over TLS; the answer is set per test.
class PackageService {
 public:
  explicit PackageService(const testutil::TestPki& pki) : server_(pki) {
    server_.srv.Get(".*",
                    [this](const httplib::Request&, httplib::Response& res) { handler_(res); });
    server_.srv.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    server_.start();
  }
  std::function<void(httplib::Response&)> handler_;
  int port() const { return server_.port(); }

 private:
  testutil::TlsHttpServer server_;  // last: it stops before the rest goes
};

class DownloadUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::make_unique<testutil::TestPki>("pkg.tavo-velmo.invalid");
    ASSERT_TRUE(pki_->ok);
    svc_ = std::make_unique<PackageService>(*pki_);
    http::testing::set_seam(
        {{"pkg.tavo-velmo.invalid:443:127.0.0.1:" + std::to_string(svc_->port())}, pki_->ca, 1.0});
  }
  void TearDown() override { http::testing::set_seam({}); }

  void serve(int status, std::string body) {
    svc_->handler_ = [status, body](httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/octet-stream");
    };
  }
  Result<std::string> fetch(const std::string& name = "app.exe") {
    return download_update_into("  https://pkg.tavo-velmo.invalid/dl/" + name + " ", "6.0",
                                dir_.path(), dir_.path() / "tavo-image-downloader");
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::unique_ptr<testutil::TestPki> pki_;
  std::unique_ptr<PackageService> svc_;
};

TEST_F(DownloadUpdate, SavesAPackageOfAtLeastOneMebibyte) {
  std::string body(kPackageFloor, 'p');
  body[0] = 'M';
  serve(200, body);
  write_file(dir_.path() / "app.exe", "older release");
  auto saved = fetch();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, (dir_.path() / "app.exe").string());
  EXPECT_EQ(read_file(dir_.path() / "app.exe"), body);
  EXPECT_EQ(files(), std::vector<std::string>{"app.exe"});
  EXPECT_TRUE((fs::status(dir_.path() / "app.exe").permissions() & fs::perms::owner_exec) !=
              fs::perms::none);
}

TEST_F(DownloadUpdate, RefusedAnswersLeaveNoFile) {
  const struct {
    int status;
    std::size_t size;
    std::string error;
  } cases[] = {
      {200, kPackageFloor - 1, "下载内容只有 1048575 字节（不足 1MB），看起来不是完整的程序文件"},
      {404, 10, "下载失败：HTTP 404"},
      {200, 0, "下载内容只有 0 字节（不足 1MB），看起来不是完整的程序文件"},
  };
  for (const auto& c : cases) {
    serve(c.status, std::string(c.size, 'x'));
    EXPECT_EQ(fetch().error(), c.error);
    EXPECT_TRUE(files().empty()) << c.error;
  }
}

TEST_F(DownloadUpdate, AnnouncedOversizeIsRefusedBeforeTheBody) {
  auto served = std::make_shared<std::atomic<std::size_t>>(0);
  svc_->handler_ = [served](httplib::Response& res) {
    res.set_content_provider(600000000, "application/octet-stream",
                             [served](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               static const std::string chunk(65536, 'x');
                               *served = offset;
                               return sink.write(chunk.data(), chunk.size());
                             });
  };
  EXPECT_EQ(fetch().error(), "下载内容异常地大，已中止");
  EXPECT_TRUE(files().empty());
  EXPECT_LT(served->load(), std::size_t{64} << 20);
}

TEST_F(DownloadUpdate, OnlyHttpsAddresses) {
  serve(200, std::string(kPackageFloor, 'x'));
  for (const char* url :
       {"http://pkg.tavo-velmo.invalid/app.exe", "HTTPS://pkg.tavo-velmo.invalid/a.exe",
        "ftp://pkg.tavo-velmo.invalid/a.exe"}) {
    EXPECT_EQ(download_update_into(url, "6.0", dir_.path(), std::nullopt).error(),
              "下载地址必须以 https:// 开头")
        << url;
    EXPECT_EQ(download_update(url, "6.0").error(), kUnreachable) << url;
  }
  // Nor through a redirect to plain http.
  svc_->handler_ = [](httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://127.0.0.1:9/app.exe");
  };
  std::string err = fetch().error();
  EXPECT_EQ(err.rfind("下载失败：", 0), 0u) << err;
  EXPECT_TRUE(files().empty());
}

TEST_F(DownloadUpdate, FileSystemFailures) {
  serve(200, std::string(kPackageFloor, 'x'));
  // A folder in the target's place: the rename fails and the part file goes.
  write_file(dir_.path() / "app.exe" / "inside", "x");
  std::string err = fetch().error();
  EXPECT_EQ(err.rfind("保存更新包失败：", 0), 0u) << err;
  EXPECT_EQ(files(), std::vector<std::string>{"app.exe"});

  auto missing = download_update_into("https://pkg.tavo-velmo.invalid/app.exe", "6.0",
                                      dir_.path() / "no-such-folder", std::nullopt);
  EXPECT_EQ(missing.error().rfind("写入 " + (dir_.path() / "no-such-folder").string() +
                                      "/app.exe.XXXXXX.part 失败：No such file or directory (os "
                                      "error 2)",
                                  0),
            0u)
      << missing.error();
}

// A NUL decoded from the address, or standing in the version, once cut the
// path short and replaced another file of the folder while the answer named a
// file that did not exist.
TEST_F(DownloadUpdate, ANulNeverReachesAnotherFile) {
  using namespace std::string_literals;
  const std::string body(kPackageFloor, 'p');
  serve(200, body);
  const struct {
    std::string url_tail, version, victim, saved;
  } cases[] = {
      {"victim.txt%00.exe", "6.0", "victim.txt", "victim.txt.exe"},
      {"x.so%00.exe", "6.0", "x.so", "x.so.exe"},
      {"", "6.0\0"s, "_6.0", "_6.0.exe"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / c.victim, "keep me");
    auto saved = download_update_into("https://pkg.tavo-velmo.invalid/dl/" + c.url_tail, c.version,
                                      dir.path(), std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (dir.path() / c.saved).string());
    EXPECT_TRUE(read_file(*saved) == body) << c.url_tail;  // 1 MiB: not printed
    EXPECT_EQ(read_file(dir.path() / c.victim), "keep me") << c.url_tail;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  }
}

TEST_F(DownloadUpdate, ANameTooLongForTheSystemIsRefusedWithItsOwnText) {
  auto asked = std::make_shared<std::atomic<int>>(0);
  svc_->handler_ = [asked](httplib::Response& res) {
    ++*asked;
    res.set_content(std::string(kPackageFloor, 'p'), "application/octet-stream");
  };
  std::string too_long(NAME_MAX - 3, 'a');  // with ".exe", one byte over
  const std::string text = "更新包的文件名太长（" + std::to_string(NAME_MAX + 1) +
                           " 字节，系统最多允许 " + std::to_string(NAME_MAX) + " 字节），无法保存";
  EXPECT_EQ(fetch(too_long + ".exe").error(), text);
  // The sanitiser lets it through whole: it names no address.
  EXPECT_EQ(
      download_update("https://pkg.tavo-velmo.invalid/dl/" + too_long + ".exe", "6.0").error(),
      text);
  EXPECT_EQ(asked->load(), 0);
  EXPECT_TRUE(files().empty());

  // The longest name the system takes is saved, though its part file's
  // name could not hold it whole.
  std::string longest(NAME_MAX - 4, 'a');
  auto saved = fetch(longest + ".exe");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(files(), std::vector<std::string>{longest + ".exe"});
}

// Two downloads of one name once shared a part file, and one answered a file
// that held the other's bytes. Each answer must name its own package, or fail
// cleanly; the server holds the first request until the second call has
// either asked too or given up, so the two overlap whatever the scheduling.
TEST_F(DownloadUpdate, TwoDownloadsOfOneNameKeepApart) {
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    int asked = 0, returned = 0;
  };
  auto gate = std::make_shared<Gate>();
  svc_->handler_ = [gate](httplib::Response& res) {
    std::unique_lock lock(gate->m);
    int n = gate->asked++;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 10s, [&] { return gate->asked >= 2 || gate->returned >= 1; });
    res.set_content(std::string(kPackageFloor, static_cast<char>('a' + n)),
                    "application/octet-stream");
  };
  Result<std::string> results[2] = {Err{""}, Err{""}};
  std::vector<std::thread> calls;
  for (auto& r : results)
    calls.emplace_back([&r, gate, this] {
      r = fetch();
      std::lock_guard lock(gate->m);
      ++gate->returned;
      gate->cv.notify_all();
    });
  for (auto& t : calls) t.join();

  std::vector<std::string> held;
  for (const auto& r : results) {
    if (!r) {
      EXPECT_EQ(r.error(), "另一个更新包正在下载，请等它结束后再试");
      continue;
    }
    std::string bytes = read_file(*r);
    ASSERT_EQ(bytes.size(), kPackageFloor) << *r;
    held.push_back(bytes);
  }
  ASSERT_FALSE(held.empty());
  if (held.size() == 2) {
    EXPECT_NE(results[0].value(), results[1].value());
    EXPECT_TRUE(held[0] != held[1]);  // 1 MiB each: not printed
  }
  EXPECT_EQ(files(), std::vector<std::string>{"app.exe"});
}

// A package that trickles in (a few bytes a second) once never ended. Less
// than 1 KiB in 30 s is a stall, which fails as a read failure. Time limits
// run at a fifth here (2 s to connect, a stall over 6 s), so the stall shows
// after some 6 s; without it the server sends the rest after 25 s and the
// download would succeed.
TEST_F(DownloadUpdate, ATricklingPackageFailsAsAReadFailure) {
  const struct {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds every;
  } cases[] = {
      {"a steady trickle", 4, 250ms},
      // Bursts keep any rate averaged over a few seconds up, yet bring less
      // than 1 KiB in some 30 s (6 s here).
      {"bursts", 1000, 5000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::set_seam(
        {{"pkg.tavo-velmo.invalid:443:127.0.0.1:" + std::to_string(svc_->port())}, pki_->ca, 0.2});
    svc_->handler_ = [c](httplib::Response& res) {
      auto start = std::chrono::steady_clock::now();
      res.set_content_provider(
          kPackageFloor, "application/octet-stream",
          [start, c](std::size_t, std::size_t length, httplib::DataSink& sink) {
            static const std::string bytes(kPackageFloor, 't');
            if (std::chrono::steady_clock::now() - start > 25s)
              return sink.write(bytes.data(), std::min<std::size_t>(length, 65536));
            bool ok = sink.write(bytes.data(), std::min(length, c.piece));
            std::this_thread::sleep_for(c.every);
            return ok;
          });
    };
    auto start = std::chrono::steady_clock::now();
    auto r = fetch();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("下载内容读取失败：", 0), 0u) << r.error();
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(files().empty());
  }
}

}  // namespace
}  // namespace tavo::update
