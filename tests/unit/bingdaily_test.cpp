/*
 * Checks the daily-image archive support: how the request address is built from a start day and a
 * count, and how the archive's JSON answer becomes image items. It also checks the bing_daily
 * command end to end against a local TLS server that the transport's routing seam reaches under
 * the archive's host name. The Archive fixture records each request's target and Referer under a
 * mutex. Its answer() sets the status and body that the server gives the next request, so each
 * step of a test sets its answer before calling.
 */
#include "src-native/imgdl/bingdaily.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/http.h"
#include "src-native/imgdl/http.h"
#include "tests/unit/command_call.h"
#include "tests/unit/loopback.h"

namespace tavo::imgdl {
namespace {

using namespace std::chrono_literals;

// idx is clamped to 0..7 and n to 1..8. For example, {9, 20} becomes idx=7&n=8, and {0, 0} becomes
// idx=0&n=1.
TEST(BingDaily, ArchiveAddressClampsDaysAndCount) {
  struct Case {
    uint32_t idx, n;
    const char* query;
  };
  const Case cases[] = {
      {0, 8, "idx=0&n=8"}, {9, 20, "idx=7&n=8"}, {0, 0, "idx=0&n=1"},
      {7, 1, "idx=7&n=1"}, {3, 5, "idx=3&n=5"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(bing_daily_url(k.idx, k.n), std::string("https://cn.bing.com/HPImageArchive.aspx?"
                                                      "format=js&") +
                                              k.query + "&mkt=zh-CN");
}

// Turns a result into one comparable string: the error text on failure, else "url|title;" per
// item. Along the way it asserts that each item has the fixed source tag, zero width and height,
// and no extension.
std::string summary(const Result<std::vector<ImageItem>>& r) {
  if (!r.ok()) return r.error();
  std::ostringstream s;
  for (const auto& it : *r) {
    EXPECT_EQ(it.source, "bydaily");
    EXPECT_EQ(it.width, 0u);
    EXPECT_EQ(it.height, 0u);
    EXPECT_EQ(it.ext, "");
    s << it.url << "|" << it.title << ";";
  }
  return s.str();
}

TEST(BingDaily, ReadsTheArchiveAnswer) {
  const std::string both =
      R"({"images":[{"url":"/th?id=X_1920x1080.jpg","urlbase":"/th?id=X","title":" 山 "}]})";
  const std::string base_only = R"({"images":[{"url":"","urlbase":"/th?id=Y","title":"湖"}]})";
  // Has no urlbase and a numeric title, so the title comes out as the text "7". With uhd there is
  // no urlbase to build a UHD address from, so that case yields no items.
  const std::string url_only = R"({"images":[{"url":"/th?id=Z_1920x1080.jpg","title":7}]})";
  // Addresses that would leave the archive's host once the root is put in front.
  const std::string foreign =
      R"({"images":[{"url":"@evil.invalid/a.jpg","urlbase":"/th?id=W"},)"
      R"({"url":".evil.invalid/b.jpg"},{"urlbase":":8443/c"},{"url":"th?id=V.jpg"}]})";
  // Ten usable entries /0.jpg../9.jpg behind one that yields nothing.
  std::string ten = R"({"images":[{"url":""})";
  for (int i = 0; i < 10; ++i) ten += R"(,{"url":"/)" + std::to_string(i) + R"(.jpg"})";
  ten += "]}";
  // Expected summary for the first count entries of ten. The empty leading entry is skipped and
  // not counted, so count 3 gives /0.jpg, /1.jpg and /2.jpg.
  auto firsts = [](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += "https://cn.bing.com/" + std::to_string(i) + ".jpg|;";
    return out;
  };
  struct Case {
    std::string answer;
    bool uhd;
    std::string want;
    uint32_t n = 8;
  };
  // Without uhd, the url is used when it stays on the host; otherwise urlbase plus _1920x1080.jpg
  // is used. With uhd, only urlbase plus _UHD.jpg is used. Titles are trimmed. In the foreign
  // answer, only the W entry survives, built from its urlbase. Non-object elements are skipped,
  // and an images value that is not an array, or a top level that is not an object, gives the
  // no-items text. n is clamped to 1..8 here too, so 0 gives one item and 20 gives eight.
  const Case cases[] = {
      {both, false, "https://cn.bing.com/th?id=X_1920x1080.jpg|山;"},
      {both, true, "https://cn.bing.com/th?id=X_UHD.jpg|山;"},
      {base_only, false, "https://cn.bing.com/th?id=Y_1920x1080.jpg|湖;"},
      {url_only, false, "https://cn.bing.com/th?id=Z_1920x1080.jpg|7;"},
      {url_only, true, "没有取到今日精选"},
      {foreign, false, "https://cn.bing.com/th?id=W_1920x1080.jpg|;"},
      {foreign, true, "https://cn.bing.com/th?id=W_UHD.jpg|;"},
      {R"({"images":[1,"x",null,{"url":"/a.jpg"},{"url":"/b.jpg"}]})", false,
       "https://cn.bing.com/a.jpg|;https://cn.bing.com/b.jpg|;"},
      {R"({"images":[]})", false, "没有取到今日精选"},
      {R"({"images":{"url":"/a.jpg"}})", false, "没有取到今日精选"},
      {R"([{"url":"/a.jpg"}])", false, "没有取到今日精选"},
      // No more than the n asked for (clamped), the first usable ones in order.
      {ten, false, firsts(3), 3},
      {ten, false, firsts(1), 0},
      {ten, false, firsts(8), 8},
      {ten, false, firsts(8), 20},
  };
  for (const auto& k : cases)
    EXPECT_EQ(summary(bing_daily_items(json::parse(k.answer), k.uhd, k.n)), k.want)
        << k.answer << " uhd=" << k.uhd << " n=" << k.n;
}

// A stand-in for the archive on the archive's host name, over TLS.
class Archive : public ::testing::Test {
 protected:
  // The certificate is issued for cn.bing.com so that TLS verification passes on the real host
  // name.
  void SetUp() override {
    pki_ = std::make_unique<testutil::TestPki>("cn.bing.com");
    ASSERT_TRUE(pki_->ok);
    srv_ = std::make_unique<httplib::SSLServer>(pki_->cert.c_str(), pki_->key.c_str());
    srv_->Get("/HPImageArchive.aspx", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      targets_.push_back(req.target);
      referers_.push_back(req.has_header("Referer") ? req.get_header_value("Referer") : "<none>");
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // A short keep-alive means an idle client connection does not keep stop() waiting long in
    // TearDown.
    srv_->set_keep_alive_timeout(1);
    // Binding to an ephemeral loopback port lets parallel runs avoid port clashes. The wait loop
    // that follows keeps the first request from racing the listener.
    int port = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    while (!srv_->is_running()) std::this_thread::sleep_for(10ms);
    // Routes cn.bing.com:443 to the local port and trusts the test CA for the rest of the test.
    http::testing::set_seam({{"cn.bing.com:443:127.0.0.1:" + std::to_string(port)}, pki_->ca, 1.0});
  }
  // The seam is cleared first so later tests do not route to a dead port. stop() must come before
  // join, or join would block on the listening thread.
  void TearDown() override {
    http::testing::set_seam({});
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  // Takes the same mutex as the handler, which reads status_ and body_ on the server thread.
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

  std::unique_ptr<testutil::TestPki> pki_;
  std::unique_ptr<httplib::SSLServer> srv_;
  std::thread thread_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<std::string> targets_, referers_;
};

// The arguments idx 9 and n 20 reach the server clamped to 7 and 8, and no Referer is sent. The
// second entry has no url, so its address is built from urlbase, and its empty title is kept.
TEST_F(Archive, CommandAsksTheArchiveAndAnswersItems) {
  answer(200, R"({"images":[{"url":"/th?id=A_1920x1080.jpg","urlbase":"/th?id=A","title":"甲"},)"
              R"({"urlbase":"/th?id=B","title":""}]})");
  auto r = testing::call_command("bing_daily", json{{"uhd", false}, {"idx", 9}, {"n", 20}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(
      r.value.dump(),
      R"([{"url":"https://cn.bing.com/th?id=A_1920x1080.jpg","title":"甲","source":"bydaily","width":0,"height":0,"ext":""},)"
      R"({"url":"https://cn.bing.com/th?id=B_1920x1080.jpg","title":"","source":"bydaily","width":0,"height":0,"ext":""}])");
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(targets_.size(), 1u);
    EXPECT_EQ(targets_[0], "/HPImageArchive.aspx?format=js&idx=7&n=8&mkt=zh-CN");
    EXPECT_EQ(referers_[0], "<none>");
  }

  // An answer longer than asked for gives only the n asked for.
  answer(200, R"({"images":[{"url":"/1.jpg"},{"url":"/2.jpg"},{"url":"/3.jpg"}]})");
  // Three entries come back, but n 2 keeps only the first two, in order.
  r = testing::call_command("bing_daily", json{{"uhd", false}, {"idx", 0}, {"n", 2}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value[1]["url"], "https://cn.bing.com/2.jpg");
}

// Each case below makes exactly one request, even the oversized one, whose body is read only up to
// the search cap before it fails. The two bad-argument calls make none, so four targets are
// expected in the end.
TEST_F(Archive, FailuresComeBackAsTheirTexts) {
  struct Case {
    int status;
    std::string body;
    json args;
    std::string want;
  };
  const Case cases[] = {
      {503, "", json{{"uhd", false}, {"idx", 0}, {"n", 8}}, "图片服务暂时不可用（返回异常状态码）"},
      {200, "<html>", json{{"uhd", false}, {"idx", 0}, {"n", 8}}, "图片服务返回的数据无法解析"},
      {200, R"({"images":[{"url":"/a.jpg"}]})", json{{"uhd", true}, {"idx", 0}, {"n", 8}},
       "没有取到今日精选"},
      // Read no further than the search answers' cap.
      {200, R"({"images":[{"url":"/a.jpg","title":")" + std::string(SEARCH_MAX_BODY, 'x') + "\"}]}",
       json{{"uhd", false}, {"idx", 0}, {"n", 8}}, SEARCH_TOO_LARGE},
  };
  for (const auto& k : cases) {
    answer(k.status, k.body);
    auto r = testing::call_command("bing_daily", k.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, k.want) << k.body.substr(0, 80);
  }
  // A bad argument fails before any request.
  for (const json& args : {json{{"uhd", false}, {"idx", -1}, {"n", 8}},
                           json{{"uhd", false}, {"idx", 1.5}, {"n", 8}}}) {
    auto r = testing::call_command("bing_daily", args);
    // rfind(prefix, 0) == 0 checks that the error starts with the prefix; the rest may vary.
    EXPECT_EQ(r.error.rfind("invalid args `idx` for command `bing_daily`", 0), 0u) << r.error;
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(targets_.size(), 4u);
}

}  // namespace
}  // namespace tavo::imgdl
