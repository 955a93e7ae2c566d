// The changelog: the document shapes, and fetching it over https only from a
// loopback update service reached through the transport's routing seam.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/api.h"
#include "core/capi.h"
#include "core/http.h"
#include "core/update.h"
#include "tests/unit/loopback.h"
#include "tests/unit/tls_http_server.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

// Only the entries array of the JSON form is compared; the other fields are checked one by one.
json entries_of(const Changelog& log) {
  return changelog_json(log)["entries"];
}

// Version keys are read under several names. The object's own version field sets latest ahead of
// its list. An empty data list falls through to history. Non-object members such as 7 are skipped.
// A lone object is a single entry whose notes are split and whose url is trimmed. With no versions
// at all, latest falls back to the current 5.5. VERSION is read before Version. A leading BOM is
// skipped, a numeric ver becomes text, null notes are dropped, and true becomes "true".
TEST(ParseChangelog, DocumentShapes) {
  const struct {
    std::string doc;
    std::string latest;
    std::string download;
    json entries;
  } cases[] = {
      // Newest first; the latest version is the first in document order.
      {R"([{"version":"1.2","notes":"a"},{"version":"1.10","notes":"b"}])", "1.2", "",
       R"([{"items":["b"],"ver":"1.10"},{"items":["a"],"ver":"1.2"}])"_json},
      {R"({"最新版本":"5.6","list":[{"ver":"5.5","内容":"x"}]})", "5.6", "",
       R"([{"items":["x"],"ver":"5.5"}])"_json},
      {R"({"Changelog":[{"v":"2","desc":"y"}]})", "2", "", R"([{"items":["y"],"ver":"2"}])"_json},
      {R"({"data":[],"history":[{"tag":"3","content":"z"}, 7]})", "3", "",
       R"([{"items":["z"],"ver":"3"}])"_json},
      {R"({"version":"4.0","content":"- one\n* 两；三|四\n1. 五","url":" https://d.invalid/a.exe "})",
       "4.0", "https://d.invalid/a.exe",
       R"([{"items":["one","两","三","四","1. 五"],"ver":"4.0"}])"_json},
      // Plain strings: unmasked notes and no version.
      {R"(["see https://x.invalid/a", ""])", "5.5", "",
       R"([{"items":["see https://x.invalid/a"],"ver":""}])"_json},
      // Equal versions keep their order; an entry without a version goes last.
      {R"([{"items":["n"]},{"ver":"1.0","items":["p"]},{"ver":"1","items":["q"]},{"ver":"2","items":["r"]}])",
       "1.0", "",
       R"([{"items":["r"],"ver":"2"},{"items":["p"],"ver":"1.0"},{"items":["q"],"ver":"1"},{"items":["n"],"ver":""}])"_json},
      // The first entry with an address sets it; later ones never replace it.
      {R"([{"ver":"2","link":"https://first.invalid"},{"ver":"3","下载地址":"https://second.invalid"}])",
       "2", "https://first.invalid", R"([{"items":[],"ver":"3"},{"items":[],"ver":"2"}])"_json},
      {R"({"VERSION":"6","Version":"7","items":[{"x":1}]})", "6", "",
       R"([{"items":[],"ver":"6"}])"_json},
      {"\xEF\xBB\xBF [{\"ver\":7,\"items\":[\"a\\nb\",null,true]}]", "7", "",
       R"([{"items":["a\nb","true"],"ver":"7"}])"_json},
  };
  // has_update must hold exactly when latest compares above the current version.
  for (const auto& c : cases) {
    auto log = parse_changelog(c.doc, "5.5", "src");
    ASSERT_TRUE(log) << c.doc << ": " << log.error();
    EXPECT_EQ(log->latest_version, c.latest) << c.doc;
    EXPECT_EQ(log->download_url, c.download) << c.doc;
    EXPECT_EQ(entries_of(*log), c.entries) << c.doc;
    EXPECT_EQ(log->has_update, version_cmp(c.latest, "5.5") == 1) << c.doc;
    EXPECT_EQ(log->current_version, "5.5");
  }
  // The latest version is the first in document order, 1.2, not the higher 1.10; it is still above
  // 1.0, so there is an update.
  auto up = parse_changelog(R"([{"version":"1.2"},{"version":"1.10"}])", "1.0", "");
  EXPECT_TRUE(up->has_update);
}

// A BOM plus whitespace counts as empty, and a scalar top level is rejected. Parse errors quote
// the start of the document, and 5000 levels of nesting are refused with a nesting message that
// quotes only the first 120 characters.
TEST(ParseChangelog, Failures) {
  EXPECT_EQ(parse_changelog("\xEF\xBB\xBF \n\t", "5.5", "").error(), "更新日志内容为空");
  EXPECT_EQ(parse_changelog("true", "5.5", "").error(),
            "更新日志格式不认识（顶层既不是数组也不是对象）");
  std::string bad = parse_changelog("{oops", "5.5", "").error();
  EXPECT_EQ(bad.rfind("更新日志不是合法 JSON：", 0), 0u) << bad;
  EXPECT_NE(bad.find("（开头：{oops）"), std::string::npos) << bad;
  std::string deep =
      parse_changelog(std::string(5000, '[') + std::string(5000, ']'), "5.5", "").error();
  EXPECT_NE(deep.find("嵌套"), std::string::npos) << deep;
  EXPECT_NE(deep.find("（开头：" + std::string(120, '[') + "）"), std::string::npos);
}

// split_items strips -, · and • bullets and splits on |, ;, CR and LF, keeping "1." numbering.
// mask_item_urls hides http and https addresses whatever the scheme's case, up to the next
// full-width punctuation, and leaves ftp alone, as well as any address glued to letters before it.
// value_to_text trims strings, drops empty containers and joins the rest with newlines.
TEST(ParseChangelog, NotesAndMasking) {
  EXPECT_EQ(split_items("\r\n - · • 甲 | 乙;丙 \r  \n1. 丁"),
            (std::vector<std::string>{"甲", "乙", "丙", "1. 丁"}));
  EXPECT_EQ(mask_item_urls({"下载：https://d.invalid/x.exe。完成", "ftp://f.invalid/a",
                            "两个 HTTP://a.invalid/1，和 xhttps://b.invalid）", "://x"}),
            (std::vector<std::string>{"下载：地址已隐藏。完成", "ftp://f.invalid/a",
                                      "两个 地址已隐藏，和 xhttps://b.invalid）", "://x"}));
  EXPECT_EQ(value_to_text(json::parse(R"([1.5, " a ", [], {}, false])")), "1.5\na\nfalse");
}

// The update service over TLS: answers index.json as set, counts requests.
class UpdateService {
 public:
  // Answers every path and counts each hit. Location is sent only when set, for the redirect test.
  explicit UpdateService(const testutil::TestPki& pki) : server_(pki) {
    server_.srv.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_;
      res.status = status_;
      if (!location_.empty()) res.set_header("Location", location_);
      res.set_content(body_, "application/json");
    });
    server_.srv.set_keep_alive_max_count(1);  // no idle connection holds up stop()
    server_.start();
  }
  void answer(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    location_ = std::move(location);
  }
  int port() const { return server_.port(); }

 private:
  std::mutex mu_;
  int status_ = 200, hits_ = 0;
  std::string body_, location_;
  testutil::TlsHttpServer server_;  // last: it stops before the rest goes
};

