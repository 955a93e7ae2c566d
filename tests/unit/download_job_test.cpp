// Download jobs end to end against a loopback picture server: saved files and
// bytes, de-duplication, retries, previews, events and their order, the
// start checks, stop, and one job at a time.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/text.h"
#include "src-native/download/download.h"
#include "src-native/download/events.h"
#include "tests/unit/loopback.h"

namespace tavo::download {
namespace {

namespace fs = std::filesystem;
using imgdl::ImageItem;

// Distinct, reproducible picture bytes: a JPEG or PNG signature, then noise.
std::string picture(uint32_t id, std::size_t size, bool png = false) {
  // Each loop step appends only the low byte of one 32-bit draw, and the final resize trims the
  // result, so a size below the signature length returns just the first bytes of the signature.
  std::string s = png ? std::string("\x89PNG\r\n\x1A\n", 8) : std::string("\xFF\xD8\xFF\xE0", 4);
  // Seeding with the id makes the same id and size give the same bytes on every call, so tests can
  // compute expected digests without the server. One id with two sizes gives one body as a prefix
  // of the other.
  std::mt19937 rng(id);
  while (s.size() < size) s.push_back(static_cast<char>(rng()));
  s.resize(size);
  return s;
}

// A body of the given kind: its format's first bytes, then noise.
std::string body_of(const std::string& kind, uint32_t id, std::size_t size) {
  // The map is built once on first use. at() throws std::out_of_range for a kind not listed here.
  static const std::map<std::string, std::string> kHeads = {
      {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4)},
      {"png", std::string("\x89PNG\r\n\x1A\n", 8)},
      {"gif", "GIF89a"},
      {"webp", std::string("RIFF\0\0\0\0WEBPVP8 ", 16)},
      {"bmp", std::string("BM\0\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0", 18)},
      {"tiff", std::string("II*\0", 4)},
      {"pdf", "%PDF-1.7\n"},
      {"html", "<!DOCTYPE html><html><body>请先登录"},
      {"svg", "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\">"},
  };
  std::string s = kHeads.at(kind);
  std::mt19937 rng(id);
  while (s.size() < size) s.push_back(static_cast<char>(rng()));
  s.resize(size);
  return s;
}

// Serves generated pictures and scripted failures on a free loopback port from its own thread, and
// counts the requests to each path under a mutex so tests can check how often a picture was
// fetched.
class PictureServer {
 public:
  PictureServer() {
    // The captures are kind, id and size. The reply always claims image/jpeg whatever the kind, so
    // only the body's bytes tell its format.
    srv_.Get(
        R"(/kind/(\w+)/(\d+)/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
          count(r.path);
          res.set_content(body_of(r.matches[1], std::stoul(r.matches[2]), std::stoul(r.matches[3])),
                          "image/jpeg");
        });
    srv_.Get(R"(/img/(\d+)/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      count(r.path);
      res.set_content(picture(std::stoul(r.matches[1]), std::stoul(r.matches[2])), "image/jpeg");
    });
    srv_.Get(R"(/png/(\d+)/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      count(r.path);
      res.set_content(picture(std::stoul(r.matches[1]), std::stoul(r.matches[2]), true),
                      "image/png");
    });
    // Fails twice, then answers.
    srv_.Get(R"(/flaky/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      // count() returns the new total, so requests one and two get 503 and the third gets a
      // 20000-byte picture. A job that retries twice therefore hits this path exactly three times.
      if (count(r.path) <= 2) {
        res.status = 503;
        return;
      }
      res.set_content(picture(std::stoul(r.matches[1]), 20000), "image/jpeg");
    });
    // The first answer breaks off halfway through its body; the next is whole.
    srv_.Get(R"(/cut/(\d+)/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      // The body lives in a shared_ptr because the content provider runs after this handler
      // returns and must still own the bytes.
      auto body = std::make_shared<std::string>(
          picture(std::stoul(r.matches[1]), std::stoul(r.matches[2])));
      // From the second request of this path on, the whole body is sent at once.
      if (count(r.path) > 1) {
        res.set_content(*body, "image/jpeg");
        return;
      }
      // The provider announces the full length but writes only half of it and returns false, which
      // ends the response early. The client gets a short body on a request that otherwise looks
      // good.
      res.set_content_provider(body->size(), "image/jpeg",
                               [body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body->data(), body->size() / 2);
                                 return false;
                               });
    });
    // Answers with the requested status code and no body, e.g. /status/404 always gives 404.
    srv_.Get(R"(/status/(\d+))", [this](const httplib::Request& r, httplib::Response& res) {
      count(r.path);
      res.status = std::stoi(r.matches[1]);
    });
    // The shared client keeps its connections; a short keep-alive lets the
    // server stop soon after each test.
    srv_.set_keep_alive_timeout(1);
    // Binding to any port lets the system choose a free port, so parallel test runs do not
    // collide.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until stop(), hence its own thread. The loop below holds the
    // constructor until the server accepts, so the first request cannot race its start.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() must come before join(), since the listening thread only returns once the server is
  // stopped.
  ~PictureServer() {
    srv_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // operator[] inserts a zero for an unseen path, so a path never requested reports 0 hits.
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  // Returns the count including this request, which lets handlers pick their answer by attempt
  // number.
  int count(const std::string& path) {
    std::lock_guard lock(mu_);
    return ++hits_[path];
  }
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

struct Event {
  std::string name;
  json payload;
};

// Records every event the job sends, in order of arrival, while the object lives. The destructor
// clears the sink so later events never reach a destroyed object.
struct Events {
  std::mutex mu;
  std::vector<Event> got;
  Events() {
    events::set_sink([this](const std::string& n, const json& p) {
      std::lock_guard lock(mu);
      got.push_back({n, p});
    });
  }
  ~Events() { events::set_sink(nullptr); }
  // Returns a copy taken under the lock, so callers can iterate while the job thread may still be
  // appending.
  std::vector<Event> all() {
    std::lock_guard lock(mu);
    return got;
  }
  // Keeps only dl-log events, formatted as "level text" to match the expected strings in the
  // tests.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.name == "dl-log")
        out.push_back(e.payload["level"].get<std::string>() + " " +
                      e.payload["text"].get<std::string>());
    return out;
  }
  std::vector<Event> named(const std::string& name) {
    std::vector<Event> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }
};

