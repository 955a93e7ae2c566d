// net_info: the IP echo, the TXT fall-back through a fake nslookup first on
// PATH, and the visit count, against loopback servers.
#include "core/netinfo.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "core/capi.h"
#include "tests/unit/loopback.h"
#include "tests/unit/probe_run.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The one message expected whenever neither the IP echo nor the TXT fall-back yields an address;
// it is compared whole, so a second error appended to it would fail TxtWayFailures.
const std::string kUnreachable = "服务器连不上，请检查网络后重试";

// Answers each path with the bytes set for it ("404" for the others).
class Echo {
 public:
  // Every request is answered from answers_ by its exact request target; an unknown target gets a
  // 404 with an empty body from simple_response.
  Echo()
      : srv_([this](int fd, const std::string& head) {
          std::string target = testutil::request_target(head);
          std::string reply;
          {
            // mu_ pairs with the lock in set(), which the test body calls while the server is live
            // and may be answering requests.
            std::lock_guard lock(mu_);
            auto it = answers_.find(target);
            reply = it == answers_.end() ? testutil::simple_response(404, "") : it->second;
          }
          testutil::send_all(fd, reply);
          return false;
        }) {}
  // Stores a whole raw response rather than a body, so tests can serve failing statuses or a
  // header with a Content-Length and no body at all.
  void set(const std::string& path, std::string raw) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(raw);
  }
  void ok(const std::string& path, const std::string& body) {
    set(path, testutil::simple_response(200, body));
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(srv_.port()) + path;
  }
  // Counts the recorded request heads whose target is exactly path; TxtWayFailures uses it to
  // prove the visit URL was never asked for.
  int hits(const std::string& path) const {
    int n = 0;
    for (const auto& h : srv_.heads())
      if (testutil::request_target(h) == path) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  // Declared after mu_ and answers_, so it is built after them and destroyed before them; its
  // handler uses both and must not outlive them.
  testutil::RawServer srv_;
};

