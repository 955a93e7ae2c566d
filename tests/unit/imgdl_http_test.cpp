// The image side's helpers against loopback servers. This binary clears the
// proxy variables and points the settings at its own folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "src-native/imgdl/http.h"
#include "tests/unit/loopback.h"

namespace tavo::imgdl {
namespace {

using testutil::RawServer;
using testutil::send_all;
using testutil::simple_response;

// The hooks are static so that the environment and the settings folder are set once for the whole
// suite and shared by every test in it.
class ImgHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                          "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      unsetenv(v);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    char tmpl[] = "/tmp/tavo-imghttp-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl, so the suite gets a fresh folder each run, and APPDATA
    // is pointed there.
    dir() = ::mkdtemp(tmpl);
    setenv("APPDATA", dir().c_str(), 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
  // A function-local static lets the static hooks and helpers share one path without a definition
  // outside the class.
  static std::filesystem::path& dir() {
    static std::filesystem::path d;
    return d;
  }
  // Each call overwrites the single settings file under APPDATA with {"proxy_url": proxy};
  // resolve_proxy and the proxy client read from this file, and an empty value means no proxy.
  static void set_proxy_setting(const std::string& proxy) {
    auto folder = dir() / "TavoImageDownloader";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "配置.json") << tavo::json{{"proxy_url", proxy}}.dump();
  }
  // The seam is reset after each test so that a route set in one test cannot send another test's
  // requests to a stale server.
  void TearDown() override { http::testing::set_seam({}); }
};

// Routes the given host's port 80 to a loopback server.
void route(const std::string& host, const RawServer& srv) {
  http::testing::set_seam({{host + ":80:127.0.0.1:" + std::to_string(srv.port())}, "", 1.0});
}

TEST_F(ImgHttp, PureHelpers) {
  // Only A–Z, a–z, 0–9 and -._~ stay as they are; every other byte, including each of the three
  // UTF-8 bytes of 中, becomes %XX in upper-case hex.
  EXPECT_EQ(url_encode("a b&c/中"), "a%20b%26c%2F%E4%B8%AD");
  EXPECT_EQ(url_encode("A-Z.a_z~09"), "A-Z.a_z~09");
  EXPECT_EQ(url_encode("+=%"), "%2B%3D%25");

  struct RefCase {
    const char* url;
    const char* want;
  };
  // The host check is case-sensitive, so BING.COM gets no Referer; "" means the header is returned
  // with an empty value.
  const RefCase refs[] = {
      {"https://p0.qhimg.com/t01.jpg", "https://image.so.com/"},
      {"https://p2.qhmsg.com/x.jpg", "https://image.so.com/"},
      {"https://img.shanhu.invalid/a.jpg", "https://www.shanhu.invalid/"},
      {"https://tse1.mm.bing.com/th?id=1", "https://cn.bing.com/"},
      {"https://img1.baidu.com/it/u=1", "https://image.baidu.com/"},
      {"https://i01piccdn.sogoucdn.com/a", "https://pic.sogou.com/"},
      {"https://pic.sogou.com/a", "https://pic.sogou.com/"},
      {"https://w.wallhaven.cc/full/a.jpg", "https://wallhaven.cc/"},
      // The first matching test decides, on the whole text.
      {"https://x.bing.com/?u=baidu.com", "https://cn.bing.com/"},
      {"https://BING.COM/a", ""},
      {"https://upload.example.org/a.png", ""},
  };
  for (const auto& k : refs)
    EXPECT_EQ(referer_for(k.url), (std::pair<std::string, std::string>{"Referer", k.want}))
        << k.url;

  struct ProxyCase {
    const char* in;
    const char* want;  // "" = none
  };
  const ProxyCase norm[] = {
      {"  127.0.0.1:7890 ", "http://127.0.0.1:7890"},
      {"\u3000socks5://h:1\t", "socks5://h:1"},
      {"http://h", "http://h"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& k : norm) EXPECT_EQ(normalize_proxy(k.in).value_or(""), k.want) << k.in;

  // Entries are split on ';', keys are matched without regard to case or spaces, and a later https
  // entry replaces an earlier one, so d:4 beats b:2. Empty values and entries without '=' are
  // skipped, socks= is never used, and text with no '=' is normalized as a single address.
  const ProxyCase server[] = {
      {"http=a:1;https=b:2", "http://b:2"},
      {"http=a:1", "http://a:1"},
      {"socks=c:3", ""},
      {"ftp=f:1;HTTP = a:1 ; https=b:2;https=d:4", "http://d:4"},
      {"https=;http=a:1", "http://a:1"},
      {"junk;http=a:1", "http://a:1"},
      {" proxy.lan:8080 ", "http://proxy.lan:8080"},
      {"socks5://s:1", "socks5://s:1"},
      {"", ""},
  };
  for (const auto& k : server) EXPECT_EQ(proxy_from_server_text(k.in).value_or(""), k.want) << k.in;
}

// A chunked answer of `size` bytes: a JSON text while it fits.
bool send_chunked(int fd, std::size_t size) {
  if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return false;
  // A body of two bytes or more is a quoted run of x, so it parses as a JSON string exactly `size`
  // bytes long; for example, size 5 gives "xxx" in quotes.
  std::string body = size < 2 ? std::string(size, ' ') : "\"" + std::string(size - 2, 'x') + "\"";
  // The body goes out in chunks of 1 MiB, each headed by its length in hex and ended by the
  // zero-length chunk.
  constexpr std::size_t kPiece = 1 << 20;
  for (std::size_t at = 0; at < body.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, body.size() - at);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", n);
    if (!send_all(fd, len + body.substr(at, n) + "\r\n")) return false;
  }
  return send_all(fd, "0\r\n\r\n");
}

TEST_F(ImgHttp, FetchesThroughTheProductionPathAndMapsFailures) {
  // What the endless answer got out before the client hung up.
  std::atomic<std::size_t> endless_sent{0};
  RawServer srv([&endless_sent](int fd, const std::string& head) {
    std::string t = testutil::request_target(head);
    if (t == "/cap") return send_chunked(fd, SEARCH_MAX_BODY);
    if (t == "/cap+1") return send_chunked(fd, SEARCH_MAX_BODY + 1);
    // The header declares a length beyond the cap and sends no body, so a rejection here can only
    // come from the declared length.
    if (t == "/cap+1-declared")
      return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8388609\r\n\r\n");
    if (t == "/endless") {
      // Up to past the pictures' limit, for as long as the client reads.
      send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // The chunk length 10000 in hex is 65536, which equals the 1 << 16 spaces that follow it.
      const std::string piece = "10000\r\n" + std::string(1 << 16, ' ') + "\r\n";
      // The loop ends once the total passes the pictures' limit plus 8 MiB, or as soon as a send
      // fails because the client closed the connection.
      while (endless_sent < MAX_BODY_BYTES + (8u << 20) && send_all(fd, piece))
        endless_sent += 1 << 16;
      return false;
    }
    if (t == "/ok") return send_all(fd, simple_response(200, "pic"));
    if (t == "/404") return send_all(fd, simple_response(404, "nope"));
    if (t == "/json") return send_all(fd, simple_response(200, " {\"a\":[1,2]} \n"));
    if (t == "/notjson") return send_all(fd, simple_response(200, "{\"a\":"));
    if (t == "/gbk") return send_all(fd, simple_response(200, "\"\xd6\xd0\xce\xc4\""));
    // A declared length alone, with no body, checks that an oversized Content-Length is turned
    // away before any body is read.
    if (t == "/huge") return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 104857601\r\n\r\n");
    // Every /loop… path redirects to /loop again, so the redirects never end and the client
    // reports the generic network error.
    if (t.rfind("/loop", 0) == 0)
      return send_all(fd, simple_response(302, "", "Location: /loop\r\n"));
    if (t == "/cut") {
      // The response promises 50 bytes, sends 3, and then closes, which gives the read failure
      // message.
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc");
      return false;
    }
    return send_all(fd, simple_response(500, ""));
  });
  route("img.tavo.invalid", srv);
  const std::string base = "http://img.tavo.invalid";

  // referer_for gives an empty value for this host, and the server sees no Referer value.
  auto ok = get_bytes(base + "/ok", {referer_for(base + "/ok")});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*ok, "pic");
  const std::string head = srv.last_head();
  EXPECT_EQ(testutil::header_of(head, "Host"), "img.tavo.invalid");
  EXPECT_EQ(testutil::header_of(head, "Referer"), "");
  EXPECT_EQ(testutil::header_of(head, "User-Agent"), BROWSER_USER_AGENT);
  // Pinning the length to 111 characters catches any edit to the user-agent text.
  EXPECT_EQ(std::string(BROWSER_USER_AGENT).size(), 111u);
  EXPECT_EQ(testutil::header_of(head, "Accept"), "*/*");