// mkdtemp needs a writable template, hence the char array. It creates a folder with a unique name
// under /tmp.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tavo-job-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A short, comparable stand-in for a file's bytes.
std::string digest(const std::string& bytes) {
  // The size comes first, so a failed comparison shows at once whether the lengths differ.
  return std::to_string(bytes.size()) + ":" + std::to_string(sha256(bytes));
}

// Name to digest of every entry of the folder.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  // Lists only the folder's own entries, not deeper ones. A subfolder shows as "<dir>", so an
  // unexpected folder also breaks an equality check. directory_iterator throws if the folder does
  // not exist.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out[e.path().filename()] = e.is_regular_file() ? digest(read_file(e.path())) : "<dir>";
  return out;
}

ImageItem item(const std::string& url, const std::string& ext = "") {
  ImageItem it;
  it.url = url;
  it.source = "bydaily";
  it.ext = ext;
  return it;
}

// One keyword and one picture per keyword. The keyword names the folder and the file prefix, so
// the Nth fixed item is expected as 每日精选_1_N.
DownloadParams fixed(const std::string& dir, std::vector<ImageItem> items, uint32_t conc) {
  DownloadParams p;
  p.keywords = {"每日精选"};
  p.channel = "bydaily";
  p.save_dir = dir;
  p.max_per_kw = 1;
  p.concurrency = conc;
  p.interval_ms = 0;
  p.page_size = 20;
  p.fixed_items = std::move(items);
  return p;
}

// SetUp waits out any job still running and clears hooks. TearDown stops and waits as well, so a
// test that fails midway never leaves a job running into the next test.
class DownloadJob : public ::testing::Test {
 protected:
  void SetUp() override {
    wait_for_job_end();
    set_hooks({});
  }
  void TearDown() override {
    download_stop();
    wait_for_job_end();
    set_hooks({});
  }
  // Starts the job and waits for its end.
  void run(DownloadParams p) {
    // download_start only launches the job. wait_for_job_end then blocks until it has finished, so
    // every check after run() sees the final files and events.
    auto st = download_start(std::move(p));
    ASSERT_TRUE(st) << st.error();
    wait_for_job_end();
    EXPECT_FALSE(DOWNLOAD_STATE.is_running());
  }
  PictureServer server;
  TempDir dir;
};