// A folder put first on PATH for the test's lifetime, holding `nslookup`.
class FakeNslookup {
 public:
  // Writes a shell script named nslookup that first writes its arguments, one per line, to
  // args.txt and then runs script; the folder is put first on PATH so a lookup by name finds it
  // before any other nslookup.
  explicit FakeNslookup(const std::string& script) {
    const char* old = std::getenv("PATH");
    old_path_ = old ? old : "";
    fs::path p = dir_.path() / "nslookup";
    // The temporary stream is flushed and closed at the end of this statement, before the
    // permissions change and before anything runs the script.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_log().string() << "'\n"
                     << script;
    // Without the execute bit the fake could not be run; owner_all grants read, write and execute
    // to the owner.
    fs::permissions(p, fs::perms::owner_all);
    ::setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  // Runs before dir_ is destroyed, so PATH stops naming the folder before the folder is removed.
  ~FakeNslookup() { ::setenv("PATH", old_path_.c_str(), 1); }
  fs::path args_log() const { return dir_.path() / "args.txt"; }
  fs::path dir() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::string old_path_;
};

// Output with LF line ends and the quoted target on the same line as "text ="; the quoted heredoc
// delimiter keeps the quotes and the URL's characters literal.
std::string bind_style(const std::string& target) {
  return "cat <<'EOF'\nServer:\t\t127.0.0.1\nAddress:\t127.0.0.1#53\n\nNon-authoritative answer:\n"
         "ipecho.tavo-velmo.invalid\ttext = \"" +
         target + "\"\n\nAuthoritative answers can be found from:\nEOF\n";
}

// Output with CRLF line ends where the quoted target sits alone on a tab-indented line after "text
// =" and a blank line; printf turns the escapes into those bytes.
std::string windows_style(const std::string& target) {
  return "printf 'Server:  UnKnown\\r\\nAddress:  127.0.0.1\\r\\n\\r\\n"
         "ipecho.tavo-velmo.invalid\\ttext =\\r\\n\\r\\n\\t\"" +
         target + "\"\\r\\n'\n";
}

// Starts from the velmo defaults and overrides only the two URLs, so the TXT domain and the DNS
// server seen in the args log come from make_core_context.
CoreContext context(const std::string& ip_url, const std::string& visit_url) {
  CoreContext c = make_core_context("velmo");
  c.ip_url = ip_url;
  c.visit_url = visit_url;
  return c;
}

// As the cases show, surrounding spaces are trimmed and octet values are not range-checked (999
// passes), but each part needs 1 to 3 digits (1234 fails). A scope suffix passes only when it is
// numeric.
TEST(IpText, WhatCountsAsAnAddress) {
  const struct {
    const char* text;
    bool ip;
  } cases[] = {
      {"203.0.113.7", true},   {" 999.1.1.1 ", true},     {"2001:db8::1", true},
      {"fe80::1%eth0", false}, {"fe80::1%3", true},       {"1.2.3", false},
      {"fe80", false},         {"ip=203.0.113.7", false}, {"1.2.3.4.5", false},
      {"1..2.3", false},       {"1234.1.1.1", false},     {"", false},
      {"a:b", false},          {"1.2.3.a", false},        {"203.0.113.7 x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_ip_text(c.text), c.ip) << c.text;
}

// An empty "ip" field is passed over in favour of "query", and field values are trimmed. A plain
// or prose answer yields the address found among its words.
TEST(IpText, PickedFromTheAnswer) {
  const struct {
    const char* body;
    const char* ip;  // nullptr: none
  } cases[] = {
      {"203.0.113.7\n", "203.0.113.7"},
      {R"({"ip":"","query":"203.0.113.7"})", "203.0.113.7"},
      {R"({"IP":" 198.51.100.2 ","ipv4":"203.0.113.7"})", "198.51.100.2"},
      {R"({"ip":"x"} trailing)", nullptr},
      {"your IP: 203.0.113.7, ok", "203.0.113.7"},
      {"line one\r\n\"2001:db8::1\"\rmore", "2001:db8::1"},
      {"a;b,198.51.100.9", "198.51.100.9"},
      {"  ", nullptr},
      {"no address here", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = pick_ip(c.body);
    if (c.ip)
      EXPECT_EQ(ip.value_or("<none>"), c.ip) << c.body;
    else
      EXPECT_FALSE(ip) << c.body << " gave " << *ip;
  }
  EXPECT_EQ(normalize_ip_target(" \"ip.example.invalid//\" "), "https://ip.example.invalid/");
  EXPECT_EQ(normalize_ip_target("http://127.0.0.1:1/x"), "http://127.0.0.1:1/x");
  EXPECT_EQ(normalize_ip_target("HTTP://a.b"), "https://HTTP://a.b/");
}

// Only the first quoted text counts, wherever it appears, and it need not contain a dot. Output
// without any quoted text gives no domain.
TEST(TxtOutput, DomainFoundInEitherStyle) {
  const struct {
    std::string output;
    const char* domain;
  } cases[] = {
      {"Server:\t\tdns.example.org\nAddress:\t127.0.0.1#53\n\nx.invalid\ttext = "
       "\"ip.example.org\"\n",
       "ip.example.org"},
      {"Server:  UnKnown\r\nAddress:  127.0.0.1\r\n\r\nx  text =\r\n\r\n\t\"ip.example.org\"\r\n",
       "ip.example.org"},
      // Only the quoted text, anywhere.
      {"x\t\"nodot\" and \"later.org\"\n", "nodot"},
      {"*** Can't find x.invalid: No answer\nServer: a.b.c\n", nullptr},
      {"Server:  a.b.c\nText = non-existent.domain\n", nullptr},
  };
  for (const auto& c : cases) {
    auto d = parse_txt_output(c.output);
    if (c.domain)
      EXPECT_EQ(d.value_or("<none>"), c.domain) << c.output;
    else
      EXPECT_FALSE(d) << c.output << " gave " << *d;
  }
}

// A number may come from a quoted or bare field of any name, or from running text; it keeps its
// sign and may have a leading + and a BOM. A value too large for int64_t gives nullopt.
TEST(VisitCount, Forms) {
  const struct {
    std::string body;
    std::optional<int64_t> count;
  } cases[] = {
      {R"({"count":"42"})", 42}, {R"({"total":7,"count":"x"})", 7},
      {"访问 12 次", 12},        {R"({"zzz":"5","aaa":"no"})", 5},
      {R"({"次数":-3})", -3},    {"\xEF\xBB\xBF {\"n\":\"+8\"}", 8},
      {R"([1,2])", 1},           {"99999999999999999999", std::nullopt},
      {"none", std::nullopt},    {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_visit_count(c.body), c.count) << c.body;
  // Whitespace runs become one space and the ends are trimmed; 170 characters are cut to 160 and
  // "…" is added.
  EXPECT_EQ(text_preview("  a \n\t b  "), "a b");
  EXPECT_EQ(text_preview(std::string(170, 'x')), std::string(160, 'x') + "…");
}

TEST(NetInfo, IpUrlThenVisitCount) {
  Echo echo;
  echo.ok("/ip", "203.0.113.7\n");
  const struct {
    std::string visit_raw;
    int64_t count;
    std::string error;
  } cases[] = {
      {testutil::simple_response(200, R"({"count":"42"})"), 42, ""},
      {testutil::simple_response(503, "busy"), 0, "访问次数返回 HTTP 503 Service Unavailable"},
      {testutil::simple_response(200, "没有"), 0, "访问次数返回内容里没有数字（内容：没有）"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\n", 0,
       "读取访问次数失败：响应过大（2097152 字节），已放弃"},
  };
  // Each case keeps the IP answer and changes only /visit. In the last case the declared 2 MiB
  // length alone causes the refusal, since no body is ever sent. Any visit failure leaves
  // visit_count at 0 but keeps the IP.
  for (const auto& c : cases) {
    echo.set("/visit", c.visit_raw);
    NetInfo info = core_net_info(context(echo.url("/ip"), echo.url("/visit")));
    EXPECT_EQ(info.ip, "203.0.113.7");
    EXPECT_EQ(info.ip_source, "ip_url");
    EXPECT_EQ(info.visit_count, c.count);
    EXPECT_EQ(info.error, c.error);
  }
  // A visit_url of only whitespace counts as missing.
  NetInfo no_visit = core_net_info(context(echo.url("/ip"), " "));
  EXPECT_EQ(no_visit.error, "配置里没有 visit_url");
}

// With no ip_url and a blank TXT domain neither way can run, so ip and ip_source stay empty and
// visit_count stays 0.
TEST(NetInfo, NoIpUrlNoTxtDomain) {
  CoreContext c = context("", "http://127.0.0.1:1/visit");
  c.ip_txt_domain = "  ";
  NetInfo info = core_net_info(c);
  EXPECT_EQ(info.ip, "");
  EXPECT_EQ(info.ip_source, "");
  EXPECT_EQ(info.visit_count, 0);
  EXPECT_EQ(info.error, "配置里没有 ip_txt_domain，无法用 TXT 记录兜底");
}

TEST(NetInfo, TxtFallbackInBothOutputStyles) {
  Echo echo;
  echo.ok("/echo", "198.51.100.4");
  echo.ok("/visit", "3");
  for (const auto& script : {bind_style(echo.url("/echo")), windows_style(echo.url("/echo"))}) {
    // A new fake for each style; its destructor restores PATH before the next iteration.
    FakeNslookup fake(script);
    // The IP echo fails first; its error is dropped once the TXT way works.
    NetInfo info = core_net_info(context(echo.url("/missing"), echo.url("/visit")));
    // ip_source records the TXT way together with the URL that the TXT record named.
    EXPECT_EQ(info.ip, "198.51.100.4");
    EXPECT_EQ(info.ip_source, "txt:" + echo.url("/echo"));
    EXPECT_EQ(info.visit_count, 3);
    EXPECT_EQ(info.error, "");
    // The third line is a DNS server taken from the context; with an empty server argument
    // run_nslookup_txt passes only two lines (see Nslookup).
    EXPECT_EQ(testing::read_file(fake.args_log()),
              "-type=TXT\nipecho.tavo-velmo.invalid\n127.0.0.1\n");

    // Through the dispatcher the TXT domain never leaves the library.
    json env = capi::dispatch_method(json{{"method", "net_info"}, {"soft_id", "velmo"}});
    // Called with only soft_id velmo, the envelope's ip_source is plain "txt", without the target
    // that the TXT record named.
    EXPECT_TRUE(env["ok"].get<bool>());
    EXPECT_EQ(env["data"]["ip_source"], "txt");
  }
}

// The TXT record points at /gone, which Echo answers with 404, so both ways fail; the visit URL is
// then never requested.
TEST(NetInfo, TxtWayFailures) {
  Echo echo;
  FakeNslookup fake(bind_style(echo.url("/gone")));
  NetInfo both = core_net_info(context(echo.url("/missing"), echo.url("/visit")));
  EXPECT_EQ(both.ip, "");
  EXPECT_EQ(both.error, kUnreachable);  // one entry: ip_url, the domain and its failure
  EXPECT_EQ(echo.hits("/visit"), 0);

  // An empty ip_url goes straight to the TXT way, and its failure gives the same message.
  NetInfo txt_only = core_net_info(context("", echo.url("/visit")));
  EXPECT_EQ(txt_only.error, kUnreachable);
}

// When stdout holds only whitespace, the stderr text is used instead. A byte that is not valid
// UTF-8 becomes U+FFFD (EF BF BD). Whitespace on both streams is an error.
TEST(Nslookup, OutputChoiceAndFailures) {
  {
    FakeNslookup fake("printf ' \\n\\t'; echo 'from stderr' >&2\n");
    auto out = run_nslookup_txt("a.invalid", "");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "from stderr\n");
    EXPECT_EQ(testing::read_file(fake.args_log()), "-type=TXT\na.invalid\n");
  }
  {
    FakeNslookup fake("printf '\\n\\377 '\n");
    auto out = run_nslookup_txt("a.invalid", "");
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, "\n\xEF\xBF\xBD ");
  }
  {
    FakeNslookup fake("printf ' \\n'; printf '\\t' >&2\n");
    auto out = run_nslookup_txt("a.invalid", "");
    EXPECT_EQ(out.error(), "nslookup 没有任何输出");
  }
  {
    // PATH is set to the fake's folder alone and the script is then removed, so nothing named
    // nslookup can be found; the destructor still restores the full PATH.
    FakeNslookup fake("exit 0\n");
    ::setenv("PATH", fake.dir().c_str(), 1);
    fs::remove(fake.dir() / "nslookup");
    auto out = run_nslookup_txt("a.invalid", "");
    EXPECT_EQ(out.error().rfind("执行 nslookup 失败（系统里可能没有这个命令）：", 0), 0u)
        << out.error();
  }
}

// The state letter sits two characters after the last ')', found with rfind because the command
// name in parentheses may itself contain ')'. A /proc entry that cannot be opened counts as gone.
bool gone_or_zombie(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// The script records its own pid, starts sleep 60 in the background, records that pid too and
// waits. Only killing the whole group ends it before the 6000 ms deadline given in the error.
TEST(Nslookup, HangIsKilledAtTheDeadlineWithItsChildren) {
  testing::TempDir dir;
  fs::path pids = dir.path() / "pids";
  FakeNslookup fake("echo $$ > '" + pids.string() + "'\nsleep 60 &\necho $! >> '" + pids.string() +
                    "'\necho started\nwait\n");
  auto out = run_nslookup_txt("a.invalid", "");
  EXPECT_EQ(out.error(), "nslookup 超时（>6000ms）");
  std::ifstream in(pids);
  std::string shell, child;
  in >> shell >> child;
  ASSERT_FALSE(shell.empty());
  ASSERT_FALSE(child.empty());
  // The started program was reaped: no zombie of ours is left.
  EXPECT_FALSE(fs::exists("/proc/" + shell));
  // The background sleep is not a direct child of this process, so it may linger briefly as a
  // zombie until its new parent reaps it; polling for up to 10 s allows for that.
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!gone_or_zombie(child) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone_or_zombie(child));
}

}  // namespace
}  // namespace tavo
