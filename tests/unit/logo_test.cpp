// load_logo: the data: URL, the five-day cache and the download from a
// loopback update service reached through the transport's routing seam.
#include "src-native/logo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "core/api.h"
#include "core/http.h"
#include "src-native/router.h"
#include "tests/unit/loopback.h"
#include "tests/unit/probe_run.h"
#include "tests/unit/tls_http_server.h"

namespace tavo::logo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tavo::testing::mode_of;
using tavo::testing::read_file;
using tavo::testing::TempDir;
using tavo::testing::write_file;

// Starts with "GIF89a", so its data URL takes the gif type.
const std::string kGif = "GIF89a-picture";
const std::string kGifUrl = image_data_url(kGif);

// Unknown or too-short signatures fall back to png: "GIF8" lacks the full signature, and 11 bytes
// of RIFF/WEB lack the 12 that webp needs. SVG is detected only when "<svg" or "<?xml" sits at the
// very first byte.
TEST(ImageDataUrl, TypeFromTheFirstBytes) {
  const struct {
    std::string bytes;
    std::string url;
  } cases[] = {
      {"", "data:image/png;base64,"},
      {"\xFF", "data:image/png;base64,/w=="},
      {"\xFF\xD8", "data:image/jpeg;base64,/9g="},
      {"GIF89a", "data:image/gif;base64,R0lGODlh"},
      {"GIF8", "data:image/png;base64,R0lGOA=="},
      {std::string("RIFF\0\0\0\0WEBP", 12), "data:image/webp;base64,UklGRgAAAABXRUJQ"},
      {std::string("RIFF\0\0\0\0WEB", 11), "data:image/png;base64,UklGRgAAAABXRUI="},
      {"<svg/>", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"<?xml", "data:image/svg+xml;base64,PD94bWw="},
      {" <svg", "data:image/png;base64,IDxzdmc="},
      {"\x89PNG\r\n\x1A\n", "data:image/png;base64,iVBORw0KGgo="},
  };
  for (const auto& c : cases) EXPECT_EQ(image_data_url(c.bytes), c.url);
}

// Five days is 432000 s, and the age counts in whole seconds: 432000500 ms truncates to 432000 s
// and is still fresh, while 432001000 ms is 432001 s and stale. A modification time in the future
// is never fresh.
TEST(LogoCache, FreshForFiveDaysInWholeSeconds) {
  auto now = fs::file_time_type::clock::now();
  const struct {
    std::chrono::milliseconds age;
    bool fresh;
  } cases[] = {
      {0ms, true},
      {432000500ms, true},
      {432001000ms, false},
      {-1000ms, false},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_is_fresh(now - c.age, now), c.fresh) << c.age.count();
}

// The update service over TLS, counting requests.
class LogoService {
 public:
  // Every request for the logo path bumps `hits_` and defers to `handler_`, so a handler must be
  // installed before the first load.
  explicit LogoService(const testutil::TestPki& pki) : server_(pki) {
    server_.srv.Get("/1/logo.png", [this](const httplib::Request&, httplib::Response& res) {
      ++hits_;
      handler_(res);
    });
    server_.srv.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    server_.start();
  }
  // Installs a handler that answers with this status and body, always labelled as png, even for
  // error pages.
  void serve(int status, std::string body) {
    handler_ = [status, body](httplib::Response& res) {
      res.status = status;
      res.set_content(body, "image/png");
    };
  }
  // Public, so a test can install its own answer, such as a chunked stream.
  std::function<void(httplib::Response&)> handler_;
  // Atomic because the server thread increments it while the test thread reads and resets it.
  std::atomic<int> hits_{0};
  int port() const { return server_.port(); }

 private:
  testutil::TlsHttpServer server_;  // last: it stops before the rest goes
};