  auto js = get_json(base + "/json", {});
  ASSERT_TRUE(js.ok()) << js.error();
  // Dumping the parsed JSON shows that the leading space and the trailing newline were tolerated.
  EXPECT_EQ(js->dump(), "{\"a\":[1,2]}");
  auto text = get_text(base + "/gbk", {});
  ASSERT_TRUE(text.ok());
  // get_text turns the body's non-UTF-8 bytes into the UTF-8 text that this check expects.
  EXPECT_EQ(*text, "\"中文\"");

  struct Case {
    std::string path;
    std::string want;
  };
  // Each failure maps to a fixed user-facing message, and the endless redirect shares the generic
  // network message that is also used for a bad header and for the file scheme below.
  const Case cases[] = {
      {"/404", "图片服务暂时不可用（返回异常状态码）"},
      {"/loop", "网络请求失败，请检查网络后重试"},
      {"/cut", "读取图片数据失败，请重试"},
      {"/notjson", "图片服务返回的数据无法解析"},
      // A search's answer has a cap of its own, far below the pictures' limit.
      {"/huge", SEARCH_TOO_LARGE},
      {"/cap+1", SEARCH_TOO_LARGE},
      {"/cap+1-declared", SEARCH_TOO_LARGE},
      {"/endless", SEARCH_TOO_LARGE},
  };
  for (const auto& k : cases) {
    auto r = get_json(base + k.path, {});
    ASSERT_FALSE(r.ok()) << k.path;
    EXPECT_EQ(r.error(), k.want) << k.path;
  }
  // Reading stopped at the cap: what the server got out beyond it is only
  // what the two ends' socket buffers hold, far from the pictures' limit.
  EXPECT_GT(endless_sent, SEARCH_MAX_BODY);
  EXPECT_LT(endless_sent, SEARCH_MAX_BODY + (40u << 20));
  // get_text applies the same search cap, whether the size is declared or only counted while
  // reading.
  for (const char* path : {"/cap+1", "/cap+1-declared"}) {
    auto t = get_text(base + path, {});
    EXPECT_EQ(t.ok() ? "ok" : t.error(), SEARCH_TOO_LARGE) << path;
  }
  auto at_cap = get_json(base + "/cap", {});
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  // Exactly SEARCH_MAX_BODY bytes are accepted; the decoded string is two shorter because the
  // quotes are removed.
  EXPECT_EQ(at_cap->get<std::string>().size(), SEARCH_MAX_BODY - 2);
  // The same oversized body that a search call rejects is returned whole by get_bytes.
  auto picture = get_bytes(base + "/cap+1", {});
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(picture->size(), SEARCH_MAX_BODY + 1);
  // A header value that contains CRLF is rejected rather than sent, and surfaces as the generic
  // network error.
  auto bad_header = get_bytes(base + "/ok", {{"X-A", "a\r\nInjected: 1"}});
  EXPECT_EQ(bad_header.ok() ? "" : bad_header.error(), "网络请求失败，请检查网络后重试");
  auto file = get_bytes("file:///etc/hostname", {});
  EXPECT_EQ(file.ok() ? "" : file.error(), "网络请求失败，请检查网络后重试");
}

