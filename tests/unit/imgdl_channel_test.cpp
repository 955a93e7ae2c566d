/*
 * Tests the image-channel framework with scripted channels in place of network services.
 * search_auto walks an ordered list of channels: it retries a failing channel once, skips proxy
 * channels when no proxy is set, and moves on after an empty page, recording each step in
 * switch_log. search resolves a typed channel name, asks an explicit choice once, and falls back
 * to automatic mode for an unknown name. The tests clear proxy variables and point settings at a
 * folder that does not exist, so proxy detection depends only on what each test sets. They also
 * pin the order in which channels are listed and how pages and items are written to and read from
 * JSON.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include "core/http.h"
#include "src-native/imgdl/channel.h"
#include "tests/unit/loopback.h"

namespace tavo::imgdl {
namespace {

// A channel that answers a script of results, one per call.
class ScriptedChannel : public ImageChannel {
 public:
  // `script` holds the results to return, one per call to search.
  ScriptedChannel(std::string id, bool proxy, std::deque<Result<SearchPage>> script)
      : id_(std::move(id)), proxy_(proxy), script_(std::move(script)) {}
  std::string id() const override { return id_; }
  std::string name() const override { return id_ + "名"; }
  bool needs_proxy() const override { return proxy_; }
  // Records each call as "keyword|page|size" and returns the next scripted result. Once the script
  // is used up, it returns an error.
  Result<SearchPage> search(const std::string& kw, uint32_t page, uint32_t size) const override {
    calls.push_back(kw + "|" + std::to_string(page) + "|" + std::to_string(size));
    if (script_.empty()) return Err{"script ended"};
    auto r = script_.front();
    script_.pop_front();
    return r;
  }
  // Mutable because search is const; the tests read it to see how many calls were made and what
  // arguments they passed.
  mutable std::vector<std::string> calls;

 private:
  std::string id_;
  bool proxy_;
  mutable std::deque<Result<SearchPage>> script_;
};

// Builds a page of `n` items named u0, u1, …, each 1x2 and from `source`. total_count is fixed at
// 99 so a test can check it passes through unchanged.
SearchPage page_of(const std::string& source, std::size_t n, bool end = false) {
  SearchPage p;
  p.source = source;
  p.end = end;
  p.total_count = 99;
  for (std::size_t i = 0; i < n; ++i)
    p.items.push_back({"u" + std::to_string(i), "", source, 1, 2, ""});
  return p;
}

TEST(ChannelFramework, AutomaticModeRetriesSkipsAndSwitches) {
  // With no proxy variables set, the proxy channel "p" must be skipped.
  unsetenv("HTTPS_PROXY");
  unsetenv("https_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  unsetenv("all_proxy");
  setenv("APPDATA", "/nonexistent-tavo-test", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);

  std::vector<std::unique_ptr<ImageChannel>> list;
  // Channel a fails twice: one retry, then a switch to the next channel.
  list.push_back(std::make_unique<ScriptedChannel>(
      "a", false, std::deque<Result<SearchPage>>{Err{"坏了"}, Err{"又坏了"}}));
  // Has no script: being skipped, it is never called.
  list.push_back(std::make_unique<ScriptedChannel>("p", true, std::deque<Result<SearchPage>>{}));
  list.push_back(std::make_unique<ScriptedChannel>(
      "b", false, std::deque<Result<SearchPage>>{page_of("b", 0, false)}));
  // One failure, then a final page of two items, which ends the walk.
  list.push_back(std::make_unique<ScriptedChannel>(
      "c", false, std::deque<Result<SearchPage>>{Err{"抖动"}, page_of("c", 2, true)}));
  // Never asked, because c answers first.
  list.push_back(std::make_unique<ScriptedChannel>("d", false, std::deque<Result<SearchPage>>{}));

  // Page 3 with size 7. Every call receives these values unchanged, as the "猫|3|7" records below
  // show.
  SearchPage p = search_auto("猫", 3, 7, list);
  EXPECT_EQ(p.source, "c");
  EXPECT_EQ(p.items.size(), 2u);
  EXPECT_TRUE(p.end);
  // total_count comes from c's page, not from the framework.
  EXPECT_EQ(p.total_count, 99u);
  const std::vector<std::string> want = {
      "a名 渠道取图失败，重试一次：坏了",
      "a名 渠道连续 2 次失败（又坏了），切换下一个渠道",
      "p名 需要代理，已跳过",
      "b名 渠道没有「猫」的相关图片，切换下一个渠道",
      "c名 渠道取图失败，重试一次：抖动",
  };
  // Every retry, failure, skip and switch appears in the order it happened.
  EXPECT_EQ(p.switch_log, want);
  auto calls = [&](std::size_t i) { return static_cast<ScriptedChannel&>(*list[i]).calls; };
  EXPECT_EQ(calls(0), (std::vector<std::string>{"猫|3|7", "猫|3|7"}));
  EXPECT_TRUE(calls(1).empty());
  EXPECT_EQ(calls(2).size(), 1u) << "an empty page is never retried";
  EXPECT_TRUE(calls(4).empty());

  // Nothing anywhere: the empty "auto" page with every channel's lines.
  std::vector<std::unique_ptr<ImageChannel>> none;
  // A single channel with an empty final page: the result is tagged "auto" and keeps that
  // channel's one log line.
  none.push_back(std::make_unique<ScriptedChannel>(
      "b", false, std::deque<Result<SearchPage>>{page_of("b", 0, true)}));
  p = search_auto("猫", 1, 1, none);
  EXPECT_EQ(p.source, "auto");
  EXPECT_TRUE(p.end);
  EXPECT_EQ(p.switch_log.size(), 1u);

  // With a proxy in the environment the proxy channel is asked.
  setenv("ALL_PROXY", "127.0.0.1:9", 1);
  std::vector<std::unique_ptr<ImageChannel>> proxied;
  proxied.push_back(std::make_unique<ScriptedChannel>(
      "p", true, std::deque<Result<SearchPage>>{page_of("p", 1)}));
  p = search_auto("猫", 1, 1, proxied);
  unsetenv("ALL_PROXY");
  EXPECT_EQ(p.source, "p");
  // A channel that answers on its first call adds no log line.
  EXPECT_TRUE(p.switch_log.empty());
}

TEST(ChannelFramework, SearchByChannelText) {
  setenv("APPDATA", "/nonexistent-tavo-test", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  // Every service reaches a loopback port where nothing listens, so each
  // channel fails; an explicit choice is asked once.
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  // Together with the host, this gives libcurl's connect-to form "host:port:address:port".
  const std::string to = ":127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  http::testing::Seam seam;
  for (const char* host :
       {"api.shanhu.invalid:443", "image.so.com:443", "image.baidu.com:443", "cn.bing.com:443",
        "pic.sogou.com:443", "wallpaper.apc.360.cn:80", "commons.wikimedia.org:443",
        "wallhaven.cc:443", "www.googleapis.com:443"})
    seam.connect_to.push_back(host + to);
  http::testing::set_seam(seam);

  // The channel text is trimmed (including the ideographic space U+3000) and lowercased. The
  // explicit choice is tried only once, so its line has no retry.
  SearchPage p = search("猫", 1, 5, "  BD\u3000");
  EXPECT_EQ(p.source, "bd");
  EXPECT_TRUE(p.end);
  EXPECT_TRUE(p.items.empty());
  EXPECT_EQ(p.switch_log,
            (std::vector<std::string>{"bd图片 渠道取图失败：网络请求失败，请检查网络后重试"}));

  p = search("猫", 1, 5, " XyZ ");
  ASSERT_FALSE(p.switch_log.empty());
  // An unknown name is trimmed and lowercased before it is quoted, and the fallback to automatic
  // mode is the first log line.
  EXPECT_EQ(p.switch_log.front(), "未知的渠道「xyz」，已改用自动模式");
  EXPECT_EQ(p.source, "auto");
  // Resets the seam so later tests connect normally.
  http::testing::set_seam({});
  ::close(closed);
}

// No address of the shanhu service is known (its host is under the reserved
// domain): its searches say so, and the automatic mode moves on at once.
TEST(ChannelFramework, ShanhuSaysItsAddressIsUnknown) {
  for (const char* v :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
  setenv("APPDATA", "/nonexistent-tavo-test", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  http::testing::set_seam({});
  // The fixed text of the error that says the service's address is unknown.
  const std::string unknown = "山湖渠道的服务地址未知，暂时无法使用，请换个渠道";

  // As an explicit choice it is asked once, so there is a single failure line with no retry.
  SearchPage p = search("猫", 1, 5, "shanhu");
  EXPECT_EQ(p.source, "shanhu");
  EXPECT_TRUE(p.items.empty());
  EXPECT_EQ(p.switch_log, (std::vector<std::string>{"山湖 渠道取图失败：" + unknown}));

  std::vector<std::unique_ptr<ImageChannel>> list;
  // channels() hands out owned instances; the shanhu one is moved out into the test's own list.
  for (auto& ch : channels())
    if (ch->id() == "shanhu") list.push_back(std::move(ch));
  ASSERT_EQ(list.size(), 1u);
  list.push_back(std::make_unique<ScriptedChannel>(
      "b", false, std::deque<Result<SearchPage>>{page_of("b", 1)}));
  // In automatic mode this failure counts like any other: one retry, then a switch to b.
  p = search_auto("猫", 1, 5, list);
  EXPECT_EQ(p.source, "b");
  EXPECT_EQ(p.switch_log, (std::vector<std::string>{
                              "山湖 渠道取图失败，重试一次：" + unknown,
                              "山湖 渠道连续 2 次失败（" + unknown + "），切换下一个渠道",
                          }));
}

// A proxy is not asked for the unknown host either: nothing is sent, and
// the text stays the same.
TEST(ChannelFramework, ShanhuAsksNoProxyForItsUnknownAddress) {
  // A proxy that would refuse everything. The test needs it never to be reached.
  testutil::RawServer proxy([](int fd, const std::string&) {
    testutil::send_all(fd, testutil::simple_response(502, "bad gateway"));
    return false;
  });
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Upper-case proxy variables point at the loopback proxy, so only the host check can keep the
  // request from going out.
  for (const char* v : {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}) setenv(v, at.c_str(), 1);
  setenv("APPDATA", "/nonexistent-tavo-test", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  http::testing::set_seam({});

  SearchPage p = search("猫", 1, 5, "shanhu");
  EXPECT_EQ(p.switch_log,
            (std::vector<std::string>{
                "山湖 渠道取图失败：山湖渠道的服务地址未知，暂时无法使用，请换个渠道"}));
  // Zero connections: the search failed before any network step.
  EXPECT_EQ(proxy.connections(), 0);
}

TEST(ChannelFramework, ListChannelsInDisplayOrder) {
  // list_channels gives the display rows, which include the "bydaily" entry with keyword false.
  // channels() gives only the searchable channels, in its own order.
  auto rows = list_channels();
  std::string got;
  for (const auto& r : rows) got += to_json(r).dump() + "\n";
  EXPECT_EQ(got,
            "{\"id\":\"shanhu\",\"name\":\"山湖\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"bd\",\"name\":\"bd图片\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"by\",\"name\":\"by图片\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"sg\",\"name\":\"sg图片\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"so36img\",\"name\":\"36图片\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"wp36\",\"name\":\"36壁纸\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"wh\",\"name\":\"wh壁纸\",\"keyword\":true,\"proxy\":true}\n"
            "{\"id\":\"wm\",\"name\":\"wm图库\",\"keyword\":true,\"proxy\":false}\n"
            "{\"id\":\"gg\",\"name\":\"gg图片\",\"keyword\":true,\"proxy\":true}\n"
            "{\"id\":\"bydaily\",\"name\":\"by每日\",\"keyword\":false,\"proxy\":false}\n");
  std::string ids;
  for (const auto& c : channels()) ids += c->id() + ",";
  // channels() puts so36img second, unlike the display order, and it has no bydaily.
  EXPECT_EQ(ids, "shanhu,so36img,bd,by,sg,wp36,wh,wm,gg,");
}

TEST(ChannelFramework, RecordsAreWrittenInFieldOrder) {
  SearchPage p = page_of("wp36", 1);
  p.switch_log = {"x"};
  // Fields are written in declaration order, and total_page defaults to 0.
  EXPECT_EQ(to_json(p).dump(),
            "{\"source\":\"wp36\",\"total_count\":99,\"total_page\":0,\"end\":false,"
            "\"items\":[{\"url\":\"u0\",\"title\":\"\",\"source\":\"wp36\",\"width\":1,"
            "\"height\":2,\"ext\":\"\"}],\"switch_log\":[\"x\"]}");
}

TEST(ChannelFramework, ReadsImageItemStrictly) {
  struct Case {
    const char* in;
    const char* want;  // the item as JSON, or the error text
  };
  // An item may be an object or an array of 5 or 6 elements. A missing ext becomes "" and extra
  // object keys are ignored. Any other shape or type is an error with the exact text in the table.
  const Case cases[] = {
      {R"({"url":"u","title":"t","source":"s","width":10,"height":20})",
       R"({"url":"u","title":"t","source":"s","width":10,"height":20,"ext":""})"},
      {R"({"url":"u","title":"t","source":"s","width":1,"height":2,"ext":".png","x":1})",
       R"({"url":"u","title":"t","source":"s","width":1,"height":2,"ext":".png"})"},
      {R"(["u","t","s",10,20])",
       R"({"url":"u","title":"t","source":"s","width":10,"height":20,"ext":""})"},
      {R"(["u","t","s",10,20,".jpg"])",
       R"({"url":"u","title":"t","source":"s","width":10,"height":20,"ext":".jpg"})"},
      {R"({"url":"u","source":"s","width":1,"height":2})", "missing field `title`"},
      {R"({"width":1})", "missing field `url`"},
      {R"({"url":"u","title":"t","source":"s","width":1,"height":2,"ext":null})",
       "invalid type: null, expected a string"},
      {R"({"url":"u","title":"t","source":"s","width":-1,"height":2})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"url":"u","title":"t","source":"s","width":1.0,"height":2})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"url":"u","title":"t","source":"s","width":4294967296,"height":2})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"url":7,"title":"t","source":"s","width":1,"height":2})",
       "invalid type: integer `7`, expected a string"},
      {R"({"url":"u","title":"t","source":"s","width":"1","height":2})",
       "invalid type: string \"1\", expected u32"},
      {R"(["u","t","s"])", "invalid length 3, expected struct ImageItem with 6 elements"},
      {R"(["u","t","s",1,2,"e",7])", "invalid length 7, expected fewer elements in array"},
      {R"("u")", "invalid type: string \"u\", expected struct ImageItem"},
      {"null", "invalid type: null, expected struct ImageItem"},
  };
  for (const auto& k : cases) {
    auto r = image_item_from_json(json::parse(k.in));
    // A good item is compared by writing it back to JSON, so defaults such as ext "" show in the
    // result.
    std::string got = r.ok() ? to_json(*r).dump() : r.error();
    EXPECT_EQ(got, k.want) << k.in;
  }
}

TEST(ChannelFramework, JsonReaders) {
  struct Case {
    const char* in;  // "absent" for a missing key
    uint64_t u64;
    const char* text;
    const char* first;
  };
  // json_u64 accepts a non-negative integer, or a string of decimal digits after trimming with an
  // optional leading "+". Floats, negatives, values past 18446744073709551615 and other types give
  // 0. json_text gives a trimmed string, or a number as written, and "" for anything else.
  // json_first_text takes strings only: a trimmed string, or the first string in an array.
  const Case cases[] = {
      {"absent", 0, "", ""},
      {"42", 42, "42", ""},
      {"\" +42 \"", 42, "+42", "+42"},
      {"-1", 0, "-1", ""},
      {"-12", 0, "-12", ""},
      {"1.5", 0, "1.5", ""},
      {"2.5", 0, "2.5", ""},
      {"1.0", 0, "1.0", ""},
      {"0.25", 0, "0.25", ""},
      {"1e16", 0, "1e16", ""},
      {"1.5e-7", 0, "1.5e-7", ""},
      {"0.00001", 0, "0.00001", ""},
      {"123456789012345.6", 0, "123456789012345.6", ""},
      {"-3.5e20", 0, "-3.5e20", ""},
      {"300", 300, "300", ""},
      {"\"4 2\"", 0, "4 2", "4 2"},
      {"\"0x10\"", 0, "0x10", "0x10"},
      {"\"+\"", 0, "+", "+"},
      {"\"-5\"", 0, "-5", "-5"},
      {"\"18446744073709551615\"", 18446744073709551615ull, "18446744073709551615",
       "18446744073709551615"},
      {"\"18446744073709551616\"", 0, "18446744073709551616", "18446744073709551616"},
      {"18446744073709551615", 18446744073709551615ull, "18446744073709551615", ""},
      {"true", 0, "", ""},
      {"null", 0, "", ""},
      {"[1, \" a \", \"b\"]", 0, "", "a"},
      {"[1, 2]", 0, "", ""},
      {"{\"a\":\"b\"}", 0, "", ""},
      {"\"\u3000abc \"", 0, "abc", "abc"},
  };
  for (const auto& k : cases) {
    std::string in = k.in;
    // "absent" passes a null pointer, the case of a key that is not there.
    json v = in == "absent" ? json() : json::parse(in);
    const json* p = in == "absent" ? nullptr : &v;
    EXPECT_EQ(json_u64(p), k.u64) << in;
    EXPECT_EQ(json_text(p), k.text) << in;
    EXPECT_EQ(json_first_text(p), k.first) << in;
  }
}

}  // namespace
}  // namespace tavo::imgdl
