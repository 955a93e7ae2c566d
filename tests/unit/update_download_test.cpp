// download_update: the package's name, the versioned name beside the running
// program, and the download against a loopback https service.
#include <gtest/gtest.h>

#include <atomic>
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
  const struct {
    const char* url;
    const char* version;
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
  };
  for (const auto& c : cases) EXPECT_EQ(package_name(c.url, c.version), c.name) << c.url;
}

TEST(PackageName, VersionedBesideTheRunningProgram) {
  TempDir dir;
  fs::path self = dir.path() / "Main.EXE";
  write_file(self, "x");
  const struct {
    const char* name;
    const char* version;
    const char* target;
  } cases[] = {
      {"main.exe", "6.0", "main_6.0.exe"},
      {"main.exe", "6/0", "main_6_0.exe"},
      {"main.exe", " ", "main_new.exe"},
      {"other.exe", "6.0", "other.exe"},
  };
  for (const auto& c : cases) {
    UpdatePaths p = update_paths(dir.path(), c.name, c.version, self);
    EXPECT_EQ(p.target, dir.path() / c.target) << c.name << " " << c.version;
    EXPECT_EQ(p.part, dir.path() / (std::string(c.name) + ".part"));
  }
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
                                      "/app.exe.part 失败：No such file or directory (os error 2)",
                                  0),
            0u)
      << missing.error();
}

}  // namespace
}  // namespace tavo::update
