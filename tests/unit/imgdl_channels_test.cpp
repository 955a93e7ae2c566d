// The eight keyword channels read without a server: request addresses and
// headers, and pages read from fixtures, both in the shape the services'
// documentation gives and in the looser shape real answers take (extra
// fields, numbers as text, empty objects in lists, MIME types, addresses
// without an extension).
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "src-native/imgdl/baidu.h"
#include "src-native/imgdl/bingimg.h"
#include "src-native/imgdl/google.h"
#include "src-native/imgdl/shanhu.h"
#include "src-native/imgdl/so360img.h"
#include "src-native/imgdl/sogou.h"
#include "src-native/imgdl/wallhaven.h"
#include "src-native/imgdl/wikimedia.h"

namespace tavo::imgdl {
namespace {

// A page in one line: totals, end, then url|title|w x h|ext per item.
std::string summary(const SearchPage& p) {
  // Items are joined by single spaces and each is url|title|WxH, with a fourth |ext field only
  // when the extension is non-empty, so an expected string shows directly whether a channel found
  // an extension.
  std::ostringstream s;
  s << "total=" << p.total_count << " pages=" << p.total_page << " end=" << p.end << " [";
  for (std::size_t i = 0; i < p.items.size(); ++i) {
    const auto& it = p.items[i];
    s << (i ? " " : "") << it.url << "|" << it.title << "|" << it.width << "x" << it.height;
    if (!it.ext.empty()) s << "|" << it.ext;
  }
  s << "]";
  return s.str();
}

std::string summary(const Result<SearchPage>& r, const std::string& source) {
  // A failed read returns its message unchanged, so one expected string per case can be either a
  // page summary or the channel's error text; the source checks below run only on success.
  if (!r.ok()) return r.error();
  // Every successful read must carry the channel's source tag on the page and on each item, and a
  // direct read of one channel must leave the switch log empty.
  EXPECT_EQ(r->source, source);
  EXPECT_TRUE(r->switch_log.empty());
  for (const auto& it : r->items) EXPECT_EQ(it.source, source);
  return summary(*r);
}

std::string headers_text(const Headers& h) {
  std::string out;
  // Each header becomes "name: value" plus a newline, in the container's iteration order, so the
  // expectations below also fix the order of the headers.
  for (const auto& [k, v] : h) out += k + ": " + v + "\n";
  return out;
}

// A list of `n` items in `key`, each an object {"k": "u<i>"} unless `last_empty`.
std::string items_json(const char* key, int n, bool last_empty = false) {
  // For example, items_json("middleURL", 3, true) gives
  // [{"middleURL":"u0"},{"middleURL":"u1"},{}].
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    // Only the final element is replaced by an empty object, which lets a test ask for a full page
    // whose last entry yields nothing.
    out += last_empty && i == n - 1
               ? "{}"
               : std::string("{\"") + key + "\":\"u" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

// Size 0 is raised to 1 and 31 is cut to 30; page 0 counts as page 1. pn is (page − 1) × size, so
// page 3 of 30 gives 60. The largest page gives 4294967294 × 30 = 128849018820, which needs the
// 64-bit pn.
TEST(BaiduChannel, PagingAndRequest) {
  struct Case {
    uint32_t page, size;
    uint32_t rn;
    uint64_t pn;
  };
  for (const auto& k : std::vector<Case>{
           {1, 0, 1, 0}, {0, 31, 30, 0}, {3, 30, 30, 60}, {4294967295u, 30, 30, 128849018820ull}}) {
    auto p = baidu_paging(k.page, k.size);
    EXPECT_EQ(p.size, k.rn) << k.page << "/" << k.size;
    EXPECT_EQ(p.pn, k.pn) << k.page << "/" << k.size;
  }
  // The keyword is percent-encoded as UTF-8, with the space as %20 and the ampersand as %26, so it
  // cannot split the query string.
  const std::string index = baidu_index_url("猫 a&b");
  EXPECT_EQ(index,
            "https://image.baidu.com/search/"
            "index?tn=baiduimage&fm=result&ie=utf-8&word=%E7%8C%AB%20a%26b");
  // pn=60 and rn=30 come from baidu_paging(3, 30), and the same encoded keyword fills both
  // queryWord and word.
  EXPECT_EQ(baidu_result_url("猫 a&b", baidu_paging(3, 30)),
            "https://image.baidu.com/search/acjson?tn=resultjson_com&logid=1&ipn=rj&ct=201326592"
            "&is=&fp=result&queryWord=%E7%8C%AB%20a%26b&word=%E7%8C%AB%20a%26b&pn=60&rn=30&gsm=1e");
  // The result request sends the index page as Referer, then Accept, Accept-Language and the
  // cookie text, in that order.
  EXPECT_EQ(headers_text(baidu_result_headers(index, "BAIDUID=x")),
            "Referer: " + index +
                "\nAccept: application/json, text/plain, */*\nAccept-Language: zh-CN,zh;q=0.9\n"
                "Cookie: BAIDUID=x\n");
  // With no cookie text the Cookie header is left out entirely rather than sent empty.
  EXPECT_EQ(headers_text(baidu_result_headers(index, std::nullopt)).find("Cookie"),
            std::string::npos);
  EXPECT_EQ(headers_text(baidu_warmup_headers()),
            "Accept-Language: zh-CN,zh;q=0.9\nReferer: https://www.baidu.com/\n");
}

// Each Set-Cookie line is cut at its first ';' and trimmed. BAIDUID comes before BIDUPSID whatever
// the input order. An empty value is skipped and the first non-empty one wins over later lines.
// Names match exactly, so lowercase baiduid and BAIDUID_BFESS don't count, and names outside the
// fixed set, such as PSTM, are dropped.
TEST(BaiduChannel, CookieTextInFixedNameOrder) {
  struct Case {
    std::vector<std::string> set_cookies;
    const char* want;  // "<none>" for no cookie text
  };
  const Case cases[] = {
      {{"BIDUPSID=B1; path=/; domain=.baidu.com", " BAIDUID=A1:FG=1; max-age=31536000 "},
       "BAIDUID=A1:FG=1; BIDUPSID=B1"},
      {{"BAIDUID=; path=/", "BAIDUID= A2 ;path=/", "BAIDUID=A3"}, "BAIDUID=A2"},
      {{"H_PS_PSSID=1_2_3", "PSTM=17", "baiduid=lower"}, "H_PS_PSSID=1_2_3"},
      {{"BAIDUID_BFESS=x; Secure", "PSTM=17", ""}, "<none>"},
      {{}, "<none>"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(baidu_cookie_text(k.set_cookies).value_or("<none>"), k.want);
}

// The cases set the documented shape against looser real answers: text totals, unknown members, a
// blank middleURL that falls back to hoverURL before thumbURL, a width above 32 bits clamped to
// 4294967295, trimmed titles that keep their markup, and empty objects dropped.
TEST(BaiduChannel, ReadsPages) {
  struct Case {
    std::string answer;
    uint32_t page, size;
    std::string want;
  };
  // Thirty items carrying only middleURL, with listNum given as text, so 120 results at 30 per
  // page make 4 pages.
  const std::string thirty = R"({"listNum":"120","data":)" + items_json("middleURL", 30) + "}";
  const Case cases[] = {
      // The documented shape.
      {R"({"antiFlag":0,"listNum":120,"data":[{"middleURL":"https://img0.baidu.com/a.jpg","fromPageTitle":"猫","width":500,"height":375}]})",
       1, 30, "total=120 pages=4 end=1 [https://img0.baidu.com/a.jpg|猫|500x375]"},
      // Real answers: numbers as text, unknown fields, a trailing empty object.
      {R"({"queryEnc":"%E7%8C%AB","antiFlag":"0","message":"","listNum":"2","bdIsClustered":"1",
          "data":[{"thumbURL":"t1","middleURL":"","hoverURL":"h1","width":"5000000000","height":"640",
                   "fromPageTitle":" <strong>猫</strong> ","type":"jpg","di":"1"},
                  {"thumbURL":"t2","width":1,"height":1},{}]})",
       1, 2, "total=2 pages=1 end=1 [h1|<strong>猫</strong>|4294967295x640 t2||1x1]"},
      {thirty, 3, 30,
       "total=120 pages=4 end=0 [" +
           [] {
             // This builds the expected item list "u0||0x0 u1||0x0 …", with no title or size,
             // since the fixture gives only an address.
             std::string s;
             for (int i = 0; i < 30; ++i) s += (i ? " u" : "u") + std::to_string(i) + "||0x0";
             return s;
           }() +
           "]"},
      {R"({"listNum":0,"data":[]})", 1, 30, "total=0 pages=0 end=1 []"},
      {R"({"antiFlag":1,"data":[]})", 1, 30, "bd图片渠道暂时不可用，请稍后再试或换个渠道"},
      {R"({"antiFlag":" 1 ","data":[]})", 1, 30, "bd图片渠道暂时不可用，请稍后再试或换个渠道"},
      {R"({"message":"Forbid spider access","data":[]})", 1, 30,
       "bd图片渠道暂时不可用，请稍后再试或换个渠道"},
      {R"({"antiFlag":"x","message":"ok"})", 1, 30, "渠道返回的数据里没有图片列表"},
      {R"({"data":{}})", 1, 30, "渠道返回的数据里没有图片列表"},
      {R"([{"middleURL":"x"}])", 1, 30, "渠道返回的数据里没有图片列表"},
  };
  // Each answer is read with the paging for its own page and size, so totals and the end flag
  // depend on both.
  for (const auto& k : cases) {
    auto p = baidu_paging(k.page, k.size);
    EXPECT_EQ(summary(baidu_read_page(json::parse(k.answer), p), "bd"), k.want) << k.answer;
  }
  // 30 asked, the last element empty: 29 items and the end; page 4 of 120 ends.
  auto r = baidu_read_page(
      json::parse(R"({"listNum":"120","data":)" + items_json("middleURL", 30, true) + "}"),
      baidu_paging(2, 30));
  // The 29 kept items fall short of the 30 asked, so page 2 ends even though listNum says 4 pages.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->items.size(), 29u);
  EXPECT_TRUE(r->end);
  // Here all 30 items arrive, but page 4 is the last of 120 / 30 = 4 pages, so the total alone
  // sets the end.
  r = baidu_read_page(json::parse(thirty), baidu_paging(4, 30));
  EXPECT_TRUE(r.ok() && r->end);
}

// The text is read from the marker up to the next quote and trimmed. A backslash does not escape a
// quote, so "a\"b" yields a\. A value without a closing quote, or a text without the marker, gives
// nothing.
TEST(SogouChannel, Scanners) {
  // The surrounding spaces in " v " are trimmed away, leaving v.
  EXPECT_EQ(sogou_text_after(R"(x"k":" v "y)", R"("k":")").value_or("<none>"), "v");
  EXPECT_EQ(sogou_text_after(R"("k":"a\"b")", R"("k":")").value_or("<none>"), "a\\");
  EXPECT_EQ(sogou_text_after(R"("k":"open)", R"("k":")").value_or("<none>"), "<none>");
  EXPECT_EQ(sogou_text_after("nothing", R"("k":")").value_or("<none>"), "<none>");
  // Spaces and an opening quote after the marker are skipped, and leading digits are read until
  // the first non-digit, so 12a gives 12. Empty text, a minus sign, a value past 64 bits and a
  // missing marker all give 0.
  struct Case {
    const char* text;
    uint64_t want;
  };
  const Case cases[] = {
      {R"("n":120,)", 120}, {R"("n": "77")", 77}, {R"("n":  12a)", 12},
      {R"("n":"")", 0},     {R"("n":-3)", 0},     {R"("n":99999999999999999999)", 0},
      {R"("m":5)", 0},
  };
  for (const auto& k : cases) EXPECT_EQ(sogou_number_after(k.text, "\"n\":"), k.want) << k.text;
}

// start is (page − 1) × size and xml_len is the size, so page 2 at 48 per page starts at 48 and
// page 1 starts at 0.
TEST(SogouChannel, RequestAndPages) {
  EXPECT_EQ(sogou_url("猫", 1, 1),
            "https://pic.sogou.com/pics?ie=utf8&query=%E7%8C%AB&start=0&xml_len=1");
  EXPECT_EQ(sogou_url("a b", 2, 48),
            "https://pic.sogou.com/pics?ie=utf8&query=a%20b&start=48&xml_len=48");
  // Sogou sends a fixed Referer and Accept-Language that do not depend on the keyword.
  EXPECT_EQ(headers_text(sogou_headers()),
            "Referer: https://pic.sogou.com/\nAccept-Language: zh-CN,zh;q=0.9\n");

  // A result page in the form the channel's markers assume (the page's
  // script state, not a published format): escaped slashes, the total as a
  // quoted number, extra fields, an entry without a thumbnail.
  const std::string page_text =
      R"(<html><script>window.__INITIAL_STATE__={"searchList":{"totalNum":"100","itemsOnPage":2,"searchList":[)"
      R"({"thumbUrl":"https:\u002F\u002Fi01piccdn.sogoucdn.com\u002Fa","picUrl":"http:\u002F\u002Fx.cn\u002Fbig.jpg","width":1920,"height":"1080","content_major":"红<em>猫</em>咪>","mf_id":"1"},)"
      R"({"thumbUrl":"","picUrl":"https:\/\/y.cn\/p.png","width":800,"height":600,"content_major":""},)"
      R"({"thumbUrl":"","picUrl":"","width":1,"height":1},)"
      R"({"thumbUrl":" https://z.cn/t ","width":70000000000})"
      R"(]}}</script></html>)";
  struct Case {
    uint32_t page, size;
    const char* want;
  };
  const Case cases[] = {
      {1, 50,
       "total=100 pages=2 end=0 [https://i01piccdn.sogoucdn.com/a|红猫咪|1920x1080 "
       "https://y.cn/p.png||800x600 https://z.cn/t||4294967295x0]"},
      {2, 50,
       "total=100 pages=2 end=1 [https://i01piccdn.sogoucdn.com/a|红猫咪|1920x1080 "
       "https://y.cn/p.png||800x600 https://z.cn/t||4294967295x0]"},
  };
  // Both pages read the same text; only the page number changes, and with it the end flag.
  for (const auto& k : cases)
    EXPECT_EQ(summary(sogou_read_page(page_text, k.page, k.size), "sg"), k.want);

  // Without a total a full page goes on; no marker at all is the end, not an error.
  EXPECT_EQ(summary(sogou_read_page(R"({"thumbUrl":"a"},{"thumbUrl":"b"})", 9, 2), "sg"),
            "total=0 pages=0 end=0 [a||0x0 b||0x0]");
  // The total reads 0 and no items are found, which gives an empty last page rather than an error.
  EXPECT_EQ(summary(sogou_read_page("<html>没有结果</html>", 1, 20), "sg"),
            "total=0 pages=0 end=1 []");
  // A value whose closing quote never comes ends the scan.
  EXPECT_EQ(summary(sogou_read_page(R"({"thumbUrl":"a"},{"thumbUrl":"b)", 1, 20), "sg"),
            "total=0 pages=0 end=0 [a||0x0]");
  // A title: markup dropped, the words run together, a lone ">" gone.
  EXPECT_EQ(sogou_read_page(R"({"thumbUrl":"a","content_major":"one<b>two</b>three > "})", 1, 1)
                .items.at(0)
                .title,
            "onetwothree");
}

// The value runs from the marker to the first &quot; after it and is trimmed, then each entity is
// decoded once. So &amp;lt; becomes &lt; and not <.
TEST(BingChannel, UnescapeAndRequest) {
  EXPECT_EQ(
      html_unescape("k:  a&amp;lt;b&lt;&gt;&apos;&#39;&amp;c &quot;", "k:").value_or("<none>"),
      "a&lt;b<>''&c");
  // The value has no closing &quot;, so nothing is returned.
  EXPECT_EQ(html_unescape("k:abc", "k:").value_or("<none>"), "<none>");
  // The text has a &quot; but no marker, so nothing is returned.
  EXPECT_EQ(html_unescape("abc&quot;", "k:").value_or("<none>"), "<none>");
  // first is (page − 1) × count + 1: page 3 at 35 gives 71, and page 0 is treated as page 1.
  EXPECT_EQ(bing_request_url("猫", 1, 35),
            "https://cn.bing.com/images/async?q=%E7%8C%AB&first=1&count=35&mmasync=1");
  EXPECT_EQ(bing_request_url("猫", 3, 35),
            "https://cn.bing.com/images/async?q=%E7%8C%AB&first=71&count=35&mmasync=1");
  EXPECT_EQ(bing_request_url("猫", 0, 1),
            "https://cn.bing.com/images/async?q=%E7%8C%AB&first=1&count=1&mmasync=1");
  // The Referer is the search page for the same keyword, percent-encoded the same way as the
  // request.
  EXPECT_EQ(
      headers_text(bing_headers("a b")),
      "Referer: https://cn.bing.com/images/search?q=a%20b\nAccept-Language: zh-CN,zh;q=0.9\n");
}

// One result tile in the form the channel's markers assume (the page's
// markup, not a published format): the metadata attribute holds HTML-escaped
// JSON with more fields than the channel reads.
std::string bing_tile(const std::string& murl, const std::string& title) {
  // The metadata uses &quot; for its quotes as HTML-escaped JSON would, and carries cid, purl,
  // turl and mid, which the reader ignores.
  std::string m = "{&quot;cid&quot;:&quot;x1&quot;,&quot;purl&quot;:&quot;https://site/&quot;,";
  // An empty murl leaves the member out entirely, which is how a tile without an image address is
  // made.
  if (!murl.empty()) m += "&quot;murl&quot;:&quot;" + murl + "&quot;,";
  m += "&quot;turl&quot;:&quot;https://tse1.mm.bing.net/th?id=1&quot;";
  // An empty title leaves out the t member, so the item's title reads as empty.
  if (!title.empty()) m += ",&quot;t&quot;:&quot;" + title + "&quot;";
  m += ",&quot;mid&quot;:&quot;42&quot;}";
  // The tile wraps the metadata in an anchor's m attribute next to other attributes, so the reader
  // has to find its value among them.
  return R"(<div class="imgpt"><a class="iusc" style="height:200px" m=")" + m +
         R"(" mad="{}" href="/images/search?view=detailV2"><img class="mimg"/></a></div>)";
}

// Of six tiles only two are kept: an absolute http(s) address whose &amp; is decoded in both
// address and title, and an address without an extension. A relative path, an uppercase scheme, a
// missing murl and a three-letter stub are all dropped.
TEST(BingChannel, ReadsPages) {
  const std::string text = "<ul>" + bing_tile("https://a.cn/p.jpg?x=1&amp;y=2", "红 &amp; 蓝") +
                           bing_tile("/relative/p.jpg", "rel") +
                           bing_tile("HTTPS://b.cn/c.jpg", "caps") +
                           bing_tile("http://c.cn/noext", "") + bing_tile("", "no murl") +
                           bing_tile("htt", "short") + "</ul>";
  // Two kept items against a page size of 2 is a full page, so end stays 0.
  EXPECT_EQ(
      summary(bing_read_page(text, 2), "by"),
      "total=0 pages=0 end=0 [https://a.cn/p.jpg?x=1&y=2|红 & 蓝|0x0 http://c.cn/noext||0x0]");
  // The same two items against a size of 3 fall short, so the page ends; dropped tiles don't count
  // toward the size.
  EXPECT_TRUE(bing_read_page(text, 3).end);
  EXPECT_EQ(summary(bing_read_page("<html></html>", 35), "by"), "total=0 pages=0 end=1 []");
  std::string full;
  for (int i = 0; i < 35; ++i) full += bing_tile("https://a.cn/" + std::to_string(i), "");
  // 35 tiles fill a page of 35; asking for 36 makes the same text the last page.
  EXPECT_FALSE(bing_read_page(full, 35).end);
  EXPECT_TRUE(bing_read_page(full, 36).end);
}

// The clean-up as it was first written: each replacement over the whole text
// in turn, left to right, the replaced text not looked at again.
std::string replaced_in_turn(std::string s,
                             const std::vector<std::pair<std::string, std::string>>& steps) {
  // After a replacement the search resumes past the inserted text, so one step never rescans its
  // own output, but later steps see what earlier ones wrote. For example, "&amp;lt;" only matches
  // the final &amp; step and stays "&lt;".
  for (const auto& [from, to] : steps)
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
  return s;
}

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  // Reserving the full size up front avoids repeated reallocation when building the megabyte pages
  // below.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SogouAndBing, OnePassCleanUpGivesTheReplacementsInTurn) {
  const std::vector<std::pair<std::string, std::string>> sogou_steps = {{"u002F", "/"},
                                                                        {"\\/", "/"}};
  const std::vector<std::pair<std::string, std::string>> bing_steps = {
      {"&quot;", "\""}, {"&lt;", "<"},  {"&gt;", ">"},
      {"&apos;", "'"},  {"&#39;", "'"}, {"&amp;", "&"}};
  // Inputs where the order of the replacements, or where a pair begins,
  // decides the result.
  const char* sogou_cases[] = {
      "",         "u002F",        "\\u002F",   "\\\\u002F",    "\\/",
      "\\\\/",    "\\\\\\/",      "u002u002F", "uu002F",       "u002F\\/",
      "\\u002F/", "//",           "\\",        "a\\",          "u002",
      "u002f",    "\\\\u002F\\/", "\\u002F\\", "\\u002Fu002F", "https:\\u002F\\u002Fx.cn\\/a",
  };
  // The streamed input is printed on failure so the differing case can be read straight from the
  // log.
  for (const char* t : sogou_cases)
    EXPECT_EQ(sogou_plain_slashes(t), replaced_in_turn(t, sogou_steps)) << t;
  const char* bing_cases[] = {
      "",
      "&amp;lt;",
      "&amp;amp;",
      "&&lt;",
      "&lt",
      "&l&lt;t;",
      "&",
      "&&&",
      "a&amp;",
      "&amp;#39;",
      "&#039;",
      "&apos",
      "&AMP;",
      "&quot;&amp;quot;",
      "&lt;&gt;&apos;&#39;&quot;&amp;",
      "x&amp;&amp;y&lt",
  };
  for (const char* t : bing_cases)
    EXPECT_EQ(bing_decode_entities(t), replaced_in_turn(t, bing_steps)) << t;

  // And random runs of the pieces those are made of.
  std::mt19937 rng(26);
  const std::vector<std::string> sogou_pieces = {"u002F", "u002", "u", "\\", "/", "F", "x"};
  const std::vector<std::string> bing_pieces = {
      "&", "&amp;", "&lt;", "&gt;", "&apos;", "&#39;", "&quot;", "amp;", "lt;", "#39;", ";", "a"};
  // 3000 rounds of 0 to 11 pieces each cover many ways that partial entities and escape sequences
  // can meet.
  for (int round = 0; round < 3000; ++round) {
    std::string sg, by;
    // The same count drives both strings, but each takes its own pieces from the shared generator.
    for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
      sg += sogou_pieces[rng() % sogou_pieces.size()];
      by += bing_pieces[rng() % bing_pieces.size()];
    }
    // ASSERT stops at the first mismatch, so one bad input is reported instead of thousands.
    ASSERT_EQ(sogou_plain_slashes(sg), replaced_in_turn(sg, sogou_steps)) << sg;
    ASSERT_EQ(bing_decode_entities(by), replaced_in_turn(by, bing_steps)) << by;
  }
}

// Pages of a few megabytes made of what the clean-up replaces, through the
// real readers. (Replacing in place took minutes on pages this size.)
TEST(SogouAndBing, LargeHostilePagesAreReadWhole) {
  const std::size_t n = 1u << 18;  // 1.5 MB of "\u002F", 1 MB of "&lt;"
  // The thumbnail holds n escaped slashes and the title n/2 bare u002F runs; both must come out as
  // plain slashes of the same counts.
  const std::string sg_page = R"({"totalNum":"1","thumbUrl":"https:)" + repeat("\\u002F", n) +
                              R"(x","content_major":")" + repeat("u002F", n / 2) + R"("})";
  SearchPage p = sogou_read_page(sg_page, 1, 20);
  ASSERT_EQ(p.items.size(), 1u);
  // The address must keep its scheme and trailing x around the n decoded slashes, which shows the
  // whole value was scanned.
  EXPECT_EQ(p.items[0].url, "https:" + std::string(n, '/') + "x");
  EXPECT_EQ(p.items[0].title, std::string(n / 2, '/'));

  // The first title holds &amp;lt; n/2 times and must decode once to &lt;, not to <. The second
  // tile's address is n &amp; that become '&'.
  const std::string by_page =
      bing_tile("https://a.cn/" + repeat("&lt;", n), repeat("&amp;lt;", n / 2)) +
      bing_tile("https://b.cn/" + repeat("&amp;", n), "");
  // A page size of 2 matches the two tiles, so both must be read whole despite their size.
  p = bing_read_page(by_page, 2);
  ASSERT_EQ(p.items.size(), 2u);
  EXPECT_EQ(p.items[0].url, "https://a.cn/" + std::string(n, '<'));
  EXPECT_EQ(p.items[0].title, repeat("&lt;", n / 2));
  EXPECT_EQ(p.items[1].url, "https://b.cn/" + std::string(n, '&'));
}