TEST_F(ImgHttp, ProxyClientFollowsTheSettingsAndIsRebuiltOnlyOnChange) {
  // This builds a handler that answers every request with the given name, so the reply tells which
  // proxy was used.
  auto proxy_answer = [](const char* who) {
    return [who](int fd, const std::string&) { return send_all(fd, simple_response(200, who)); };
  };
  RawServer one(proxy_answer("one")), two(proxy_answer("two"));
  const std::string url = "http://wall.tavo.invalid/a.jpg?x=1";

  // With no proxy set, the via-proxy calls refuse to connect directly and ask the user to set a
  // proxy.
  set_proxy_setting("");
  auto none = get_bytes_via_proxy(url, {});
  EXPECT_EQ(none.ok() ? "" : none.error(), "该渠道需要通过代理访问，请先在设置里填写代理地址");
  EXPECT_FALSE(resolve_proxy());

  // NO_PROXY never bypasses the proxy client.
  setenv("NO_PROXY", "*", 1);
  set_proxy_setting(" 127.0.0.1:" + std::to_string(one.port()) + " ");
  EXPECT_EQ(resolve_proxy().value_or(""), "http://127.0.0.1:" + std::to_string(one.port()));
  // Three rounds of JSON and byte calls; the single connection counted afterwards shows that the
  // client and its connection were reused while the setting stayed the same.
  for (int i = 0; i < 3; ++i) {
    auto r = get_json_via_proxy(url, {});
    ASSERT_FALSE(r.ok());  // "one" is not JSON, but the bytes came through the proxy
    EXPECT_EQ(r.error(), "图片服务返回的数据无法解析");
    auto b = get_bytes_via_proxy(url, {{"Referer", ""}});
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(*b, "one");
  }
  unsetenv("NO_PROXY");
  // The query string is kept in the absolute URL that the proxy receives.
  EXPECT_EQ(testutil::request_target(one.last_head()), url);
  EXPECT_EQ(one.connections(), 1) << "the same client and connection serve every call";

  set_proxy_setting("ftp://127.0.0.1:" + std::to_string(two.port()));
  // The call is made twice to show that a malformed setting fails the same way each time.
  for (int i = 0; i < 2; ++i) {
    auto r = get_bytes_via_proxy(url, {});
    EXPECT_EQ(r.ok() ? "" : r.error(), "代理地址格式不正确，请检查设置里的代理地址");
  }

  // A changed setting builds a new client, and the reply comes from "two".
  set_proxy_setting("http://127.0.0.1:" + std::to_string(two.port()));
  auto b = get_bytes_via_proxy(url, {});
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(*b, "two");

  // The search cap holds through the proxy too; a picture is not held to it.
  RawServer big([](int fd, const std::string&) { return send_chunked(fd, SEARCH_MAX_BODY + 1); });
  set_proxy_setting("http://127.0.0.1:" + std::to_string(big.port()));
  auto big_json = get_json_via_proxy(url, {});
  EXPECT_EQ(big_json.ok() ? "ok" : big_json.error(), SEARCH_TOO_LARGE);
  auto big_bytes = get_bytes_via_proxy(url, {});
  ASSERT_TRUE(big_bytes.ok()) << big_bytes.error();
  EXPECT_EQ(big_bytes->size(), SEARCH_MAX_BODY + 1);

  int closed_port = 0;
  {
    // The server is destroyed at the end of the block, so its port no longer has a listener, and
    // connecting to it fails with the "check the proxy" message.
    RawServer gone([](int, const std::string&) { return false; });
    closed_port = gone.port();
  }
  set_proxy_setting("127.0.0.1:" + std::to_string(closed_port));
  auto down = get_bytes_via_proxy(url, {});
  EXPECT_EQ(down.ok() ? "" : down.error(), "网络请求失败，请检查代理是否可用后重试");
  // The setting is cleared so that later tests start with no proxy.
  set_proxy_setting("");
}