TEST_F(DownloadJob, FixedItemsSaveDeduplicateRetryAndCount) {
  // Each pass runs the same list with one worker and with eight, to check that results do not
  // depend on worker order.
  for (uint32_t conc : {1u, 8u}) {
    SCOPED_TRACE(conc);
    TempDir d;
    Events ev;
    // The server outlives both passes, so the flaky path gets a per-pass id (901, then 908) to
    // keep its hit count at three in each pass.
    std::string flaky = "/flaky/" + std::to_string(900 + conc);
    fs::create_directories(d.path / "每日精选");
    // A leftover partial file with this program's naming. It is absent from `want`, so the job
    // must remove it.
    std::ofstream(d.path / "每日精选" / "每日精选_3_1.jpg.part") << "old";
    run(fixed(d.path,
              {
                  item(server.url("/img/1/20000")),
                  item(server.url("/img/2/30000")),
                  item(server.url("/img/1/20000")),  // same URL
                  item(server.url("/img/4/20000")),
                  item(server.url("/img/4/20000?copy")),  // same content
                  item(server.url("/img/5/10239")),
                  item(server.url("/img/6/10240")),
                  item(server.url("/png/7/30000"), ".png"),
                  item(server.url(flaky)),
                  item(server.url("/status/404")),
                  item(server.url("/status/500")),
                  item(server.url("/img/8/20000"), "/../../x"),
              },
              conc));

    // Item indexes map to names: 3 repeats the URL of 1 and 5 repeats the content of 4, so neither
    // is saved. 6 is 10239 bytes and is dropped silently, while 7 at 10240 is kept. 10 and 11
    // fail, and 12 keeps .jpg despite its odd ext. That gives seven saved and two failed.
    std::map<std::string, std::string> want = {
        {"每日精选_1_1.jpg", digest(picture(1, 20000))},
        {"每日精选_1_2.jpg", digest(picture(2, 30000))},
        {"每日精选_1_4.jpg", digest(picture(4, 20000))},
        {"每日精选_1_7.jpg", digest(picture(6, 10240))},
        {"每日精选_1_8.png", digest(picture(7, 30000, true))},
        {"每日精选_1_9.jpg", digest(picture(900 + conc, 20000))},
        {"每日精选_1_12.jpg", digest(picture(8, 20000))},
    };
    auto got = files_in(d.path / "每日精选");
    // Of two workers holding the same address or content, whichever comes
    // first keeps it.
    auto either = [&got, conc](const std::string& first, const std::string& second) {
      if (conc > 1 && got.count(second) && !got.count(first))
        got[first] = got.extract(second).mapped();
    };
    either("每日精选_1_1.jpg", "每日精选_1_3.jpg");
    either("每日精选_1_4.jpg", "每日精选_1_5.jpg");
    EXPECT_EQ(got, want);
    // The save folder must hold only the keyword folder, so no file escapes it through item 12's
    // ext.
    EXPECT_EQ(files_in(d.path).size(), 1u);
    EXPECT_EQ(server.hits(flaky), 3);
    // Each failing picture is tried three times. The counter for /status/404 is shared by both
    // passes, so it reads 3 after the first pass and 6 after the second.
    EXPECT_EQ(server.hits("/status/404"), 3 * static_cast<int>(conc == 1 ? 1 : 2));

    auto lines = ev.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "info 开始下载");
    EXPECT_EQ(lines.back(), "info 下载完成：成功 7 张，失败 2 张");
    // With eight workers the failure lines may come in any order, hence a multiset. Duplicates and
    // the undersized body add no line.
    std::multiset<std::string> warns(lines.begin() + 1, lines.end() - 1);
    EXPECT_EQ(warns, (std::multiset<std::string>{
                         "warn 第 1 页第 10 张下载失败：图片服务暂时不可用（返回异常状态码）",
                         "warn 第 1 页第 11 张下载失败：图片服务暂时不可用（返回异常状态码）"}));
    auto all = ev.all();
    EXPECT_EQ(all.back().name, "dl-done");
    EXPECT_EQ(all.back().payload.dump(),
              R"({"cancelled":false,"channel":"bydaily","downloaded":7,"failed":2})");
    // Fixed items emit no page progress, and no preview is sent unless params.preview is set.
    EXPECT_TRUE(ev.named("dl-progress").empty());
    EXPECT_TRUE(ev.named("dl-preview").empty());
  }
}

// What an attempt cut off halfway brought never reaches the saved file, on
// either way of saving.
TEST_F(DownloadJob, ARetriedPictureKeepsOnlyItsLastAttempt) {
  for (bool part_files : {false, true}) {
    SCOPED_TRACE(part_files);
    TempDir d;
    Events ev;
    // The id is 60 or 61, so each pass has its own hit counter on the shared server.
    std::string cut = "/cut/" + std::to_string(60 + part_files) + "/300000";
    // The saving mode is a global switch, reset right after the run so other tests get the
    // default.
    set_part_file_saving(part_files);
    run(fixed(d.path, {item(server.url(cut))}, 1));
    set_part_file_saving(false);
    // One cut attempt, then one whole attempt.
    EXPECT_EQ(server.hits(cut), 2);
    // The saved file equals the full 300000-byte body, so nothing from the half body is left in
    // front of or inside it.
    EXPECT_EQ(files_in(d.path / "每日精选"),
              (std::map<std::string, std::string>{
                  {"每日精选_1_1.jpg", digest(picture(60 + part_files, 300000))}}));
    EXPECT_EQ(ev.lines().back(), "info 下载完成：成功 1 张，失败 0 张");
  }
}

TEST_F(DownloadJob, OnePreviewPerKeywordWithinTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool tweak;
    std::string preview;  // expected data URL, empty for none
  };
  // The png case expects the first picture as the keyword's only preview. The second, a JPEG, must
  // not produce another.
  std::string png = picture(21, 30000, true);
  // 921600 bytes is accepted for a preview, while 921601 in the next case is not. The limit is
  // therefore inclusive.
  std::string exact = picture(22, 921600);
  const std::vector<Case> cases = {
      {"png",
       {"/png/21/30000", "/img/23/20000"},
       false,
       "data:image/png;base64," + tavo::base64(png)},
      {"at the limit", {"/img/22/921600"}, false, "data:image/jpeg;base64," + tavo::base64(exact)},
      {"too large spends the claim", {"/img/24/921601", "/img/25/20000"}, false, ""},
  };
  // The third case shows that an oversized first picture still uses up the keyword's single
  // preview: the 20000-byte picture after it gets none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Events ev;
    std::vector<ImageItem> items;
    for (const auto& p : c.paths) items.push_back(item(server.url(p)));
    auto params = fixed(d.path, items, 1);
    params.preview = true;
    params.tweak = c.tweak;
    run(params);
    auto previews = ev.named("dl-preview");
    if (c.preview.empty()) {
      EXPECT_TRUE(previews.empty());
    } else {
      ASSERT_EQ(previews.size(), 1u);
      EXPECT_EQ(previews[0].payload["channel"], "bydaily");
      EXPECT_EQ(previews[0].payload["data_url"], c.preview);
    }
    // Previews never stop a picture from being saved.
    EXPECT_EQ(files_in(d.path / "每日精选").size(), c.paths.size());
  }
}