// Page 0 is sent as pageno=1, and count is the page size unchanged.
TEST(ShanhuChannel, RequestAndPages) {
  EXPECT_EQ(shanhu_url("猫", 0, 100),
            "https://api.shanhu.invalid/intf/search?content=%E7%8C%AB&pageno=1&count=100");
  EXPECT_EQ(headers_text(shanhu_headers()),
            "Referer: https://www.shanhu.invalid\nOrigin: https://www.shanhu.invalid\n"
            "Host: api.shanhu.invalid\nAccept: application/json, text/plain, */*\n");
  struct Case {
    std::string answer;
    uint32_t page, size;
    std::string want;
  };
  // The second case shows that an array address yields its first string, skipping numbers. A
  // numeric tag becomes the text "7". Entries that are empty, numeric, an empty list or blank are
  // dropped.
  const Case cases[] = {
      {R"({"errno":0,"data":{"total_count":30,"total_page":3,"list":[{"url":"a","tag":"风景","width":1920,"height":1080}]}})",
       3, 1, "total=30 pages=3 end=1 [a|风景|1920x1080]"},
      // The service's format is known only from what the channel reads; this
      // assumes the looser shape other services send: errno and numbers as
      // text, arrays of addresses with numbers among them, empty objects,
      // extra fields.
      {R"({"errno":"0","errmsg":"","consume":"12","data":{"total_count":"999","total_page":"50","list":[
          {"id":"77","url":[3,"https://p.shanhu.invalid/b.jpg","c"],"tag":7,"width":"2560","height":"1440","class_id":"6"},
          {},{"url":12},{"url":[]},{"url":" "},{"url":"https://p.shanhu.invalid/d"}]}})",
       1, 20,
       "total=999 pages=50 end=0 [https://p.shanhu.invalid/b.jpg|7|2560x1440 "
       "https://p.shanhu.invalid/d||0x0]"},
      {R"({"data":{"list":[{"url":"a"}]}})", 1, 1, "total=0 pages=0 end=0 [a||0x0]"},
      {R"({"data":{"list":[{"url":"a"}]}})", 1, 2, "total=0 pages=0 end=1 [a||0x0]"},
      {R"({"errno":"x","data":{"list":[]}})", 1, 2, "total=0 pages=0 end=1 []"},
      {R"({"errno":2,"data":{"list":[]}})", 1, 2, "渠道返回了异常状态（errno 不为 0）"},
      {R"({"errno":"5","errmsg":" 关键词为空 "})", 1, 2, "关键词为空"},
      // The service's own text is cut like any outside text: 66 characters
      // of three bytes fit in 200.
      {R"({"errno":1,"errmsg":")" + repeat("错", 350000) + R"("})", 1, 2, repeat("错", 66) + "…"},
      {R"({"errno":0,"data":[]})", 1, 2, "渠道返回的数据里没有图片列表"},
      {R"({"errno":0,"data":{"list":{}}})", 1, 2, "渠道返回的数据里没有图片列表"},
  };
  // Only the first 120 characters of an answer are printed, which keeps the 350000-character case
  // out of the failure log.
  for (const auto& k : cases)
    EXPECT_EQ(summary(shanhu_read_page(json::parse(k.answer), k.page, k.size), "shanhu"), k.want)
        << k.answer.substr(0, 120);
}

