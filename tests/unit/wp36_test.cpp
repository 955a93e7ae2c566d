/*
 * Tests the wp36 image channel. It covers the alias table that maps a lower-cased keyword to a
 * category id, reading categories and listings from parsed JSON, and the two service addresses. It
 * also runs the channel's search against a loopback RawServer to which http::testing::set_seam
 * routes the service's host. The fetched category list is kept between calls, and the tests count
 * requests to show when it is reused and when it is fetched again. The last test runs the
 * tavo-probe program as a child process, writes JSON commands to its stdin and finds each JSON
 * answer by id among its output lines.
 */
#include "src-native/imgdl/wp36.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/http.h"
#include "tests/unit/loopback.h"

namespace tavo::imgdl {
namespace {

using testutil::RawServer;
using testutil::send_all;
using testutil::simple_response;

TEST(Wp36, AliasMatching) {
  struct Case {
    const char* key;  // already lower-cased, as the search passes it
    uint32_t want;
  };
  // A keyword matches an alias it is part of. '模' alone gives 6, both '清新' and '小清新' give 15, and
  // a keyword with no alias gives 0.
  const Case cases[] = {
      {"美女写真", 6},  {"风景大片高清", 9}, {"4k", 36},     {"模", 6},   {"情侣头像", 30},
      {"超清壁纸", 36}, {"清新", 15},        {"小清新", 15}, {"动漫", 0}, {"x", 0},
  };
  for (const auto& k : cases) EXPECT_EQ(wp36_alias_category(k.key), k.want) << k.key;
  // Pins the table's size and the place of one entry, so an added or reordered alias shows here.
  ASSERT_EQ(WP36_CATEGORY_ALIASES.size(), 20u);
  EXPECT_STREQ(WP36_CATEGORY_ALIASES[17].alias, "4k专区");
}

TEST(Wp36, ReadsCategories) {
  // Each entry takes its id from class_id, or from cid before id, and its name trimmed from
  // class_name, name or cname. Ids may be strings. An entry with id 0 or with every name empty is
  // dropped.
  auto cats = wp36_read_categories(json::parse(R"({"data":[
      {"class_id":12,"class_name":"动漫"},
      {"id":3,"cid":7,"name":" 游戏 "},
      {"id":"0","name":"零"},
      {"id":5,"name":"","class_name":"","cname":""},
      {"id":"9","cname":"汽车"}]})"));
  std::string got;
  for (const auto& c : cats) got += std::to_string(c.id) + ":" + c.name + ",";
  EXPECT_EQ(got, "12:动漫,7:游戏,9:汽车,");
  // A bare array is read as the list itself; an object under data yields no categories.
  EXPECT_EQ(wp36_read_categories(json::parse(R"([{"id":1,"name":"a"}])")).size(), 1u);
  EXPECT_TRUE(wp36_read_categories(json::parse(R"({"data":{"id":1}})")).empty());
}

TEST(Wp36, ReadsListings) {
  struct Case {
    std::string answer;
    uint32_t page, size;
    std::string want;  // summary or error text
  };
  // The service's own text is cut like any outside text.
  const std::string long_msg(1u << 20, 'e');
  // Worked numbers: a total of 95 at 20 a page gives 5 pages, and the all-ones 64-bit total gives
  // 922337203685477581 (rounded up, no overflow). A height past 32 bits reads as 4294967295. An
  // empty url falls back to url_mid, and an item with no address at all is dropped.
  const Case cases[] = {
      {R"({"errno":"0","total":"95","data":[{"url":"","url_mid":"m","img_1440_900":"i","tag":" t ","width":1920,"height":99999999999}]})",
       5, 20, "total=95 pages=5 end=1 [m|t|1920x4294967295]"},
      {R"({"errno":0,"total":95,"data":[]})", 4, 20, "total=95 pages=5 end=0 []"},
      {R"({"total":"18446744073709551615","data":[]})", 1, 20,
       "total=18446744073709551615 pages=922337203685477581 end=0 []"},
      {R"({"errno":"00","data":[{"url_thumb":"th"},{"tag":"no url"}]})", 1, 20,
       "total=0 pages=0 end=1 [th||0x0]"},
      {R"({"data":[{"url":"a"},{"url":"b"}]})", 1, 2, "total=0 pages=0 end=0 [a||0x0 b||0x0]"},
      {R"({"errno":1,"errmsg":" 出错 ","data":[]})", 1, 20, "出错"},
      {R"({"errno":"1","data":[]})", 1, 20, "渠道返回了异常状态"},
      {R"({"errno":2,"errmsg":")" + long_msg + R"("})", 1, 20, std::string(200, 'e') + "…"},
      {R"({"errno":0,"data":{}})", 1, 20, "渠道返回的数据里没有图片列表"},
      {R"([1,2])", 1, 20, "渠道返回的数据里没有图片列表"},
  };
  for (const auto& k : cases) {
    auto r = wp36_read_listing(json::parse(k.answer), k.page, k.size);
    std::string got;
    // An error result is compared by its text. An errno other than 0 or "00" fails with the
    // trimmed errmsg, or with a fixed text when there is none. A 1 MiB message comes back as 200
    // characters and an ellipsis.
    if (!r.ok()) {
      got = r.error();
    } else {
      std::ostringstream s;
      s << "total=" << r->total_count << " pages=" << r->total_page << " end=" << r->end << " [";
      for (std::size_t i = 0; i < r->items.size(); ++i) {
        const auto& it = r->items[i];
        EXPECT_EQ(it.source, "wp36");
        s << (i ? " " : "") << it.url << "|" << it.title << "|" << it.width << "x" << it.height;
      }
      s << "]";
      got = s.str();
      EXPECT_EQ(r->source, "wp36");
      // Reading one answer switches no channel, so no switch may be logged.
      EXPECT_TRUE(r->switch_log.empty());
    }
    // Only the first 120 bytes of the answer go into a failure message, which keeps the 1 MiB case
    // from flooding the output.
    EXPECT_EQ(got, k.want) << k.answer.substr(0, 120);
  }
  // The listing address takes the offset itself, not a page number: 40 goes out as start=40.
  EXPECT_EQ(wp36_listing_url(36, 40, 20),
            "http://wallpaper.apc.360.cn/index.php?c=WallPaper&a=getAppsByCategory&from=360chrome"
            "&cid=36&start=40&count=20");
  EXPECT_EQ(
      wp36_categories_url(),
      "http://wallpaper.apc.360.cn/index.php?c=WallPaper&a=getAllCategoriesV2&from=360chrome");
}

// A stand-in for the wallpaper service: categories and listings.
bool wallpaper_service(int fd, const std::string& head) {
  // Dispatches on the query in the request target. The category list holds two categories whose
  // names the search cases match against. Every listing holds one 800x600 item out of a total of
  // three. Anything else gets a 404.
  std::string t = testutil::request_target(head);
  if (t.find("a=getAllCategoriesV2") != std::string::npos)
    return send_all(
        fd,
        simple_response(
            200,
            R"({"errno":"0","data":[{"id":"26","name":"动漫卡通"},{"id":"5","name":"Games 游戏"}]})"));
  if (t.find("a=getAppsByCategory") != std::string::npos)
    return send_all(
        fd,
        simple_response(
            200,
            R"({"errno":"0","total":"3","data":[{"url":"http://p.tavo.invalid/1.jpg","tag":"一","width":"800","height":"600"}]})"));
  return send_all(fd, simple_response(404, ""));
}

std::size_t count_requests(const RawServer& srv, const std::string& what) {
  std::size_t n = 0;
  // Counts heads that contain the text anywhere, one for each request the server read.
  for (const auto& h : srv.heads()) n += h.find(what) != std::string::npos;
  return n;
}

TEST(Wp36, SearchesByAliasOrFetchedCategoryAndKeepsTheList) {
  setenv("APPDATA", "/nonexistent-tavo-test", 1);
  RawServer srv(wallpaper_service);
  // Sends the service's port-80 host to the loopback server, with no authority file and time
  // limits at full scale.
  http::testing::set_seam(
      {{"wallpaper.apc.360.cn:80:127.0.0.1:" + std::to_string(srv.port())}, "", 1.0});
  auto ch = make_wp36_channel();
  EXPECT_EQ(ch->id(), "wp36");
  EXPECT_EQ(ch->name(), "36壁纸");
  EXPECT_FALSE(ch->needs_proxy());

  struct Case {
    std::string keyword;
    uint32_t page, size;
    std::string want;  // the listing query, or the error
  };
  // " 4K " is trimmed and lower-cased to the alias "4k". Page 0 and size 0 are raised to page 1
  // and count 1. Page 3 of 20 starts at (3-1)*20 = 40, and 250 is capped at 100. Keywords with no
  // alias are matched against the fetched names: "GAMES 游戏壁纸" finds "Games 游戏" whatever its case,
  // and "卡通" finds a longer name. The errors quote the keyword untrimmed.
  const Case cases[] = {
      {" 4K ", 0, 0, "cid=36&start=0&count=1"},
      {"风景", 3, 20, "cid=9&start=40&count=20"},
      {"爱情", 1, 250, "cid=30&start=0&count=100"},
      {"动漫", 1, 20, "cid=26&start=0&count=20"},
      {"GAMES 游戏壁纸", 1, 20, "cid=5&start=0&count=20"},
      {"卡通", 1, 20, "cid=26&start=0&count=20"},
      {"  ", 1, 20, "这个渠道按分类浏览，「  」没有对应的分类"},
      {"火车 ", 1, 20, "这个渠道按分类浏览，「火车 」没有对应的分类"},
  };
  for (const auto& k : cases) {
    auto r = ch->search(k.keyword, k.page, k.size);
    // On success the query comes from the last request the server saw, cut from cid= on, so the
    // case checks what was actually sent.
    std::string got = r.ok() ? testutil::request_target(srv.last_head()) : r.error();
    if (r.ok()) {
      got = got.substr(got.find("cid="));
      EXPECT_EQ(r->items.size(), 1u);
      EXPECT_EQ(r->items[0].width, 800u);
    }
    EXPECT_EQ(got, k.want) << k.keyword;
  }
  // Several keywords needed the fetched list, yet it was asked for only once, and
  // fetch_wp36_categories afterwards is served from the kept list as well.
  EXPECT_EQ(count_requests(srv, "getAllCategoriesV2"), 1u) << "the list is fetched once";
  auto cats = fetch_wp36_categories();
  ASSERT_TRUE(cats.ok());
  EXPECT_EQ(cats->size(), 2u);
  EXPECT_EQ(count_requests(srv, "getAllCategoriesV2"), 1u);
  // Clears the routes so later tests do not reach this server's port through the seam.
  http::testing::set_seam({});
}

TEST(Wp36, FailedOrEmptyCategoryFetchIsNotKept) {
  int calls = 0;
  RawServer srv([&calls](int fd, const std::string&) {
    ++calls;
    if (calls == 1) return send_all(fd, simple_response(503, ""));
    if (calls == 2) return send_all(fd, simple_response(200, R"({"data":[]})"));
    return send_all(fd, simple_response(200, R"({"data":[{"id":1,"name":"a"}]})"));
  });
  http::testing::set_seam(
      {{"wallpaper.apc.360.cn:80:127.0.0.1:" + std::to_string(srv.port())}, "", 1.0});
  // The server fails, then answers an empty list, then answers one category. Neither the failure
  // nor the empty list is kept, so the second and third fetches go out again. The fourth is served
  // from the kept list, hence calls == 3.
  auto r = fetch_wp36_categories();
  EXPECT_EQ(r.ok() ? "" : r.error(), "图片服务暂时不可用（返回异常状态码）");
  r = fetch_wp36_categories();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  for (int i = 0; i < 2; ++i) {
    r = fetch_wp36_categories();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), 1u);
  }
  EXPECT_EQ(calls, 3);
  http::testing::set_seam({});
}

// End to end: the commands through tavo-probe, the service routed to loopback.
std::string run_probe(const std::string& args, const std::string& input) {
  char tmpl[] = "/tmp/tavo-probe-in-XXXXXX";
  // mkstemp only creates the file under a unique name; the descriptor is closed and the file is
  // written again by its name.
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  std::ofstream(tmpl) << input;
  // Proxy variables are unset so that no proxy from the environment sits between the probe and the
  // loopback routes given in args.
  std::string cmd =
      "env -u HTTP_PROXY -u http_proxy -u HTTPS_PROXY -u https_proxy -u ALL_PROXY"
      " -u all_proxy APPDATA=/nonexistent-tavo-test GSETTINGS_BACKEND=memory '" +
      std::string(TAVO_PROBE) + "' " + args + " < " + tmpl;
  std::string out;
  // Returns everything the probe printed on stdout; if popen fails, the result is empty.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  std::remove(tmpl);
  return out;
}

// Keys kept in the order the probe wrote them.
ordered_json answer(const std::string& out, int id) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, a line that is not JSON parses to a discarded value and is skipped. If
    // no line matches, a null value is returned.
    ordered_json j = ordered_json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", 0) == id) return j;
  }
  return ordered_json();
}