// With tweak on, each saved JPEG gets 8 extra bytes so it differs from the served one. A PNG is
// saved byte for byte.
TEST_F(DownloadJob, TweakMakesJpegsUniqueAndLeavesOthers) {
  Events ev;
  auto p =
      fixed(dir.path, {item(server.url("/img/31/20000")), item(server.url("/png/32/20000"))}, 1);
  p.tweak = true;
  p.preview = true;
  run(p);
  std::string jpeg = picture(31, 20000);
  std::string saved = read_file(dir.path / "每日精选" / "每日精选_1_1.jpg");
  // The first two bytes are kept, 8 bytes follow them, and then the original continues from its
  // third byte. Only the first four added bytes are fixed by the test.
  ASSERT_EQ(saved.size(), jpeg.size() + 8);
  EXPECT_EQ(saved.substr(0, 6), std::string("\xFF\xD8\xFF\xFE\x00\x06", 6));
  EXPECT_EQ(saved.substr(10), jpeg.substr(2));
  EXPECT_EQ(read_file(dir.path / "每日精选" / "每日精选_1_2.png"), picture(32, 20000, true));
  // The preview shows what was saved.
  ASSERT_EQ(ev.named("dl-preview").size(), 1u);
  // The data URL is built from the tweaked file, not from the served body.
  EXPECT_EQ(ev.named("dl-preview")[0].payload["data_url"],
            "data:image/jpeg;base64," + tavo::base64(saved));
}

// Without an ext from the channel the body's format names the file; with one,
// a picture keeps it. A body that is no picture is never saved, whatever its
// ext: it fails with a line of its own, on either way of saving, unless the
// size floor has dropped it first, without a word, as any small body.
TEST_F(DownloadJob, BodiesAreNamedByTheirFormatAndOthersFail) {
  struct Case {
    std::string kind;
    std::size_t size;
    std::string ext;
    std::string saved_as;  // empty: not saved, failed
    bool dropped = false;  // under the size floor: neither saved nor failed
  };
  // Names follow the index: i = 0..5 are saved as _1_1 to _1_6, with tiff as .tif and a JPEG given
  // ext .png saved as .png. i = 6, 7 and 9 fail. i = 8 is 500 bytes and drops below the size
  // floor. Result: six saved, three failed.
  const std::vector<Case> cases = {
      {"png", 20000, "", "_1_1.png"},   {"gif", 20000, "", "_1_2.gif"},
      {"webp", 20000, "", "_1_3.webp"}, {"bmp", 20000, "", "_1_4.bmp"},
      {"tiff", 20000, "", "_1_5.tif"},  {"jpeg", 20000, ".png", "_1_6.png"},
      {"pdf", 300000, "", ""},          {"html", 20000, ".jpg", ""},
      {"html", 500, "", "", true},      {"svg", 20000, "", ""},
  };
  for (bool part_files : {false, true}) {
    SCOPED_TRACE(part_files);
    TempDir d;
    Events ev;
    std::vector<ImageItem> items;
    std::map<std::string, std::string> want;
    std::multiset<std::string> warns;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      // Ids 100+i in the first pass and 120+i in the second keep the hit counts of the two passes
      // apart.
      const uint32_t id = 100 + 20 * part_files + i;
      const std::string path =
          "/kind/" + c.kind + "/" + std::to_string(id) + "/" + std::to_string(c.size);
      items.push_back(item(server.url(path), c.ext));
      if (c.dropped) continue;
      if (!c.saved_as.empty()) {
        want["每日精选" + c.saved_as] = digest(body_of(c.kind, id, c.size));
      } else {
        // The line names the item by its 1-based place, as in 第 1 页第 7 张 for i = 6.
        warns.insert("warn 第 1 页第 " + std::to_string(i + 1) + " 张下载失败：不是支持的图片格式");
      }
    }
    set_part_file_saving(part_files);
    run(fixed(d.path, items, 1));
    set_part_file_saving(false);

    // Nothing else in the folder: no .part, no unnamed file linked.
    EXPECT_EQ(files_in(d.path / "每日精选"), want);
    auto lines = ev.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "info 下载完成：成功 6 张，失败 3 张");
    EXPECT_EQ(std::multiset<std::string>(lines.begin() + 1, lines.end() - 1), warns);
    EXPECT_EQ(ev.all().back().payload["failed"], 3);
    // A body that is no picture is not fetched again.
    EXPECT_EQ(server.hits("/kind/pdf/" + std::to_string(106 + 20 * part_files) + "/300000"), 1);
  }
}