TEST(So360ImageChannel, RequestAndPages) {
  // sn is (page − 1) × pn, so page 3 at 30 per page gives 60, and page 0 gives 0.
  EXPECT_EQ(so360img_url("猫", 3, 30),
            "https://image.so.com/j?q=%E7%8C%AB&src=srp&correct=%E7%8C%AB&sn=60&pn=30");
  EXPECT_EQ(so360img_url("猫", 0, 1),
            "https://image.so.com/j?q=%E7%8C%AB&src=srp&correct=%E7%8C%AB&sn=0&pn=1");
  // The address falls back from an empty img to link and then to thumb. A thumb given as an array
  // yields its first element. Entries that are empty or have a null img are dropped. Width is read
  // from text, and the title is trimmed.
  const std::string one_item =
      R"("list":[{"id":"9f","img":"","link":"L","thumb":"T","title":" 猫 ","width":"1200","height":800,"imgsize":"120k","imgtype":"JPEG"},
                 {"img":"","link":[],"thumb":["T2"]},{},{"img":null}])";
  // The end member counts when it is true, a non-zero integer, or such text after trimming.
  // "TRUE", 1.0, arrays, objects, null and the largest 64-bit value do not count. Without it, a
  // total ends the last page: 120 / 30 gives 4 pages, and 121 gives 5.
  struct Case {
    std::string end;  // the "end" member, or "" for none
    std::string total;
    uint32_t page;
    bool want;
  };
  const Case cases[] = {
      {"true", "", 1, true},
      {"1", "", 1, true},
      {R"("1")", "", 1, true},
      {R"(" true ")", "", 1, true},
      {"false", "", 9, false},
      {"0", "", 9, false},
      {R"("0")", "", 9, false},
      {R"("TRUE")", "", 9, false},
      {"1.0", "", 9, false},
      {"-1", "", 1, true},
      {"18446744073709551615", "", 1, false},
      {"null", R"("120")", 4, true},
      {"", "120", 4, true},
      {"", "120", 3, false},
      {"{}", "", 99, false},
      {"[true]", "121", 5, true},
  };
  for (const auto& k : cases) {
    // The answer is built from the shared items plus the optional end and total members, so only
    // those members differ between cases.
    std::string answer = "{" + one_item;
    if (!k.end.empty()) answer += R"(,"end":)" + k.end;
    if (!k.total.empty()) answer += R"(,"total":)" + k.total;
    answer += "}";
    auto r = so360img_read_page(json::parse(answer), k.page, 30);
    ASSERT_TRUE(r.ok()) << answer;
    EXPECT_EQ(r->end, k.want) << answer;
    // The item list must be the same in every case, so the end and total members never change
    // which items are read.
    EXPECT_EQ(summary(*r).substr(summary(*r).find('[')), "[L|猫|1200x800 T2||0x0]");
  }
  // 95 results at 20 per page gives 5 pages; an empty list on page 1 does not end the paging while
  // the total says more pages follow.
  EXPECT_EQ(
      summary(so360img_read_page(json::parse(R"({"total":"95","list":[]})"), 1, 20), "so36img"),
      "total=95 pages=5 end=0 []");
  // A list that is not an array, or an answer that is not an object, is an error rather than an
  // empty page.
  EXPECT_EQ(summary(so360img_read_page(json::parse(R"({"list":{}})"), 1, 20), "so36img"),
            "渠道返回的数据里没有图片列表");
  EXPECT_EQ(summary(so360img_read_page(json::parse(R"([])"), 1, 20), "so36img"),
            "渠道返回的数据里没有图片列表");
}