TEST_F(ImgHttp, ResolveProxyOrderOfSources) {
  set_proxy_setting("");
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* want;
  };
  // The order of sources is HTTPS, then HTTP, then ALL, each accepted in upper or lower case; a
  // blank value is skipped, and a socks5 scheme is kept as it is.
  const Case cases[] = {
      {{}, ""},
      {{{"https_proxy", "  "}, {"HTTP_PROXY", "h:1"}}, "http://h:1"},
      {{{"HTTPS_PROXY", "s:1"}, {"HTTP_PROXY", "h:1"}}, "http://s:1"},
      {{{"http_proxy", "h:2"}, {"ALL_PROXY", "a:3"}}, "http://h:2"},
      {{{"all_proxy", "socks5://a:4"}}, "socks5://a:4"},
  };
  for (const auto& k : cases) {
    // Each case sets its variables and then removes them, so no value leaks into the next case.
    for (auto& [n, v] : k.env) setenv(n, v, 1);
    EXPECT_EQ(resolve_proxy().value_or(""), k.want);
    for (auto& [n, v] : k.env) unsetenv(n);
  }
  // The settings win over the environment.
  setenv("HTTPS_PROXY", "s:1", 1);
  set_proxy_setting("socks5://cfg:9");
  EXPECT_EQ(resolve_proxy().value_or(""), "socks5://cfg:9");
  unsetenv("HTTPS_PROXY");
  // The settings file is emptied again so that later tests find no proxy.
  set_proxy_setting("");
}

}  // namespace
}  // namespace tavo::imgdl