// A stop during the pause between attempts fails the picture with its last
// error; a stop that cuts off an attempt gives it up without a word. The
// picture after it is never taken.
TEST_F(DownloadJob, StopBetweenAttemptsFailsThePictureWithItsLastError) {
  struct Case {
    std::string name;
    // Sleep calls are counted across the whole job, so the number picks one exact pause slice.
    int stop_at_sleep;  // the call of the sleep during which the stop comes; 0: none
    bool stop_in_fetch;
    int fetches;
    std::vector<std::string> lines;
  };
  // First case: fetch 1 fails and the stop comes in the first pause, so the picture fails with
  // boom 1. Second case: the stop comes in the second pause, after fetch 2, so it fails with boom
  // 2. Third case: the stop lands inside the fetch, so no failure line appears and failed stays 0.
  const std::vector<Case> cases = {
      {"first pause",
       1,
       false,
       1,
       {"info 开始下载", "warn 第 1 页第 1 张下载失败：boom 1",
        "warn 已停止（本次成功 0 张，失败 1 张）"}},
      // The pause of 300 ms sleeps 100 ms three times: the sixth is the last
      // slice of the second pause.
      {"last slice of the second pause",
       6,
       false,
       2,
       {"info 开始下载", "warn 第 1 页第 1 张下载失败：boom 2",
        "warn 已停止（本次成功 0 张，失败 1 张）"}},
      {"during an attempt",
       0,
       true,
       1,
       {"info 开始下载", "warn 已停止（本次成功 0 张，失败 0 张）"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> fetches{0}, sleeps{0};
    Hooks h;
    // Each fetch fails with its own number, so the failure line shows which attempt was last.
    h.get_bytes = [&](const std::string&, const imgdl::Headers&) -> Result<imgdl::Bytes> {
      int n = ++fetches;
      if (c.stop_in_fetch) DOWNLOAD_STATE.stop = true;
      return Err{"boom " + std::to_string(n)};
    };
    // This hook takes the place of the job's sleeps, so the test never really waits. It raises the
    // stop flag on the chosen call.
    h.sleep_ms = [&](uint64_t) {
      if (++sleeps == c.stop_at_sleep) DOWNLOAD_STATE.stop = true;
    };
    set_hooks(h);
    Events ev;
    // Two items, but the stop always comes while the first is in progress, so the second is never
    // fetched, as the fetch counts show.
    run(fixed(dir.path, {item(server.url("/img/131/20000")), item(server.url("/img/132/20000"))},
              1));
    EXPECT_EQ(fetches.load(), c.fetches);
    EXPECT_EQ(ev.lines(), c.lines);
    EXPECT_EQ(ev.all().back().payload["cancelled"], true);
    // Three lines means one failure line was logged; two means none.
    EXPECT_EQ(ev.all().back().payload["failed"], c.lines.size() == 3 ? 1 : 0);
  }
}

// An existing file under the wanted name is left alone. The picture gets a _2 suffix instead.
TEST_F(DownloadJob, TakenNamesMoveDownTheChain) {
  fs::create_directories(dir.path / "每日精选");
  std::ofstream(dir.path / "每日精选" / "每日精选_1_1.jpg") << "mine";
  run(fixed(dir.path, {item(server.url("/img/41/20000"))}, 1));
  EXPECT_EQ(read_file(dir.path / "每日精选" / "每日精选_1_1.jpg"), "mine");
  EXPECT_EQ(read_file(dir.path / "每日精选" / "每日精选_1_1_2.jpg"), picture(41, 20000));
}

// A scripted channel: pages per keyword, and a record of the calls.
struct FakeChannel {
  std::mutex mu;
  std::vector<std::string> calls;
  std::map<std::string, std::vector<imgdl::SearchPage>> pages;
  imgdl::SearchPage search(const std::string& kw, uint32_t page, uint32_t size,
                           const std::string& ch) {
    std::lock_guard lock(mu);
    calls.push_back(kw + "|" + std::to_string(page) + "|" + std::to_string(size) + "|" + ch);
    auto it = pages.find(kw);
    if (it == pages.end() || page > it->second.size()) return imgdl::SearchPage::empty(ch);
    return it->second[page - 1];
  }
};

imgdl::SearchPage page_of(std::vector<ImageItem> items, bool end, uint64_t count = 0,
                          uint64_t pages = 0, std::vector<std::string> log = {}) {
  imgdl::SearchPage p;
  p.items = std::move(items);
  p.end = end;
  p.total_count = count;
  p.total_page = pages;
  p.switch_log = std::move(log);
  return p;
}

// At most three pictures per keyword, two per page, one worker and no pause.
DownloadParams by_keywords(const std::string& dir, std::vector<std::string> kws,
                           const std::string& channel = "bd") {
  DownloadParams p;
  p.keywords = std::move(kws);
  p.channel = channel;
  p.save_dir = dir;
  p.max_per_kw = 3;
  p.concurrency = 1;
  p.interval_ms = 0;
  p.page_size = 2;
  return p;
}

// The keyword " 猫 " is trimmed. The empty and blank keywords are skipped, which leaves three,
// hence 1/3. For 猫, page 1 gives 51 and 52, and page 2 gives 53, which reaches the quota, so 54
// and page 3 are never taken. 狗/ is cleaned to 狗. Its page 1 is marked end, so there is no page 2,
// and 51 is skipped as already seen. 鱼 has no pages.
TEST_F(DownloadJob, KeywordModeWalksPagesUntilQuotaEndOrEmptyPage) {
  FakeChannel ch;
  auto u = [&](int id) { return item(server.url("/img/" + std::to_string(id) + "/20000")); };
  ch.pages["猫"] = {page_of({u(51), u(52)}, false, 10, 5, {"换了渠道"}),
                    page_of({u(53), u(54)}, false), page_of({u(55)}, false)};
  ch.pages["狗/"] = {page_of({u(51), u(56)}, true), page_of({u(57)}, false)};
  Hooks h;
  h.search = [&](auto&&... a) { return ch.search(a...); };
  set_hooks(h);
  Events ev;
  run(by_keywords(dir.path, {" 猫 ", "", "  ", "狗/", "鱼"}));

  EXPECT_EQ(ch.calls,
            (std::vector<std::string>{"猫|1|2|bd", "猫|2|2|bd", "狗/|1|2|bd", "鱼|1|2|bd"}));
  EXPECT_EQ(files_in(dir.path / "猫"),
            (std::map<std::string, std::string>{{"猫_1_1.jpg", digest(picture(51, 20000))},
                                                {"猫_1_2.jpg", digest(picture(52, 20000))},
                                                {"猫_2_1.jpg", digest(picture(53, 20000))}}));
  // The URL seen under the first keyword is not fetched again.
  EXPECT_EQ(files_in(dir.path / "狗"),
            (std::map<std::string, std::string>{{"狗_1_2.jpg", digest(picture(56, 20000))}}));
  // files_in throws on a missing folder, so the 鱼 folder must exist even though nothing was saved
  // in it.
  EXPECT_TRUE(files_in(dir.path / "鱼").empty());
  EXPECT_EQ(server.hits("/img/51/20000"), 1);

  // A page's switch_log entries are logged as warnings right after that keyword's line.
  EXPECT_EQ(ev.lines(), (std::vector<std::string>{
                            "info 开始下载",
                            "info 关键词 1/3：猫",
                            "warn 换了渠道",
                            "info 关键词 2/3：狗",
                            "info 关键词 3/3：鱼",
                            "warn 「鱼」第 1 页没有取到图片",
                            "info 下载完成：成功 4 张，失败 0 张",
                        }));
  // One progress event per page that brought items: 猫 page 1, 猫 page 2 and 狗 page 1. The empty
  // page of 鱼 gets none. downloaded counts saves made before that page, so it is 0, then 2.
  auto progress = ev.named("dl-progress");
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(
      progress[0].payload.dump(),
      R"({"channel":"bd","downloaded":0,"failed":0,"keyword":"猫","page":1,"total_count":10,"total_pages":5})");
  EXPECT_EQ(progress[1].payload["downloaded"], 2);
  EXPECT_EQ(progress[1].payload["page"], 2);
  EXPECT_EQ(progress[2].payload["keyword"], "狗");
  EXPECT_EQ(ev.all().back().payload.dump(),
            R"({"cancelled":false,"channel":"bd","downloaded":4,"failed":0})");
}

// A plain file named "a" takes the place of the first keyword's folder. The job logs the error and
// goes on with the next keyword.
TEST_F(DownloadJob, FolderFailuresAreLoggedAndNumbered) {
  std::ofstream(dir.path / "a") << "a file";
  FakeChannel ch;
  Hooks h;
  h.search = [&](auto&&... a) { return ch.search(a...); };
  set_hooks(h);
  {
    Events ev;
    run(by_keywords(dir.path, {"a", "b", "c"}));
    auto lines = ev.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "error 「a」保存目录创建失败：File exists (os error 17)");
    EXPECT_EQ(lines[2], "info 关键词 2/3：b");
  }
  {
    Events ev;
    // Here the save folder itself is that file. The job logs the failure and still ends with a
    // summary of zero.
    run(fixed((dir.path / "a").string(), {item(server.url("/img/61/20000"))}, 1));
    EXPECT_EQ(ev.lines(), (std::vector<std::string>{
                              "info 开始下载", "error 创建目录失败：Not a directory (os error 20)",
                              "info 下载完成：成功 0 张，失败 0 张"}));
  }
}

// The save folder may be a link (the user chose it); a keyword folder beneath
// it may not. Of the partial files there, only this program's own go.
TEST_F(DownloadJob, KeywordFoldersAreRealAndOnlyOwnLeftoversGo) {
  // "chosen" links to "real" and is accepted as the save folder. "real/猫" links outside and is
  // refused, so nothing is written or removed there, and 猫 is never searched.
  TempDir outside;
  std::ofstream(outside.path / "猫_1_1.jpg.part") << "theirs";
  fs::create_directories(dir.path / "real" / "狗");
  fs::create_directory_symlink(dir.path / "real", dir.path / "chosen");
  fs::create_directory_symlink(outside.path, dir.path / "real" / "猫");
  // Files marked true follow the program's own partial-file naming and must be removed. The false
  // ones must stay: other programs' files, the other keyword's prefix, upper-case letters, a
  // letter where a number goes, no inner ext, two trailing numbers, or text after .part.
  const std::pair<const char*, bool> leftovers[] = {
      {"狗_1_1.jpg.part", true},
      {"狗_12_30_7.png.part", true},
      {"狗_1_1_0a1b2c3d.jpg.part", true},
      {"狗_1_1_0a1b2c3d_12.webp.part", true},
      {"firefox-download.zip.part", false},
      {"狗.part", false},
      {"猫_1_1.jpg.part", false},
      {"狗_1_1.jpg.PART", false},
      {"狗_a_1.jpg.part", false},
      {"狗_1_1.j-g.part", false},
      {"狗_1_1.part", false},
      {"狗_1_1_0A1B2C3D.jpg.part", false},
      {"狗_1.jpg.part", false},
      {"狗_1_1_2_3.jpg.part", false},
      {"狗_1_1.jpg.part.txt", false},
  };
  std::map<std::string, std::string> want;
  for (const auto& [name, own] : leftovers) {
    std::ofstream(dir.path / "real" / "狗" / name) << name;
    // Only the foreign files remain, each holding its own name as content, plus the one picture
    // saved for 狗.
    if (!own) want[name] = digest(name);
  }
  want["狗_1_1.jpg"] = digest(picture(92, 20000));

  FakeChannel ch;
  ch.pages["猫"] = {page_of({item(server.url("/img/91/20000"))}, true)};
  ch.pages["狗"] = {page_of({item(server.url("/img/92/20000"))}, true)};
  Hooks h;
  h.search = [&](auto&&... a) { return ch.search(a...); };
  set_hooks(h);
  Events ev;
  run(by_keywords((dir.path / "chosen").string(), {"猫", "狗"}));

  auto lines = ev.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "error 「猫」保存目录创建失败：这是一个链接，为安全起见不跟随它保存");
  EXPECT_EQ(ch.calls, std::vector<std::string>{"狗|1|2|bd"});
  EXPECT_EQ(files_in(outside.path),
            (std::map<std::string, std::string>{{"猫_1_1.jpg.part", digest("theirs")}}));
  EXPECT_EQ(files_in(dir.path / "real" / "狗"), want);
}

