// The eight keyword channels against a loopback HTTPS server standing in for
// every service (routed by the transport's test seam, trusted through a test
// authority): what each request looks like on the wire, the error answers,
// the bd cookie warm-up, gg's settings and key, and end to end through
// tavo-probe, the proxy channels through a tunnelling loopback proxy. This
// binary clears the proxy variables and points the settings at its own folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/http.h"
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"
#include "tests/unit/probe_run.h"
#include "tests/unit/tls_loopback.h"

namespace tavo::imgdl {
namespace {

namespace fs = std::filesystem;
using testutil::header_of;
using testutil::request_target;
using testutil::simple_response;

// The hosts the test authority certifies and route_all sends to the loopback server. Each
// channel's requests must go to one of them.
const std::vector<std::string> kHosts = {
    "image.baidu.com", "pic.sogou.com", "cn.bing.com",        "api.shanhu.invalid",
    "image.so.com",    "wallhaven.cc",  "www.googleapis.com", "commons.wikimedia.org"};

// The '/' and '+' test URL encoding (%2F, %2B in the gg target), and the tests search output for
// this text to show the key never appears.
const std::string kKey = "AIzaTest/Key+9";

// Answers by path: the longest registered prefix of the request target; 404
// when none is.
class Services {
 public:
  // Replaces any answer already set for the same path.
  void set(const std::string& path, std::string answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  void set_json(const std::string& path, const std::string& body) {
    set(path, simple_response(200, body, "Content-Type: application/json; charset=utf-8\r\n"));
  }
  // Picks the longest registered prefix of the request target. For example "/search/indexb?x"
  // matches both "/search/index" and "/search/indexb", and the longer one wins.
  std::string answer(const std::string& head) {
    std::string target = request_target(head);
    // The lock guards against the test thread changing answers while the server thread reads them.
    std::lock_guard lock(mu_);
    const std::string* best = nullptr;
    std::size_t best_len = 0;
    for (const auto& [path, a] : answers_)
      if (target.rfind(path, 0) == 0 && (!best || path.size() > best_len)) {
        best = &a;
        best_len = path.size();
      }
    return best ? *best : simple_response(404, "");
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
};

// One small answer per service, in each service's own shape.
void set_default_answers(Services& s) {
  // The bd warm-up page sets two cookies; the later searches must send both.
  s.set("/search/index", simple_response(200, "<html></html>",
                                         "Set-Cookie: BIDUPSID=B1; path=/\r\n"
                                         "Set-Cookie: BAIDUID=A1:FG=1; max-age=100; path=/\r\n"));
  // The empty second entry is dropped, and "width" given as a string is read as a number.
  s.set_json(
      "/search/acjson",
      R"({"queryEnc":"x","listNum":"40","data":[{"middleURL":"https://img1.baidu.com/a.jpg","fromPageTitle":"百","width":"300","height":200},{}]})");
  s.set(
      "/pics",
      simple_response(
          200,
          R"(<script>{"totalNum":"3","items":[{"thumbUrl":"https:\u002F\u002Fi.sogoucdn.com\u002Fs1","width":10,"height":20,"content_major":"搜<b>狗</b>"}]}</script>)",
          "Content-Type: text/html; charset=utf-8\r\n"));
  // The m attribute is HTML-escaped JSON, so the title read is "必&应" once &amp; is decoded.
  s.set(
      "/images/async",
      simple_response(
          200,
          R"(<a class="iusc" m="{&quot;murl&quot;:&quot;https://b.cn/1.jpg&quot;,&quot;t&quot;:&quot;必&amp;应&quot;}" href="#"></a>)"));
  s.set_json(
      "/intf/search",
      R"({"errno":"0","data":{"total_count":"1","total_page":"1","list":[{"url":["https://p.shanhu.invalid/1.jpg"],"tag":"山","width":"1","height":"2"}]}})");
  s.set_json(
      "/j?",
      R"({"end":false,"total":"90","list":[{"img":"https://p0.qhimg.com/1.jpg","title":"三六","width":5,"height":6}]})");
  s.set_json(
      "/api/v1/search",
      R"({"data":[{"id":"abc123","path":"https://w.wallhaven.cc/full/ab/wallhaven-abc123.png","file_type":"image/png","dimension_x":1920,"dimension_y":"1080"}],"meta":{"total":1,"last_page":1}})");
  s.set_json(
      "/customsearch/v1",
      R"({"searchInformation":{"totalResults":"1"},"items":[{"title":"谷","link":"https://g.cn/1.jpg","image":{"width":"7","height":8}}]})");
  // The title loses its "File:" prefix and has '_' turned into a space, and a .JPEG name gives the
  // ext ".jpg".
  s.set_json(
      "/w/api.php",
      R"({"query":{"pages":{"5":{"title":"File:A_b.JPEG","imageinfo":[{"url":"https://upload.wikimedia.org/a/A_b.JPEG","width":3,"height":4}]}}}})");
}

// The bd cookie is kept for the process's life, so the tests that look at it
// expect a process each, as ctest runs them.
class ImgChannelsNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Clears every proxy variable in either case, together with REQUEST_METHOD, before any test
    // runs.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      unsetenv(v);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    // mkdtemp replaces the Xs in place and returns the folder, which becomes APPDATA, the root of
    // the settings folder write_settings fills.
    char tmpl[] = "/tmp/tavo-imgch-XXXXXX";
    dir() = ::mkdtemp(tmpl);
    setenv("APPDATA", dir().c_str(), 1);
    pki() = std::make_unique<testutil::MultiHostPki>(kHosts);
  }
  static void TearDownTestSuite() {
    pki().reset();
    fs::remove_all(dir());
  }
  // Function-local statics shared by every test in the suite.
  static fs::path& dir() {
    static fs::path d;
    return d;
  }
  static std::unique_ptr<testutil::MultiHostPki>& pki() {
    static std::unique_ptr<testutil::MultiHostPki> p;
    return p;
  }
  // Overwrites the settings file in full, so keys left out of `j` are gone.
  static void write_settings(const tavo::json& j) {
    auto folder = dir() / "TavoImageDownloader";
    fs::create_directories(folder);
    std::ofstream(folder / "配置.json") << j.dump();
  }

  // Every test gets fresh default answers, a new TLS server, routes to that server's port and an
  // empty settings object.
  void SetUp() override {
    ASSERT_TRUE(pki()->ok);
    set_default_answers(services_);
    server_ = std::make_unique<testutil::TlsRawServer>(
        pki()->cert, pki()->key,
        [this](const std::string& head) { return services_.answer(head); });
    route_all();
    write_settings(tavo::json::object());
  }
  void TearDown() override {
    // The seam is cleared before the server goes away.
    http::testing::set_seam({});
    server_.reset();
  }
  // tavo-probe with every service host routed to the server and the test
  // authority trusted, as a script in `dir`.
  std::string probe_with_routes(const fs::path& dir) {
    // One --route per host to this test's server port, and --cainfo for the test authority.
    std::string args;
    for (const auto& h : kHosts)
      args += " --route " + h + ":443=127.0.0.1:" + std::to_string(server_->port());
    args += " --cainfo " + testing::sh_quote(pki()->ca);
    fs::create_directories(dir);
    auto script = dir / "probe.sh";
    // The script execs the probe with these arguments and then its own ("$@"), so the probe runs
    // as its own process.
    std::ofstream(script) << "#!/bin/sh\nexec " << testing::sh_quote(TAVO_PROBE) << args
                          << " \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }
  // Every service host to the server, or one of them elsewhere.
  void route_all(const std::string& host = "", int port = 0) {
    // `host`, when given, is sent to `port` instead of the server; every other host goes to the
    // server.
    http::testing::Seam seam;
    for (const auto& h : kHosts)
      seam.connect_to.push_back(
          h + ":443:127.0.0.1:" + std::to_string(h == host ? port : server_->port()));
    seam.cainfo = pki()->ca;
    http::testing::set_seam(seam);
  }

  Services services_;
  std::unique_ptr<testutil::TlsRawServer> server_;
};

// channels() builds a new list on each call, so every search here uses a new instance. Returns
// nullptr when no id matches.
std::unique_ptr<ImageChannel> channel(const std::string& id) {
  for (auto& c : channels())
    if (c->id() == id) return std::move(c);
  return nullptr;
}

// The header lines of a request head, in the order they came.
std::string header_lines(const std::string& head) {
  std::string out;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);  // request line
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += line + "\n";
  }
  return out;
}

const std::string kUa = std::string("User-Agent: ") + BROWSER_USER_AGENT + "\n";

// `n` CONNECT request lines for the loopback port.
std::vector<std::string> tunnels_to(int port, std::size_t n) {
  // The request lines the tunnelling proxy should have seen, one per tunnel.
  return std::vector<std::string>(n, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1");
}

// A port where nothing listens.
int closed_port() {
  // Binds a listener, reads its port and stops it, so nothing accepts on that port afterwards.
  testutil::Acceptor a([](int) {});
  int port = a.port();
  a.stop();
  return port;
}

TEST_F(ImgChannelsNet, RequestsOnTheWire) {
  testutil::TunnelProxy proxy(server_->port());
  // The key is padded with spaces; the gg target shows it sent trimmed. "cx:1" shows the engine id
  // being percent-encoded.
  write_settings({{"proxy_url", "127.0.0.1:" + std::to_string(proxy.port())},
                  {"google_api_key", " " + kKey + " "},
                  {"google_cx", "cx:1"}});
  struct Case {
    std::string id;
    std::string keyword;
    uint32_t page, size;
    std::string path;     // the request to look at
    std::string target;   // its exact target
    std::string headers;  // its header lines in order
    std::string items;    // url|title|w x h|ext of the page read
  };
  const std::string idx = "/search/index?tn=baiduimage&fm=result&ie=utf-8&word=%E7%8C%AB%20a";
  // The targets show how each channel turns page and size into its own fields. bd: rn is capped at
  // 30 and pn=(3-1)*30=60. sg: start=(2-1)*48=48. by: first=(3-1)*35+1=71. shanhu: page 0 is read
  // as 1 and count is capped at 100. so36img: sn=(3-1)*30=60. wm: gsrlimit is capped at 50 and
  // gsroffset=(2-1)*50=50. wh: page 0 gives page=1. gg: num is capped at 10 and
  // start=(3-1)*10+1=21.
  const Case cases[] = {
      {"bd", "猫 a", 3, 50, "/search/acjson",
       "/search/acjson?tn=resultjson_com&logid=1&ipn=rj&ct=201326592&is=&fp=result"
       "&queryWord=%E7%8C%AB%20a&word=%E7%8C%AB%20a&pn=60&rn=30&gsm=1e",
       "Host: image.baidu.com\n" + kUa + "Referer: https://image.baidu.com" + idx +
           "\nAccept: application/json, text/plain, */*\nAccept-Language: zh-CN,zh;q=0.9\n"
           "Cookie: BAIDUID=A1:FG=1; BIDUPSID=B1\n",
       "https://img1.baidu.com/a.jpg|百|300x200|"},
      {"sg", "猫", 2, 48, "/pics", "/pics?ie=utf8&query=%E7%8C%AB&start=48&xml_len=48",
       "Host: pic.sogou.com\n" + kUa +
           "Accept: */*\nReferer: https://pic.sogou.com/\nAccept-Language: zh-CN,zh;q=0.9\n",
       "https://i.sogoucdn.com/s1|搜狗|10x20|"},
      {"by", "猫", 3, 35, "/images/async", "/images/async?q=%E7%8C%AB&first=71&count=35&mmasync=1",
       "Host: cn.bing.com\n" + kUa +
           "Accept: */*\nReferer: https://cn.bing.com/images/search?q=%E7%8C%AB\n"
           "Accept-Language: zh-CN,zh;q=0.9\n",
       "https://b.cn/1.jpg|必&应|0x0|"},
      {"shanhu", "猫", 0, 500, "/intf/search", "/intf/search?content=%E7%8C%AB&pageno=1&count=100",
       // libcurl writes a Host header of the list first, in place of its own.
       "Host: api.shanhu.invalid\n" + kUa +
           "Referer: https://www.shanhu.invalid\nOrigin: https://www.shanhu.invalid\n"
           "Accept: application/json, text/plain, */*\n",
       "https://p.shanhu.invalid/1.jpg|山|1x2|"},
      {"so36img", "猫", 3, 30, "/j?", "/j?q=%E7%8C%AB&src=srp&correct=%E7%8C%AB&sn=60&pn=30",
       "Host: image.so.com\n" + kUa + "Accept: */*\n", "https://p0.qhimg.com/1.jpg|三六|5x6|"},
      {"wm", "red fox", 2, 80, "/w/api.php",
       "/w/api.php?action=query&generator=search&gsrsearch=red%20fox&gsrnamespace=6&gsrlimit=50"
       "&gsroffset=50&prop=imageinfo&iiprop=url|size&iiurlwidth=1920&format=json",
       "Host: commons.wikimedia.org\n" + kUa + "Accept: */*\n",
       "https://upload.wikimedia.org/a/A_b.JPEG|A b.JPEG|3x4|.jpg"},
      {"wh", "猫", 0, 7, "/api/v1/search",
       "/api/v1/search?q=%E7%8C%AB&page=1&categories=111&purity=100&sorting=relevance&order=desc",
       "Host: wallhaven.cc\n" + kUa + "Accept: */*\nReferer: https://wallhaven.cc/\n",
       "https://w.wallhaven.cc/full/ab/wallhaven-abc123.png|abc123|1920x1080|.png"},
      {"gg", "猫", 3, 25, "/customsearch/v1",
       "/customsearch/v1?key=AIzaTest%2FKey%2B9&cx=cx%3A1&q=%E7%8C%AB&searchType=image&num=10"
       "&start=21&safe=active",
       "Host: www.googleapis.com\n" + kUa + "Accept: */*\n", "https://g.cn/1.jpg|谷|7x8|"},
  };
  // Each case checks the latest request on its path, the exact target, the header order and the
  // one item read.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto ch = channel(k.id);
    ASSERT_TRUE(ch);
    auto r = ch->search(k.keyword, k.page, k.size);
    ASSERT_TRUE(r.ok()) << r.error();
    auto heads = server_->heads_for(k.path);
    ASSERT_FALSE(heads.empty());
    EXPECT_EQ(request_target(heads.back()), k.target);
    EXPECT_EQ(header_lines(heads.back()), k.headers);
    ASSERT_EQ(r->items.size(), 1u);
    const auto& it = r->items[0];
    EXPECT_EQ(it.url + "|" + it.title + "|" + std::to_string(it.width) + "x" +
                  std::to_string(it.height) + "|" + it.ext,
              k.items);
    EXPECT_EQ(it.source, k.id);
    EXPECT_EQ(r->source, k.id);
  }
  // The proxy channels went through the tunnel, the others straight. (The
  // seam's routing names the tunnel's far end in place of the host.)
  EXPECT_EQ(proxy.request_lines(), tunnels_to(server_->port(), 2));
}

TEST_F(ImgChannelsNet, ErrorAnswers) {
  testutil::TunnelProxy proxy(server_->port());
  write_settings({{"proxy_url", "127.0.0.1:" + std::to_string(proxy.port())},
                  {"google_api_key", kKey},
                  {"google_cx", "cx"}});
  const std::string bad_status = "图片服务暂时不可用（返回异常状态码）";
  const std::string bad_json = "图片服务返回的数据无法解析";
  const std::string bad_key = "接口密钥或项目 id 无效，请检查设置后重试";
  // 8388608 is 8 MiB. The too_large answer declares one byte more and sends no body, so it must be
  // refused from the header alone.
  const std::string kTooLarge = "响应超过 8388608 字节，已放弃";
  const std::string too_large = "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n";
  const std::string google_bad_key =
      R"({"error": {"code": 400, "message": "API key not valid. Please pass a valid API key.", )"
      R"("status": "INVALID_ARGUMENT", "details": [{"@type": "type.googleapis.com/google.rpc.ErrorInfo", )"
      R"("reason": "API_KEY_INVALID", "domain": "googleapis.com"}]}})";
  const std::string google_quota =
      R"({"error":{"code":403,"message":"Quota exceeded for quota metric 'Queries'.",)"
      R"("errors":[{"message":"Quota exceeded","domain":"usageLimits","reason":"dailyLimitExceeded"}],)"
      R"("status":"PERMISSION_DENIED"}})";
  struct Case {
    std::string id, path, answer, want;
  };
  // Each row replaces one path's answer, searches once and compares the error text; the defaults
  // are restored after each row. For gg, a 400, 401 or 403 whose body is the service's error
  // object blames the key unless it names a quota or rate limit. Any other status or body shape
  // gives the plain status error.
  const std::vector<Case> cases = {
      {"bd", "/search/acjson", simple_response(500, "{}"), bad_status},
      {"bd", "/search/acjson", simple_response(200, "<html>验证</html>"), bad_json},
      {"bd", "/search/acjson", simple_response(200, R"({"antiFlag":"1","message":"Forbid"})"),
       "bd图片渠道暂时不可用，请稍后再试或换个渠道"},
      {"bd", "/search/acjson", simple_response(200, R"({"data":null})"),
       "渠道返回的数据里没有图片列表"},
      {"sg", "/pics", simple_response(500, ""), bad_status},
      {"by", "/images/async", simple_response(503, ""), bad_status},
      {"shanhu", "/intf/search", simple_response(500, ""), bad_status},
      {"shanhu", "/intf/search", simple_response(200, "not json"), bad_json},
      {"shanhu", "/intf/search", simple_response(200, R"({"errno":3})"),
       "渠道返回了异常状态（errno 不为 0）"},
      {"shanhu", "/intf/search", simple_response(200, R"({"errno":0,"data":{}})"),
       "渠道返回的数据里没有图片列表"},
      {"so36img", "/j?", simple_response(500, ""), bad_status},
      {"so36img", "/j?", simple_response(200, "<html>"), bad_json},
      {"so36img", "/j?", simple_response(200, R"({"total":1})"), "渠道返回的数据里没有图片列表"},
      {"wm", "/w/api.php", simple_response(500, ""), bad_status},
      {"wm", "/w/api.php", simple_response(200, "[1,"), bad_json},
      {"wm", "/w/api.php", simple_response(200, R"({"error":{"code":"maxlag"}})"),
       "该渠道暂时取不到图片，请稍后再试"},
      {"wh", "/api/v1/search", simple_response(500, ""), bad_status},
      {"wh", "/api/v1/search", simple_response(200, "<html>"), bad_json},
      {"wh", "/api/v1/search", simple_response(200, R"({"error":"x"})"),
       "该渠道暂时取不到图片，请稍后再试"},
      {"gg", "/customsearch/v1", simple_response(500, ""), bad_status},
      {"gg", "/customsearch/v1", simple_response(200, "<html>"), bad_json},
      {"gg", "/customsearch/v1", simple_response(200, R"({"error":{"code":400}})"), bad_key},
      // The service's own refusal of a key or engine id, as it really comes.
      {"gg", "/customsearch/v1", simple_response(400, google_bad_key), bad_key},
      {"gg", "/customsearch/v1", simple_response(400, R"({"error":{"code":400}})"), bad_key},
      {"gg", "/customsearch/v1", simple_response(401, R"({"error":"unauthorized"})"), bad_key},
      {"gg", "/customsearch/v1",
       simple_response(403, R"({"error":{"code":403,"status":"PERMISSION_DENIED"}})"), bad_key},
      // A used-up quota: the key is fine, the service refuses for now.
      {"gg", "/customsearch/v1", simple_response(403, google_quota), bad_status},
      {"gg", "/customsearch/v1",
       simple_response(
           400,
           R"({"error":{"code":400,"details":[{"reason":"RATE_LIMIT_EXCEEDED"}],"status":"INVALID_ARGUMENT"}})"),
       bad_status},
      {"gg", "/customsearch/v1",
       simple_response(403, R"({"error":{"code":403,"status":"RESOURCE_EXHAUSTED"}})"), bad_status},
      {"gg", "/customsearch/v1",
       simple_response(
           429,
           R"({"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}})"),
       bad_status},
      // Not the service's error answer, or not a status that blames the key.
      {"gg", "/customsearch/v1", simple_response(400, "<html>Bad Request</html>"), bad_status},
      {"gg", "/customsearch/v1", simple_response(400, R"([{"error":1}])"), bad_status},
      {"gg", "/customsearch/v1", simple_response(403, R"({"message":"denied"})"), bad_status},
      {"gg", "/customsearch/v1", simple_response(404, google_bad_key), bad_status},
      {"gg", "/customsearch/v1", simple_response(500, google_bad_key), bad_status},
      {"gg", "/customsearch/v1",
       simple_response(400, R"({"error":{"message":")" + std::string(70000, 'x') + "\"}}"),
       bad_status},
      // A search's answer is read no further than 8 MiB, whatever the reader.
      {"bd", "/search/acjson", too_large, kTooLarge},
      {"sg", "/pics", too_large, kTooLarge},
      {"wh", "/api/v1/search", too_large, kTooLarge},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id + " " + k.answer.substr(0, 200));
    services_.set(k.path, k.answer);
    auto r = channel(k.id)->search("猫", 1, 10);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), k.want);
    // Restores every answer, so the next row starts from the defaults.
    set_default_answers(services_);
  }
}

TEST_F(ImgChannelsNet, ProxyChannelsWithoutOrThroughABrokenProxy) {
  const std::string no_proxy = "该渠道需要通过代理访问，请先在设置里填写代理地址";
  write_settings({{"google_api_key", kKey}, {"google_cx", "cx"}});
  // Without a proxy_url, both proxy channels refuse before making any request.
  for (const char* id : {"wh", "gg"}) {
    auto r = channel(id)->search("猫", 1, 10);
    EXPECT_EQ(r.ok() ? "ok" : r.error(), no_proxy) << id;
  }
  // A proxy that refuses the connection: the proxy send error, and the
  // address with the key in it shows nowhere.
  write_settings({{"proxy_url", "127.0.0.1:" + std::to_string(closed_port())},
                  {"google_api_key", kKey},
                  {"google_cx", "cx"}});
  // A proxy on a port that refuses connections: one log line that blames the proxy, and the server
  // sees no request.
  SearchPage p = search("猫", 1, 10, "gg");
  ASSERT_EQ(p.switch_log.size(), 1u);
  EXPECT_EQ(p.switch_log[0], "gg图片 渠道取图失败：网络请求失败，请检查代理是否可用后重试");
  EXPECT_TRUE(server_->heads().empty());
}

TEST_F(ImgChannelsNet, GoogleReadsItsSettingsOnEverySearchAndChecksTheKeyFirst) {
  testutil::TunnelProxy proxy(server_->port());
  const std::string proxy_url = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string need = "Google 图片需要先在设置里填写接口密钥与项目 id";
  struct Case {
    tavo::json settings;
    uint32_t page, size;
    std::string want;  // "asked", "empty" or the error
  };
  // The key or the engine id missing, blank or only an ideographic space gives the settings error.
  // With a complete setup, page 10 is asked (start=91). Page 11 and above return an empty end page
  // without a request. For page 429496731, 429496730*10 = 4294967300 is past the 32-bit range, so
  // a wrapped start must not lead to a request.
  const Case cases[] = {
      {{{"proxy_url", proxy_url}, {"google_cx", "cx"}}, 1, 10, need},
      {{{"proxy_url", proxy_url}, {"google_api_key", "   "}, {"google_cx", "cx"}}, 1, 10, need},
      {{{"proxy_url", proxy_url}, {"google_api_key", kKey}, {"google_cx", "\u3000"}}, 1, 10, need},
      // The key check comes before the proxy.
      {{{"google_cx", "cx"}}, 1, 10, need},
      {{{"proxy_url", proxy_url}, {"google_api_key", kKey}, {"google_cx", "cx"}}, 10, 10, "asked"},
      {{{"proxy_url", proxy_url}, {"google_api_key", kKey}, {"google_cx", "cx"}}, 11, 10, "empty"},
      {{{"proxy_url", proxy_url}, {"google_api_key", kKey}, {"google_cx", "cx"}},
       429496731,
       10,
       "empty"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.settings.dump() + " page " + std::to_string(k.page));
    // Settings are rewritten before each search, and the channel must pick up the new file every
    // time.
    write_settings(k.settings);
    // The count before the search tells whether this search sent a request.
    const std::size_t before = server_->heads().size();
    auto r = channel("gg")->search("猫", k.page, k.size);
    const bool asked = server_->heads().size() > before;
    std::string got = !r.ok() ? r.error() : asked ? "asked" : "empty";
    EXPECT_EQ(got, k.want);
    // A page answered without asking the service is still a valid, ended, empty page from gg.
    if (got == "empty") {
      EXPECT_TRUE(r->end);
      EXPECT_TRUE(r->items.empty());
      EXPECT_EQ(r->source, "gg");
    }
  }
}

TEST_F(ImgChannelsNet, BaiduWarmsUpOnceAfterTheFirstAnswer) {
  // Nothing listens, or a download's stop cut the warm-up off: the search
  // fails, and the next search warms up again.
  route_all("image.baidu.com", closed_port());
  auto r = channel("bd")->search("猫", 1, 30);
  EXPECT_EQ(r.ok() ? "ok" : r.error(), "网络请求失败，请检查网络后重试");
  route_all();
  {
    // The stop is already set, so the search fails before the warm-up reaches the server.
    std::atomic<bool> stopped{true};
    CancelScope scope(&stopped);
    r = channel("bd")->search("猫", 1, 30);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(server_->heads_for("/search/index").empty());
  }

  // The cookies of the final answer count, not those of a redirect before it;
  // its status is not examined.
  services_.set("/search/index?", simple_response(302, "",
                                                  "Set-Cookie: BAIDUID=FROM_REDIRECT\r\n"
                                                  "Location: /search/indexb\r\n"));
  // The cookie name is matched in any case. An empty BAIDUID is passed over and the later A9 is
  // kept.
  services_.set("/search/indexb",
                simple_response(403, "",
                                "set-cookie: H_PS_PSSID=P1\r\nSet-Cookie: BAIDUID=; path=/\r\n"
                                "Set-Cookie: BAIDUID=A9; path=/\r\n"));
  for (int i = 0; i < 3; ++i) {
    r = channel("bd")->search("猫", 1, 30);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto warmups = server_->heads_for("/search/index");
  // The warm-up request and its redirect both start with "/search/index". Two heads mean one
  // warm-up across the three searches.
  ASSERT_EQ(warmups.size(), 2u) << "one warm-up and its redirect";
  EXPECT_EQ(header_lines(warmups[0]),
            "Host: image.baidu.com\n" + kUa +
                "Accept: */*\nAccept-Language: zh-CN,zh;q=0.9\nReferer: https://www.baidu.com/\n");
  auto results = server_->heads_for("/search/acjson");
  ASSERT_EQ(results.size(), 3u);
  // Each search sends the final answer's cookies by name in sorted order, and the redirect's value
  // is gone.
  for (const auto& h : results) EXPECT_EQ(header_of(h, "Cookie"), "BAIDUID=A9; H_PS_PSSID=P1");
}

TEST_F(ImgChannelsNet, BaiduRemembersAnAnswerWithoutCookies) {
  // PSTM is not one of the cookies searches send, yet the warm-up counts as done.
  services_.set("/search/index", simple_response(200, "", "Set-Cookie: PSTM=1; path=/\r\n"));
  for (int i = 0; i < 3; ++i) {
    auto r = channel("bd")->search("猫", 1, 30);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(server_->heads_for("/search/index").size(), 1u);
  auto results = server_->heads_for("/search/acjson");
  ASSERT_EQ(results.size(), 3u);
  for (const auto& h : results) EXPECT_EQ(header_of(h, "Cookie"), "<none>");
}

// The warm-up takes its cookies from the head and leaves the body unread: a
// body that never comes must not hold the search up for the 20 s body limit.
// A Set-Cookie value that is not header text counts as empty.
TEST_F(ImgChannelsNet, BaiduWarmUpReadsOnlyTheHead) {
  // The head promises 100000 bytes of body, but only "<html>" follows, so reading the body would
  // wait. The \x01 and \x7f control bytes make those two values count as empty, so BAIDUID takes
  // A2 and H_PS_PSSID is dropped.
  services_.set("/search/index",
                "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n"
                "Set-Cookie: BAIDUID=A\x01"
                "B; path=/\r\n"
                "Set-Cookie: BAIDUID=A2; path=/\r\n"
                "Set-Cookie: BIDUPSID=B1\r\n"
                "Set-Cookie: H_PS_PSSID=P\x7f"
                "1\r\n"
                "\r\n<html>");
  // A stop after 10 s, were the search still waiting by then.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Waits up to 10 s for `done`, and sets the stop only if the search has not returned by then.
  std::thread guard([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) stop = true;
  });
  Result<SearchPage> r = [&] {
    // The cancel scope covers only this search and ends when the lambda returns.
    CancelScope scope(&stop);
    return channel("bd")->search("猫", 1, 30);
  }();
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  // `stop` still false means the search returned within 10 s, without reading the body.
  EXPECT_FALSE(stop) << "the search waited for the warm-up's body";
  ASSERT_TRUE(r.ok()) << r.error();
  auto results = server_->heads_for("/search/acjson");
  ASSERT_EQ(results.size(), 1u);
  // Only the cookies that passed the header-text check remain, in sorted order.
  EXPECT_EQ(header_of(results[0], "Cookie"), "BAIDUID=A2; BIDUPSID=B1");
}

// End to end: search_images for each channel through tavo-probe, the service
// hosts routed to the loopback server, the proxy channels through the
// tunnelling proxy from the settings.
TEST_F(ImgChannelsNet, SearchImagesThroughTheProbe) {
  testutil::TunnelProxy proxy(server_->port());
  testing::TempDir home;
  auto env = testing::isolated_env(home.path());
  env.set["GSETTINGS_BACKEND"] = "memory";
  // The settings go under home/appdata, where the probe's isolated environment looks for them.
  testing::write_file(home / "appdata/TavoImageDownloader/配置.json",
                      tavo::json{{"proxy_url", "127.0.0.1:" + std::to_string(proxy.port())},
                                 {"google_api_key", kKey},
                                 {"google_cx", "cx"}}
                          .dump());
  // This run's warm-up answer carries no wanted cookie: none is remembered.
  services_.set("/search/index", simple_response(200, "", "Set-Cookie: PSTM=1\r\n"));
  // The probe runs through the script, which adds the routes and the test authority.
  env.probe = probe_with_routes(home / "bin");

  const std::vector<std::string> ids = {"shanhu", "so36img", "bd", "by", "sg", "wh", "wm", "gg"};
  std::vector<std::string> lines;
  // The keyword is padded with spaces; the bd targets below show it arrives trimmed.
  for (const auto& id : ids)
    lines.push_back(
        R"({"cmd":"search_images","args":{"keyword":" 猫 ","page":1,"count":10,"channel":")" + id +
        R"("}})");
  lines.push_back(
      R"({"cmd":"search_images","args":{"keyword":"猫","page":2,"count":10,"channel":"bd"}})");
  lines.push_back(
      R"({"cmd":"search_images","args":{"keyword":"猫","page":1,"count":10,"channel":"auto"}})");
  // Answers come back with id n for the n-th line: ids 1-8 are the channels in `ids`, 9 is bd page
  // 2 and 10 is "auto".
  auto out = testing::run_probe(home.path(), env, lines);
  ASSERT_EQ(out.status, 0) << out.raw;

  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto a = out.answer(static_cast<int>(i) + 1);
    ASSERT_TRUE(a.value("ok", false)) << out.raw;
    const auto& page = a["value"];
    EXPECT_EQ(page["source"], ids[i]) << page.dump();
    ASSERT_EQ(page["items"].size(), 1u) << page.dump();
    EXPECT_EQ(page["items"][0]["source"], ids[i]);
    EXPECT_TRUE(page["switch_log"].empty()) << page.dump();
  }
  // The whole by page: no total in the answer gives 0, and end is true.
  EXPECT_EQ(
      out.answer(4)["value"].dump(),
      R"({"source":"by","total_count":0,"total_page":0,"end":true,"items":[{"url":"https://b.cn/1.jpg","title":"必&应","source":"by","width":0,"height":0,"ext":""}],"switch_log":[]})");
  EXPECT_EQ(out.answer(6)["value"]["items"][0]["ext"], ".png");
  // Automatic mode starts with shanhu, the first in channels() order, which answers here.
  auto autop = out.answer(10)["value"];
  EXPECT_EQ(autop["source"], "shanhu");
  EXPECT_TRUE(autop["switch_log"].empty());

  // The keyword arrives trimmed; no Cookie is sent. (The two bd searches run
  // side by side, so each may warm up before either has stored the answer.)
  auto warmups = server_->heads_for("/search/index").size();
  // Each bd search may warm up before the other has stored its result, so one or two warm-ups are
  // both accepted.
  EXPECT_TRUE(warmups == 1 || warmups == 2) << warmups;
  std::set<std::string> pages;
  for (const auto& h : server_->heads_for("/search/acjson")) {
    EXPECT_EQ(header_of(h, "Cookie"), "<none>");
    const std::string t = request_target(h);
    // The target from "&word=" on tells the two pages apart: pn=0 for page 1 and pn=10 for page 2
    // with rn=10.
    pages.insert(t.substr(t.find("&word=")));
  }
  EXPECT_EQ(pages, (std::set<std::string>{"&word=%E7%8C%AB&pn=0&rn=10&gsm=1e",
                                          "&word=%E7%8C%AB&pn=10&rn=10&gsm=1e"}));
  EXPECT_EQ(proxy.request_lines(), tunnels_to(server_->port(), 2));
  EXPECT_EQ(out.raw.find("AIzaTest"), std::string::npos);
}

// The key never leaves in an answer or an event, whatever fails.
TEST_F(ImgChannelsNet, GoogleKeyStaysOutOfProbeOutput) {
  testing::TempDir home;
  auto env = testing::isolated_env(home.path());
  env.set["GSETTINGS_BACKEND"] = "memory";
  env.probe = probe_with_routes(home / "bin");
  // A proxy on a port that refuses connections, and a proxy_url that cannot be parsed.
  for (const std::string& proxy :
       std::vector<std::string>{"127.0.0.1:" + std::to_string(closed_port()), "bad proxy ::"}) {
    testing::write_file(
        home / "appdata/TavoImageDownloader/配置.json",
        tavo::json{{"proxy_url", proxy}, {"google_api_key", kKey}, {"google_cx", "cx"}}.dump());
    auto out = testing::run_probe(
        home.path(), env,
        {R"({"cmd":"search_images","args":{"keyword":"猫","page":1,"count":10,"channel":"gg"}})"});
    ASSERT_EQ(out.status, 0) << out.raw;
    // search_images still answers ok; the channel's failure shows only as one switch_log line.
    ASSERT_TRUE(out.answer(1).value("ok", false)) << out.raw;
    EXPECT_EQ(out.answer(1)["value"]["switch_log"].size(), 1u) << out.raw;
    EXPECT_EQ(out.raw.find("AIzaTest"), std::string::npos) << out.raw;
    // The encoded form of the key is checked too, since it would appear inside a request address.
    EXPECT_EQ(out.raw.find("AIzaTest%2FKey"), std::string::npos) << out.raw;
    // Standard error, captured to probe-err.txt, must not hold the key either.
    EXPECT_EQ(testing::read_file(home / "probe-err.txt").find("AIzaTest"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavo::imgdl