// num is cut to 1..10 and start is (page − 1) × num + 1, computed in 64 bits; page 0 counts as
// page 1. Page 23 of size 4 starts at 89 and is asked, while page 24 at 93 and page 11 of size 10
// at 101 are not.
TEST(GoogleChannel, PagingNeverWraps) {
  struct Case {
    uint32_t page, size;
    uint32_t num;
    uint64_t start;
    bool asked;
  };
  const Case cases[] = {
      {1, 0, 1, 1, true},
      {3, 25, 10, 21, true},
      {10, 10, 10, 91, true},
      {11, 10, 10, 101, false},
      {23, 4, 4, 89, true},
      {24, 4, 4, 93, false},
      {0, 10, 10, 1, true},
      // In 32 bits 10 × 429496730 + 1 wraps to start 5; 64 bits keep it past the end.
      {429496731, 10, 10, 4294967301ull, false},
      {4294967295u, 10, 10, 42949672941ull, false},
  };
  for (const auto& k : cases) {
    auto p = google_paging(k.page, k.size);
    EXPECT_EQ(p.num, k.num) << k.page;
    EXPECT_EQ(p.start, k.start) << k.page;
    EXPECT_EQ(!google_past_last(p), k.asked) << k.page;
  }
  // The key, the cx value and the query are each percent-encoded, so a slash, plus sign or colon
  // can't break the query string.
  EXPECT_EQ(google_url("k y/+", "c:x", "猫", google_paging(3, 25)),
            "https://www.googleapis.com/customsearch/v1?key=k%20y%2F%2B&cx=c%3Ax&q=%E7%8C%AB"
            "&searchType=image&num=10&start=21&safe=active");
}