TEST_F(DownloadJob, StartChecksAndFills) {
  FakeChannel ch;
  bool categories_fail = true;
  Hooks h;
  h.search = [&](auto&&... a) { return ch.search(a...); };
  h.fetch_wp36_categories = [&]() -> Result<std::vector<imgdl::Wp36Category>> {
    if (categories_fail) return Err{"网络请求失败，请检查网络后重试"};
    return std::vector<imgdl::Wp36Category>{{1, " 风景 "}, {2, " "}, {3, "风景"}, {4, "动漫"}};
  };
  set_hooks(h);

  struct Refused {
    std::vector<std::string> kws;
    std::string channel, save_dir, error;
  };
  // Blank keywords are refused, and so is a missing keyword list with the channel spelled "WP36".
  // A save folder of spaces, including an ideographic space, counts as empty.
  for (const auto& c : std::vector<Refused>{
           {{" ", ""}, "bd", "/tmp", "请先填写关键词（一行一个）"},
           {{}, "WP36", "/tmp", "请先填写关键词（一行一个）"},
           {{"a"}, "bd", " \u3000", "请先选择保存目录"},
       }) {
    auto p = by_keywords(c.save_dir, c.kws, c.channel);
    auto st = download_start(p);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_FALSE(DOWNLOAD_STATE.is_running());
  }

  auto searched = [&] {
    std::vector<std::string> kws;
    for (const auto& c : ch.calls) kws.push_back(c.substr(0, c.find('|')));
    ch.calls.clear();
    return kws;
  };
  // Here the channel " wp36" is accepted after trimming. With no keywords and the category fetch
  // failing, the job searches six fixed keywords.
  run(by_keywords(dir.path, {" "}, " wp36"));
  EXPECT_EQ(searched(), (std::vector<std::string>{"美女模特", "风景大片", "明星影视", "小清新",
                                                  "爱情美图", "4k专区"}));
  categories_fail = false;
  // With categories available, names are trimmed, blanks dropped and repeats removed: " 风景 ", " ",
  // "风景", "动漫" gives 风景, 动漫.
  run(by_keywords(dir.path, {}, "wp36"));
  EXPECT_EQ(searched(), (std::vector<std::string>{"风景", "动漫"}));

  // Clamps reach the channel as the page size.
  for (auto [in, out] : std::vector<std::pair<uint32_t, std::string>>{{0, "1"}, {101, "100"}}) {
    auto p = by_keywords(dir.path, {"k"});
    p.page_size = in;
    run(p);
    ASSERT_EQ(ch.calls.size(), 1u);
    EXPECT_EQ(ch.calls[0], "k|1|" + out + "|bd");
    ch.calls.clear();
  }

  // An empty fixed list with no keyword is a job with nothing to do.
  Events ev;
  // Nothing to fetch still makes a full job that ends with a zero summary.
  run(fixed(dir.path, {}, 2));
  ASSERT_FALSE(ev.lines().empty());
  EXPECT_EQ(ev.lines().back(), "info 下载完成：成功 0 张，失败 0 张");
  EXPECT_EQ(ev.all().back().payload["downloaded"], 0);
}