class LoadLogo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server certificate is issued for the update host name the transport will verify.
    pki_ = std::make_unique<testutil::TestPki>("update.tavo-velmo.invalid");
    ASSERT_TRUE(pki_->ok);
    svc_ = std::make_unique<LogoService>(*pki_);
    route(svc_->port());
  }
  // Clears the routing seam so later tests reach hosts normally.
  void TearDown() override { http::testing::set_seam({}); }

  void route(int port) {
    // Sends connections for the update host on port 443 to the loopback port, trusting the test
    // CA.
    http::testing::set_seam(
        {{"update.tavo-velmo.invalid:443:127.0.0.1:" + std::to_string(port)}, pki_->ca, 1.0});
  }
  fs::path folder() const { return dir_.path() / "TavoImageDownloader"; }
  fs::path cache() const { return folder() / "logo_cache.png"; }
  // Plants cache bytes and backdates the file's modification time by `age`; a negative age puts it
  // in the future.
  void cache_aged(const std::string& bytes, std::chrono::seconds age) {
    write_file(cache(), bytes);
    fs::last_write_time(cache(), fs::file_time_type::clock::now() - age);
  }
  Result<ordered_json> load() { return load_logo_from(folder(), logo_url()); }
  // Names in the application folder.
  std::set<std::string> entries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder())) out.insert(e.path().filename());
    return out;
  }
  // The expected answer, with `data_url` before `from`; ordered JSON compares key order too.
  static ordered_json answer(const std::string& url, const char* from) {
    return ordered_json{{"data_url", url}, {"from", from}};
  }

  TempDir dir_;
  std::unique_ptr<testutil::TestPki> pki_;
  std::unique_ptr<LogoService> svc_;
};

TEST_F(LoadLogo, CacheAgeDecides) {
  svc_->serve(200, kGif);
  const struct {
    std::chrono::seconds age;
    const char* from;
  } cases[] = {
      {24h, "cache"}, {24h * 6, "network"}, {-24h, "network"},  // written in the future
  };
  for (const auto& c : cases) {
    // Each case rewrites the cache and resets the hit count, so the cases do not depend on each
    // other.
    cache_aged("old", c.age);
    svc_->hits_ = 0;
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    bool cached = std::string(c.from) == "cache";
    EXPECT_EQ(*r, answer(cached ? image_data_url("old") : kGifUrl, c.from)) << c.age.count();
    EXPECT_EQ(svc_->hits_, cached ? 0 : 1);
    EXPECT_EQ(read_file(cache()), cached ? "old" : kGif);
    EXPECT_EQ(entries(), std::set<std::string>{"logo_cache.png"});  // no temporary file
  }
}

TEST_F(LoadLogo, FailedRequestsFallBackToACacheOfAnyAge) {
  // An error page is a failed request: never cached, never shown.
  svc_->serve(404, "<html>not found</html>");
  EXPECT_EQ(load().error(), "加载 Logo 失败：HTTP status 404");
  EXPECT_FALSE(fs::exists(cache()));
  // Once a request fails, a cache of any age is served, even one 30 days old.
  cache_aged("old", 24h * 30);
  EXPECT_EQ(*load(), answer(image_data_url("old"), "cache"));
  EXPECT_EQ(read_file(cache()), "old");

  // The server is destroyed as the lambda returns, leaving its port with no listener, so the next
  // load cannot connect.
  int closed = [] {
    testutil::RawServer s([](int, const std::string&) { return false; });
    return s.port();
  }();
  route(closed);
  EXPECT_EQ(*load(), answer(image_data_url("old"), "cache"));
  fs::remove(cache());
  std::string err = load().error();
  // Without a cache, a connection failure surfaces as an error carrying the common prefix.
  EXPECT_EQ(err.rfind("加载 Logo 失败：", 0), 0u) << err;
}