TEST(GoogleChannel, ReadsPagesAndScrubsTheKey) {
  struct Case {
    std::string answer;
    uint32_t page, size;
    std::string want;
  };
  // The first item shows a trimmed title, a height given as text and a numeric width. An item
  // without a link and an empty object are both dropped.
  const std::string items =
      R"("items":[{"kind":"customsearch#result","title":" 猫 ","link":"https://a.cn/cat","mime":"image/jpeg","fileFormat":"image/jpeg",
                  "image":{"contextLink":"https://a.cn/","height":"480","width":640,"byteSize":1234,"thumbnailLink":"t"}},
                 {"title":"no link"},{},{"link":"https://b.cn/b.png"}])";
  // 135 results at 10 per page make 14 pages, so only page 14 ends. Without a total, 2 items fill
  // a page of 2 but not a page of 3.
  const Case cases[] = {
      {R"({"kind":"customsearch#search","searchInformation":{"searchTime":0.2,"formattedTotalResults":"135","totalResults":"135"},)" +
           items + "}",
       13, 10, "total=135 pages=14 end=0 [https://a.cn/cat|猫|640x480 https://b.cn/b.png||0x0]"},
      {R"({"searchInformation":{"totalResults":"135"},)" + items + "}", 14, 10,
       "total=135 pages=14 end=1 [https://a.cn/cat|猫|640x480 https://b.cn/b.png||0x0]"},
      {"{" + items + "}", 1, 2,
       "total=0 pages=0 end=0 [https://a.cn/cat|猫|640x480 https://b.cn/b.png||0x0]"},
      {"{" + items + "}", 1, 3,
       "total=0 pages=0 end=1 [https://a.cn/cat|猫|640x480 https://b.cn/b.png||0x0]"},
      {R"({"searchInformation":{"totalResults":"0"}})", 1, 10, "total=0 pages=0 end=1 []"},
      {R"({"items":{}})", 1, 10, "total=0 pages=0 end=1 []"},
      {R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key."}})", 1,
       10, "接口密钥或项目 id 无效，请检查设置后重试"},
      {R"({"error":null})", 1, 10, "接口密钥或项目 id 无效，请检查设置后重试"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(summary(google_read_page(json::parse(k.answer), google_paging(k.page, k.size)), "gg"),
              k.want)
        << k.answer;

  // The key is replaced both as given and in its percent-encoded form, so neither form of it
  // reaches a logged message.
  EXPECT_EQ(
      google_scrub("Could not resolve host: https://x/v1?key=AIza%2Fk&cx=1 (AIza/k)", "AIza/k"),
      "Could not resolve host: https://x/v1?key=***&cx=1 (***)");
  // A message without the key passes through unchanged.
  EXPECT_EQ(google_scrub("网络请求失败，请检查代理是否可用后重试", "AIza/k"),
            "网络请求失败，请检查代理是否可用后重试");
}

TEST(WallhavenChannel, RequestExtAndPages) {
  // Page 0 is sent as page=1, and the keyword is percent-encoded with %20 for the space.
  EXPECT_EQ(wallhaven_url("猫 猫", 0),
            "https://wallhaven.cc/api/v1/search?q=%E7%8C%AB%20%E7%8C%AB&page=1&categories=111"
            "&purity=100&sorting=relevance&order=desc");
  EXPECT_EQ(headers_text(wallhaven_headers()), "Referer: https://wallhaven.cc/\n");
  struct Ext {
    const char* in;
    const char* want;
  };
  // Only PNG and JPEG types are recognised, with whitespace trimmed and case folded, so " JPG "
  // gives .jpg. WebP, fragments and empty input give no extension.
  for (const auto& k : std::vector<Ext>{{"image/png", ".png"},
                                        {"image/jpeg", ".jpg"},
                                        {" JPG ", ".jpg"},
                                        {"image/webp", ""},
                                        {"pg", ""},
                                        {"", ""}})
    EXPECT_EQ(wallhaven_ext(k.in), k.want) << k.in;

  // The answer mixes text and numbers: the second item's numeric id becomes its title "123", while
  // its WebP type and null width give no extension and a width of 0. The empty entry and the one
  // with an empty path are dropped.
  const std::string real = R"({"data":[
      {"id":"94x38z","url":"https://wallhaven.cc/w/94x38z","short_url":"https://whvn.cc/94x38z","views":"12","favorites":3,
       "source":"","purity":"sfw","category":"general","dimension_x":"6742","dimension_y":3534,"resolution":"6742x3534",
       "ratio":"1.91","file_size":5070446,"file_type":"image/jpeg","created_at":"2018-10-31 01:23:10",
       "colors":["#000000"],"path":"https://w.wallhaven.cc/full/94/wallhaven-94x38z.jpg",
       "thumbs":{"large":"https://th.wallhaven.cc/lg/94/94x38z.jpg"}},
      {"id":123,"path":"https://w.wallhaven.cc/full/ab/wallhaven-ab","file_type":"image/webp","dimension_x":null},
      {},{"id":"nopath","path":""}],
    "meta":{"current_page":2,"last_page":"2","per_page":"24","total":"30","query":"猫","seed":null}})";
  struct Case {
    std::string answer;
    uint32_t page;
    std::string want;
  };
  // last_page "2" sets the page count, so page 2 ends and page 1 does not. When the count is 0 or
  // meta is not an object, a one-item page does not end. An empty data list ends at page 1 even
  // though last_page says 5.
  const Case cases[] = {
      {real, 2,
       "total=30 pages=2 end=1 "
       "[https://w.wallhaven.cc/full/94/wallhaven-94x38z.jpg|94x38z|6742x3534|.jpg "
       "https://w.wallhaven.cc/full/ab/wallhaven-ab|123|0x0]"},
      {real, 1,
       "total=30 pages=2 end=0 "
       "[https://w.wallhaven.cc/full/94/wallhaven-94x38z.jpg|94x38z|6742x3534|.jpg "
       "https://w.wallhaven.cc/full/ab/wallhaven-ab|123|0x0]"},
      {R"({"data":[{"path":"p","file_type":"image/png"}],"meta":{"last_page":0}})", 7,
       "total=0 pages=0 end=0 [p||0x0|.png]"},
      {R"({"data":[{"path":"p"}],"meta":[]})", 7, "total=0 pages=0 end=0 [p||0x0]"},
      {R"({"data":[],"meta":{"last_page":5}})", 1, "total=0 pages=5 end=1 []"},
      {R"({"error":"Not Found"})", 1, "该渠道暂时取不到图片，请稍后再试"},
      {R"({"data":{}})", 1, "该渠道暂时取不到图片，请稍后再试"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(summary(wallhaven_read_page(json::parse(k.answer), k.page), "wh"), k.want)
        << k.answer;
}

TEST(WikimediaChannel, RequestTitlesExtsAndPages) {
  // gsroffset is (page − 1) × limit, so page 2 at 50 per page gives 50.
  EXPECT_EQ(
      wikimedia_url("red fox", 2, 50),
      "https://commons.wikimedia.org/w/api.php?action=query&generator=search&gsrsearch=red%20fox"
      "&gsrnamespace=6&gsrlimit=50&gsroffset=50&prop=imageinfo&iiprop=url|size&iiurlwidth=1920"
      "&format=json");
  struct Title {
    const char* in;
    const char* want;
  };
  // The prefix "File:" or "file:" is dropped but "FILE:" is not. Underscores become spaces and the
  // result is trimmed, so "File:_a_ " gives "a".
  for (const auto& k : std::vector<Title>{{"File:Red_fox_in_snow.jpg", "Red fox in snow.jpg"},
                                          {"File:", ""},
                                          {"file:x", "x"},
                                          {"FILE:x", "FILE:x"},
                                          {"File", "File"},
                                          {"File:_a_ ", "a"}})
    EXPECT_EQ(wikimedia_title(k.in), k.want) << k.in;
  struct Ext {
    const char* url;
    const char* want;
  };
  // The extension comes from the last path segment only, so a dot in a directory name does not
  // count. JPEG is folded to .jpg, case is ignored, and TIFF gives nothing.
  for (const auto& k : std::vector<Ext>{{"https://u/a/Fox.JPEG", ".jpg"},
                                        {"https://u/a/Fox.tiff", ""},
                                        {"https://u/a/Fox", ""},
                                        {"https://u/a.b/Fox", ""},
                                        {"https://u/a/x.WebP", ".webp"},
                                        {"https://u/a/x.gif", ".gif"},
                                        {"https://u/a/x.png", ".png"}})
    EXPECT_EQ(wikimedia_ext(k.url), k.want) << k.url;
  // Whitespace around the address is trimmed and everything from the '?' on is dropped.
  EXPECT_EQ(strip_query(" https://u/a/Fox.JPEG?download=1 "), "https://u/a/Fox.JPEG");

  // Real answers: page ids as keys (10 before 9 by bytes), extra members,
  // a page without imageinfo, one with an empty list, sizes as text.
  const std::string real =
      R"({"batchcomplete":"","continue":{"gsroffset":3,"continue":"gsroffset||"},
    "query":{"pages":{
      "9":{"pageid":9,"ns":6,"title":"File:Nine_fox.png","index":2,"imagerepository":"local",
           "imageinfo":[{"thumburl":"https://upload.wikimedia.org/t/9.png/1920px-9.png","thumbwidth":1920,
                         "url":"https://upload.wikimedia.org/a/Nine_fox.png","descriptionurl":"https://c/File:9",
                         "width":"3000","height":2000}]},
      "10":{"pageid":10,"ns":6,"title":"File:Ten_fox.JPEG","index":1,
            "imageinfo":[{"url":"","thumburl":"https://upload.wikimedia.org/t/Ten_fox.JPEG?x=1","width":800,"height":600}]},
      "11":{"pageid":11,"title":"File:No_info.svg"},
      "12":{"pageid":12,"title":"File:Empty.jpg","imageinfo":[]},
      "13":[],
      "14":{"title":"File:No_url","imageinfo":[{"width":1}]},
      "15":{"title":"File:Noext","imageinfo":[{"url":"https://upload.wikimedia.org/a/Noext"}]}}}})";
  // Pages come in key order 10, 11, … 15, 9. Page 10's empty url falls back to thumburl without
  // its query, and url wins when both are set. Pages 11 to 14 are dropped: no imageinfo, an empty
  // list, a non-object, no address.
  EXPECT_EQ(summary(wikimedia_read_page(json::parse(real), 3), "wm"),
            "total=0 pages=0 end=0 [https://upload.wikimedia.org/t/Ten_fox.JPEG|Ten "
            "fox.JPEG|800x600|.jpg "
            "https://upload.wikimedia.org/a/Noext|Noext|0x0 "
            "https://upload.wikimedia.org/a/Nine_fox.png|Nine fox.png|3000x2000|.png]");
  // The second argument is the page size: three kept items end a page of 4 but not a page of 3.
  EXPECT_TRUE(wikimedia_read_page(json::parse(real), 4)->end);
  // pages may also be an array; the non-object element 7 is skipped.
  EXPECT_EQ(
      summary(
          wikimedia_read_page(
              json::parse(
                  R"({"query":{"pages":[{"title":"File:A_b.gif","imageinfo":[{"url":"u/A_b.gif"}]},7]}})"),
              1),
          "wm"),
      "total=0 pages=0 end=0 [u/A_b.gif|A b.gif|0x0|.gif]");
  // An answer without a query member is an empty last page, not an error.
  EXPECT_EQ(summary(wikimedia_read_page(json::parse(R"({"batchcomplete":""})"), 1), "wm"),
            "total=0 pages=0 end=1 []");
  // An error member gives the channel's generic unavailable message rather than the service's own
  // code.
  EXPECT_EQ(summary(wikimedia_read_page(json::parse(R"({"error":{"code":"badvalue"}})"), 1), "wm"),
            "该渠道暂时取不到图片，请稍后再试");
}

}  // namespace
}  // namespace tavo::imgdl