// An exception from the search ends the job with one error line and no failed picture. An
// exception in a worker fails only that picture, so failed is 1. In both cases dl-done is still
// the last event.
TEST_F(DownloadJob, FailuresInsideTheJobStillEndIt) {
  struct Case {
    std::string name;
    Hooks hooks;
    std::string line;
    uint32_t failed;
  };
  Hooks search_throws, fetch_throws;
  search_throws.search = [](auto&&...) -> imgdl::SearchPage { throw std::runtime_error("boom"); };
  fetch_throws.get_bytes = [](auto&&...) -> Result<imgdl::Bytes> {
    throw std::runtime_error("boom");
  };
  for (const auto& c : std::vector<Case>{
           {"job", search_throws, "error 下载任务出错：boom", 0},
           {"worker", fetch_throws, "error 第 1 页第 1 张处理出错：boom", 1},
       }) {
    SCOPED_TRACE(c.name);
    set_hooks(c.hooks);
    Events ev;
    auto p = c.name == "job" ? by_keywords(dir.path, {"k"})
                             : fixed(dir.path, {item(server.url("/img/71/20000"))}, 1);
    run(p);
    auto lines = ev.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end());
    ASSERT_FALSE(ev.all().empty());
    EXPECT_EQ(ev.all().back().name, "dl-done");
    EXPECT_EQ(ev.all().back().payload["failed"], c.failed);
  }
}