// The cap is 1048576 bytes: exactly that much is accepted and cached. One more byte with a known
// length is refused with the size in the text. A chunked body with no length is refused once it
// passes the cap. An empty body is refused too.
TEST_F(LoadLogo, SizeCapAndEmptyBody) {
  cache_aged("old", 24h * 30);
  svc_->serve(200, std::string(1048576, 'L'));
  auto full = load();
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ((*full)["from"], "network");
  EXPECT_EQ(fs::file_size(cache()), 1048576u);

  // The successful load replaced the cache, so the old bytes are planted again to prove the later
  // failures leave it alone.
  cache_aged("old", 24h * 30);
  svc_->serve(200, std::string(1048577, 'L'));
  EXPECT_EQ(load().error(), "响应过大（1048577 字节），已放弃");
  svc_->handler_ = [](httplib::Response& res) {
    res.set_chunked_content_provider("image/png", [](std::size_t offset, httplib::DataSink& sink) {
      static const std::string chunk(65536, 'L');
      // Stops only past twice the cap, so the client must abandon the stream itself.
      if (offset > 2 * 1048576) return false;
      return sink.write(chunk.data(), chunk.size());
    });
  };
  EXPECT_EQ(load().error(), "响应超过 1048576 字节，已放弃");
  svc_->serve(200, "");
  EXPECT_EQ(load().error(), "网络返回的 Logo 为空");
  EXPECT_EQ(read_file(cache()), "old");
}

// Links planted where a writer could guess the name: none is written through,
// the cache is written anyway, and no temporary file stays behind. A writer
// that never opens a fixed name also shares no file with another instance
// writing at the same time.
TEST_F(LoadLogo, CacheWriteFollowsNoLink) {
  svc_->serve(200, kGif);
  const fs::path victim = dir_.path() / "victim";
  for (std::string name : {"logo_cache.tmp", "logo_cache.png.tmp", "logo_cache.png"}) {
    fs::remove_all(folder());
    write_file(victim, "victim");
    // Backdated so that a cache link pointing here is stale, which makes the load fetch from the
    // network instead of answering from the link.
    fs::last_write_time(victim, fs::file_time_type::clock::now() - 24h * 30);  // stale
    fs::create_directories(folder());
    fs::create_symlink(victim, folder() / name);
    auto r = load();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, answer(kGifUrl, "network")) << name;
    EXPECT_EQ(read_file(victim), "victim") << name;
    EXPECT_FALSE(fs::is_symlink(cache())) << name;
    EXPECT_EQ(read_file(cache()), kGif) << name;
    // The planted link stays, except when it had the cache's own name: then it is replaced by a
    // regular file and the set holds one name.
    EXPECT_EQ(entries(), (std::set<std::string>{name, "logo_cache.png"})) << name;
  }
}

TEST_F(LoadLogo, FailedCacheWriteLeavesNoTemporary) {
  svc_->serve(200, kGif);
  // A non-empty directory named like the cache blocks the final rename; the load still answers
  // from the network.
  write_file(cache() / "in-the-way", "x");  // the rename onto the cache fails
  auto r = load();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, answer(kGifUrl, "network"));
  EXPECT_EQ(entries(), std::set<std::string>{"logo_cache.png"});
}

TEST_F(LoadLogo, CommandUsesTheApplicationFolder) {
  svc_->serve(200, kGif);
  ::setenv("APPDATA", dir_.path().c_str(), 1);
  std::promise<CmdResult> done;
  // The router answers through a callback; the promise lets the test wait up to 30 s for it.
  route_call("load_logo", json::object(), [&done](CmdResult r) { done.set_value(std::move(r)); });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  CmdResult r = future.get();
  ::unsetenv("APPDATA");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.dump(), answer(kGifUrl, "network").dump());
  EXPECT_EQ(read_file(cache()), kGif);
  // It ran first on a fresh profile: the folder it made is the settings'
  // folder too, readable by the owner alone.
  EXPECT_EQ(mode_of(folder()), 0700u);
}

}  // namespace
}  // namespace tavo::logo