TEST(Wp36, SearchCommandsThroughTheProbe) {
  RawServer srv(wallpaper_service);
  // The channels before wp36 in the automatic order reach a port where
  // nothing listens.
  int closed = 0;
  {
    // A server destroyed at once leaves a loopback port with nothing listening, so the hosts
    // routed there fail to connect.
    RawServer gone([](int, const std::string&) { return false; });
    closed = gone.port();
  }
  std::string routes = "--route wallpaper.apc.360.cn:80=127.0.0.1:" + std::to_string(srv.port());
  // (The shanhu host, under the reserved domain, needs no route: nothing is
  // sent there.)
  for (const char* host : {"image.so.com", "image.baidu.com", "cn.bing.com", "pic.sogou.com"})
    routes += std::string(" --route ") + host + ":443=127.0.0.1:" + std::to_string(closed);
  // The commands carry no id; the checks below find their answers as ids 1 to 4 in this order. The
  // second command's keyword and channel are trimmed and the channel case-folded. Its page 0 and
  // count 250 become page 1 and count 100.
  std::string out = run_probe(
      routes,
      R"({"cmd":"list_channels"})"
      "\n"
      R"({"cmd":"search_images","args":{"keyword":"  风景 ","page":0,"count":250,"channel":" WP36 "}})"
      "\n"
      R"({"cmd":"search_images","args":{"keyword":"风景","page":2,"count":0,"channel":"auto"}})"
      "\n"
      R"({"cmd":"search_images","args":{"keyword":"风景","page":1,"count":5}})"
      "\n");
  ordered_json rows = answer(out, 1);
  ASSERT_TRUE(rows.value("ok", false)) << out;
  EXPECT_EQ(rows["value"].size(), 10u);
  EXPECT_EQ(rows["value"][4]["id"], "so36img");

  ordered_json page = answer(out, 2);
  ASSERT_TRUE(page.value("ok", false)) << out;
  EXPECT_EQ(
      page["value"].dump(),
      R"({"source":"wp36","total_count":3,"total_page":1,"end":true,"items":[{"url":"http://p.tavo.invalid/1.jpg","title":"一","source":"wp36","width":800,"height":600,"ext":""}],"switch_log":[]})");

  ordered_json autop = answer(out, 3);
  ASSERT_TRUE(autop.value("ok", false)) << out;
  EXPECT_EQ(autop["value"]["source"], "wp36");
  EXPECT_EQ(autop["value"]["total_page"], 3);  // three results, one a page
  EXPECT_FALSE(autop["value"]["end"].get<bool>());
  const ordered_json& log = autop["value"]["switch_log"];
  // Two entries for each of the five channels tried before wp36, a retry and a switch, make ten.
  ASSERT_EQ(log.size(), 10u) << log.dump();
  EXPECT_EQ(log[0],
            "山湖 渠道取图失败，重试一次：山湖渠道的服务地址未知，暂时无法使用，请换个渠道");
  EXPECT_EQ(log[1],
            "山湖 渠道连续 2 次失败（山湖渠道的服务地址未知，暂时无法使用，请换个渠道），切换下一个"
            "渠道");
  EXPECT_EQ(log[9], "sg图片 渠道连续 2 次失败（网络请求失败，请检查网络后重试），切换下一个渠道");

  ordered_json missing = answer(out, 4);
  EXPECT_FALSE(missing.value("ok", true));
  EXPECT_EQ(missing["error"],
            "invalid args `channel` for command `search_images`: command search_images missing "
            "required key channel");

  bool saw_listing_with_clamps = false;
  for (const auto& h : srv.heads())
    saw_listing_with_clamps |= h.find("cid=9&start=0&count=100 ") != std::string::npos;
  EXPECT_TRUE(saw_listing_with_clamps);
}

}  // namespace
}  // namespace tavo::imgdl