TEST_F(DownloadJob, StopDuringALongPauseAndOneJobAtATime) {
  FakeChannel ch;
  ch.pages["k"] = {page_of({item(server.url("/img/81/20000"))}, false),
                   page_of({item(server.url("/img/82/20000"))}, false)};
  Hooks h;
  h.search = [&](auto&&... a) { return ch.search(a...); };
  set_hooks(h);
  Events ev;
  auto p = by_keywords(dir.path, {"k", "k2"});
  // The long pause after the first picture keeps the job running while the second start and the
  // stop are tried.
  p.interval_ms = 70000;  // becomes 60 s
  ASSERT_TRUE(download_start(p));

  // The first picture is saved, then the worker pauses.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls up to 20 s for the first saved file, which shows the worker has reached its pause.
  while (!fs::exists(dir.path / "k" / "k_1_1.jpg") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(dir.path / "k" / "k_1_1.jpg"));

  auto again = download_start(by_keywords(dir.path, {"x"}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "已有下载任务正在进行，请先停止");

  auto t0 = std::chrono::steady_clock::now();
  // The stop must end the job within 5 s, far shorter than the pause, so the pause has to notice
  // the flag. Only page 1 of k was asked for, and k2 was never reached.
  EXPECT_TRUE(download_stop());
  wait_for_job_end();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(DOWNLOAD_STATE.is_running());
  EXPECT_EQ(ch.calls, std::vector<std::string>{"k|1|2|bd"});
  EXPECT_EQ(ev.lines().back(), "warn 已停止（本次成功 1 张，失败 0 张）");
  EXPECT_EQ(ev.all().back().payload.dump(),
            R"({"cancelled":true,"channel":"bd","downloaded":1,"failed":0})");

  // No job: stop answers false; the next start clears the flag and runs.
  EXPECT_FALSE(download_stop());
  Events next;
  run(fixed(dir.path, {item(server.url("/img/83/20000"))}, 1));
  EXPECT_EQ(next.all().back().payload.dump(),
            R"({"cancelled":false,"channel":"bydaily","downloaded":1,"failed":0})");
}

// A service that takes requests and never answers them; each connection is
// held until the client goes away (30 s at most).
struct StallingServer {
  testutil::RawServer srv{[](int fd, const std::string&) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 30000);
    return false;
  }};
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(srv.port()) + path;
  }
  // Waits until `n` requests have arrived (20 s at most).
  bool wait_for_requests(std::size_t n) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (srv.heads().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

TEST_F(DownloadJob, StopCutsOffStalledRequestsWithoutBlame) {
  StallingServer stall;
  // The search goes over the network as a channel's would; its error becomes
  // a channel line.
  Hooks h;
  // The search goes through get_json to the stalling service, so a stop has to cut off a real
  // pending request. Its error would show up as a warning line.
  h.search = [&](const std::string&, uint32_t, uint32_t, const std::string& ch) {
    imgdl::SearchPage r = imgdl::SearchPage::empty(ch);
    auto got = imgdl::get_json(stall.url("/search"), {});
    if (!got) r.switch_log.push_back("渠道出错：" + got.error());
    return r;
  };
  set_hooks(h);

  struct Case {
    std::string name;
    DownloadParams params;
    std::size_t requests;
  };
  // Two workers put both picture requests in flight before the stop. The search case waits for
  // three requests.
  const std::vector<Case> cases = {
      {"picture fetches", fixed(dir.path, {item(stall.url("/p1")), item(stall.url("/p2"))}, 2), 2},
      {"search", by_keywords(dir.path, {"k"}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events ev;
    ASSERT_TRUE(download_start(c.params));
    ASSERT_TRUE(stall.wait_for_requests(c.requests));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(download_stop());
    wait_for_job_end();
    // A stalled request would otherwise hold the job for its 20 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    auto lines = ev.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "warn 已停止（本次成功 0 张，失败 0 张）");
    // Every line but the final one must be info: a request cut off by the stop logs no warning or
    // error and counts as no failure.
    for (const auto& line : lines)
      EXPECT_TRUE(line == lines.back() || line.rfind("info ", 0) == 0) << line;
    EXPECT_EQ(ev.all().back().payload["cancelled"], true);
    EXPECT_EQ(ev.all().back().payload["failed"], 0);
  }

  // Requests that are not the job's go on as before, stop flag or not.
  ASSERT_TRUE(DOWNLOAD_STATE.stop.load());
  auto page_fetch = imgdl::get_bytes(server.url("/img/91/20000"), {});
  ASSERT_TRUE(page_fetch) << page_fetch.error();
  EXPECT_EQ(*page_fetch, picture(91, 20000));
}

}  // namespace
}  // namespace tavo::download