class FetchChangelog : public ::testing::Test {
 protected:
  // The certificate is issued for the update host, and the seam sends that host's port 443 to the
  // local service.
  void SetUp() override {
    pki_ = std::make_unique<testutil::TestPki>("update.tavo-velmo.invalid");
    ASSERT_TRUE(pki_->ok);
    svc_ = std::make_unique<UpdateService>(*pki_);
    http::testing::set_seam(
        {{"update.tavo-velmo.invalid:443:127.0.0.1:" + std::to_string(svc_->port())},
         pki_->ca,
         1.0});
  }
  void TearDown() override { http::testing::set_seam({}); }

  // Goes through dispatch_method, the same route the C interface takes, and returns the whole
  // envelope.
  static json call() {
    return capi::dispatch_method(json{{"method", "fetch_changelog"}, {"soft_id", "velmo"}});
  }

  std::unique_ptr<testutil::TestPki> pki_;
  std::unique_ptr<UpdateService> svc_;
};

// core_fetch_changelog records the soft id's index.json under the update base as its source. The
// dispatched envelope leaves source out, adds an empty error, and turns a single string of items
// into a one-element list.
TEST_F(FetchChangelog, AnswersTheParsedDocumentWithoutItsSource) {
  svc_->answer(200, R"({"version":"6.0","url":"https://update.tavo-velmo.invalid/dl/app.exe",)"
                    R"("list":[{"ver":"6.0","items":"新"}]})");
  auto log = core_fetch_changelog(make_core_context("velmo"));
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->source, "https://update.tavo-velmo.invalid/velmo/index.json");
  EXPECT_EQ(call(), json::parse(R"({"data":{"current_version":"5.5","download_url":)"
                                R"("https://update.tavo-velmo.invalid/dl/app.exe","entries":)"
                                R"([{"items":["新"],"ver":"6.0"}],"error":"","has_update":true,)"
                                R"("latest_version":"6.0"},"ok":true})"));
}

// A non-200 status is reported with its status line. Malformed documents, and ones nested 300
// deep, come back only as the generic communication text. A body over the 1 MiB cap is reported
// with its size, 2097152 bytes, and invalid UTF-8 and empty documents each get their own text.
TEST_F(FetchChangelog, Failures) {
  const std::string comm = "与服务器的通信异常，请稍后重试";
  const struct {
    int status;
    std::string body;
    std::string msg;
  } cases[] = {
      {404, "", "更新日志返回 HTTP 404 Not Found"},
      {200, "{bad", comm},
      {200, std::string(300, '[') + std::string(300, ']'), comm},
      {200, std::string(2 * 1048576, ' '), "读取更新日志失败：响应过大（2097152 字节），已放弃"},
      {200, "\xFF", "读取更新日志失败：响应不是合法的 UTF-8 文本"},
      {200, "\xEF\xBB\xBF \n", "更新日志内容为空"},
  };
  for (const auto& c : cases) {
    svc_->answer(c.status, c.body);
    json env = call();
    EXPECT_EQ(env, (json{{"code", "FAILED"}, {"msg", c.msg}, {"ok", false}}))
        << c.body.substr(0, 9);
  }
}

TEST_F(FetchChangelog, PlainHttpIsRefused) {
  int plain_hits = 0;
  testutil::RawServer plain([&plain_hits](int fd, const std::string&) {
    ++plain_hits;
    testutil::send_all(fd, testutil::simple_response(200, "[]"));
    return false;
  });
  std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port());
  CoreContext ctx = make_core_context("velmo");
  ctx.update_base_url = plain_url;
  auto direct = core_fetch_changelog(ctx);
  EXPECT_EQ(direct.error().rfind("请求更新日志失败：", 0), 0u) << direct.error();
  // A redirect from the https service to plain http is refused the same way.
  svc_->answer(302, "", plain_url + "/velmo/index.json");
  auto redirected = core_fetch_changelog(make_core_context("velmo"));
  EXPECT_EQ(redirected.error().rfind("请求更新日志失败：", 0), 0u) << redirected.error();
  EXPECT_EQ(plain_hits, 0);
  EXPECT_EQ(core_settings().update_base_url.rfind("https://", 0), 0u);
}

}  // namespace
}  // namespace tavo
