// The C interface, through the real shared library as any program loads it.
#include "core/capi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/jsonx.h"

namespace {

// Entry points taken from the shared library; any of them stays null if loading or lookup failed,
// which SetUp turns into a test failure.
struct Lib {
  char* (*call)(const char*) = nullptr;
  void (*free)(char*) = nullptr;
  char* (*version)() = nullptr;
};

// Loaded once, on first use, by thread-safe static initialisation. RTLD_LOCAL keeps the library's
// symbols out of the global namespace. The handle is never closed, so the pointers stay valid for
// the whole run, including ManyThreadsAtOnce.
const Lib& lib() {
  static const Lib l = [] {
    Lib out;
    void* h = dlopen(TAVO_BINARY_DIR "/core/libmerun_core.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return out;
    out.call = reinterpret_cast<char* (*)(const char*)>(dlsym(h, "mr_call"));
    out.free = reinterpret_cast<void (*)(char*)>(dlsym(h, "mr_free"));
    out.version = reinterpret_cast<char* (*)()>(dlsym(h, "mr_version"));
    return out;
  }();
  return l;
}

// Copies the answer, then gives it back through mr_free because the library allocated it. A null
// answer counts as a test failure and yields an empty string.
std::string take(char* answer) {
  EXPECT_NE(answer, nullptr);
  if (!answer) return {};
  std::string s = answer;
  lib().free(answer);
  return s;
}

std::string call(const char* request) {
  return take(lib().call(request));
}
std::string call(const std::string& request) {
  return call(request.c_str());
}

// The output gets 4 bytes per input byte plus 8. UTF-8 uses at least one byte per character and
// GB18030 at most four, so the buffer cannot run short. The result is then cut to what iconv
// actually wrote.
std::string iconv_to(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  std::string out(in.size() * 4 + 8, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}
std::string gb18030(const std::string& utf8) {
  return iconv_to("GB18030", "UTF-8", utf8);
}

class CoreLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // dlerror() tells why loading or lookup failed.
    ASSERT_NE(lib().call, nullptr) << dlerror();
    ASSERT_NE(lib().free, nullptr);
    ASSERT_NE(lib().version, nullptr);
  }
};

const std::string kEmpty = R"({"code":"BAD_REQUEST","msg":"请求为空","ok":false})";
const std::string kNoMethod = R"({"code":"BAD_REQUEST","msg":"请求里没有 method","ok":false})";
const std::string kNoSoftId =
    R"({"code":"BAD_REQUEST","msg":"缺少软件id：请求里必须带 soft_id","ok":false})";
const std::string kVersion = R"({"data":{"dll_version":"5.5.0"},"ok":true})";

// Blank requests, including a lone U+3000 ideographic space, count as empty. method must be a
// non-blank string; it is trimmed but case-sensitive, so App_Info is unknown, and the trimmed name
// is echoed back. Methods that need a soft_id reject a blank or non-string one. In version_cmp,
// 1.10 is above 1.9 because parts compare as numbers, 5.5 equals 5.5.0, and a missing or
// non-string a compares below b.
TEST_F(CoreLibrary, AnswersByteForByte) {
  const struct {
    std::string request;
    std::string answer;
  } cases[] = {
      {"", kEmpty},
      {" \t\n", kEmpty},
      {"\u3000", kEmpty},
      {"[]", kNoMethod},
      {"\"version\"", kNoMethod},
      {R"({"method":1})", kNoMethod},
      {R"({"method":"  "})", kNoMethod},
      {R"({"method":"version"})", kVersion},
      {R"(  {"method":" version ","soft_id":"x","extra":[1]}  )", kVersion},
      {R"({"method":"version_cmp","a":" 1.10 ","b":"1.9"})", R"({"data":{"result":1},"ok":true})"},
      {R"({"method":"version_cmp","a":"5.5","b":"5.5.0"})", R"({"data":{"result":0},"ok":true})"},
      {R"({"method":"version_cmp","b":"0.1"})", R"({"data":{"result":-1},"ok":true})"},
      {R"({"method":"version_cmp","a":2,"b":"0.1"})", R"({"data":{"result":-1},"ok":true})"},
      {R"({"method":"App_Info","soft_id":"velmo"})",
       R"({"code":"UNKNOWN_METHOD","msg":"不认识的方法：App_Info","ok":false})"},
      {R"({"method":" nope "})",
       R"({"code":"UNKNOWN_METHOD","msg":"不认识的方法：nope","ok":false})"},
      {R"({"method":"app_info"})", kNoSoftId},
      {R"({"method":"soft_info","soft_id":"  "})", kNoSoftId},
      {R"({"method":"app_info","soft_id":3})", kNoSoftId},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.request), c.answer) << c.request;
}

// A null request answers like an empty one, and mr_free must accept null.
TEST_F(CoreLibrary, NullRequestVersionAndFree) {
  EXPECT_EQ(take(lib().call(nullptr)), kEmpty);
  EXPECT_EQ(take(lib().version()), kVersion);
  lib().free(nullptr);
}

// Both truncated JSON and a number that overflows (1e999) are rejected. The message starts with
// the fixed prefix, carries none of the JSON library's exception text, and still closes as a full
// envelope.
TEST_F(CoreLibrary, InvalidJsonIsDescribed) {
  const std::string tail = R"(","ok":false})";
  for (const char* request : {"{\"method\":", R"({"method":"version","x":1e999})"}) {
    std::string a = call(request);
    EXPECT_EQ(a.rfind(R"({"code":"BAD_REQUEST","msg":"请求不是合法 JSON：)", 0), 0u) << a;
    EXPECT_EQ(a.find("[json.exception"), std::string::npos) << a;
    EXPECT_EQ(a.substr(a.size() - tail.size()), tail) << a;
  }
}

// app_info trims method and soft_id. exe_dir is the folder holding the loaded library. The data
// has exactly these seven keys, in sorted order, so no server address keys reach the caller.
TEST_F(CoreLibrary, AppInfoNamesTheLibraryFolderAndHidesServers) {
  auto v = tavo::json::parse(call(R"({"method":" app_info ","soft_id":" velmo "})"));
  ASSERT_TRUE(v["ok"].get<bool>()) << v;
  const auto& d = v["data"];
  EXPECT_EQ(d["exe_dir"], TAVO_BINARY_DIR "/core");
  EXPECT_NE(d["exe_path"].get<std::string>(), "");
  EXPECT_EQ(d["soft_id"], "velmo");
  EXPECT_EQ(d["soft_name"], "");
  EXPECT_EQ(d["version"], "5.5");
  EXPECT_EQ(d["latest_version"], "5.5");
  std::string help = d["help_url"];
  EXPECT_EQ(help.substr(help.size() - 11), "/velmo.html");
  EXPECT_EQ(help.find("//velmo"), std::string::npos);
  EXPECT_FALSE(d.contains("update_log_url"));
  EXPECT_FALSE(d.contains("server_urls"));
  std::vector<std::string> keys;
  for (auto& [k, _] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"exe_dir", "exe_path", "help_url", "latest_version",
                                            "soft_id", "soft_name", "version"}));
}

TEST_F(CoreLibrary, NetworkMethodsNeedASoftId) {
  for (const char* m : {"net_info", "fetch_changelog"}) {
    std::string req = std::string(R"({"method":")") + m + R"("})";
    EXPECT_EQ(call(req),
              R"({"code":"BAD_REQUEST","msg":"缺少软件id：请求里必须带 soft_id","ok":false})");
  }
}

// Detecting "output":"ansi" ignores case and whitespace around the colon, and it matches at any
// depth. The value must match exactly, though, and quotes escaped inside a string do not count.
// Any match wins, even when the top-level output says utf8.
TEST_F(CoreLibrary, AnsiInputAndOutput) {
  // A request in the ANSI code page is decoded before it is read.
  EXPECT_EQ(call(gb18030(R"({"method":"版本"})")),
            R"({"code":"UNKNOWN_METHOD","msg":"不认识的方法：版本","ok":false})");

  const struct {
    std::string request;
    bool ansi;
  } cases[] = {
      {R"({"method":"版本","output":"ansi"})", true},
      {R"({"method":"版本", "output" :	"ANSI"})", true},
      {R"({"method":"版本","x":{"output":"Ansi"}})", true},
      {R"({"method":"版本","x":"\"output\":\"ansi\""})", false},  // escaped: no bare quote pair
      {R"({"method":"版本","output":"ansi "})", false},
      {R"({"method":"版本","output":" ansi"})", false},
      {R"({"method":"版本","output":"ansi2"})", false},
      {R"({"method":"版本","output":"utf8","o":{"output":"ansi"}})", true},
  };
  for (const auto& c : cases) {
    std::string utf8 = R"({"code":"UNKNOWN_METHOD","msg":"不认识的方法：版本","ok":false})";
    EXPECT_EQ(call(c.request), c.ansi ? gb18030(utf8) : utf8) << c.request;
  }

  // Invalid JSON still answers in the code page that was asked for.
  std::string a = call(R"({"output":"ansi")");
  EXPECT_NE(a.find(gb18030("请求不是合法 JSON：")), std::string::npos);
  // A blank request is always UTF-8.
  EXPECT_EQ(call(" "), kEmpty);
}

// Runs 16 threads with 200 rounds each. The version compared is "t.i" against 8: threads below 8
// compare lower. Thread 8's first round gives "8.0", which equals 8, and every later round of
// thread 8, and every higher thread, compares above.
TEST_F(CoreLibrary, ManyThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        std::string a = std::to_string(t) + "." + std::to_string(i);
        std::string req = R"({"method":"version_cmp","a":")" + a + R"(","b":"8"})";
        const char* result = t < 8 ? "-1" : (t == 8 && i == 0) ? "0" : "1";
        std::string want = std::string(R"({"data":{"result":)") + result + R"(},"ok":true})";
        if (call(req) != want) ++wrong;
        if (take(lib().version()) != kVersion) ++wrong;
        if (call(R"({"method":"app_info","soft_id":"v","output":"ansi"})").empty()) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

namespace {

// Removes the keys server, active_server, server_urls and update_log_url at any nesting depth.
// Matching is case-sensitive, so Server stays, and string values such as "server" are left alone.
TEST(ScrubServerKeys, RemovesServiceAddressesAtAnyDepth) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"server":"a","ok":1})", R"({"ok":1})"},
      {R"({"a":[{"active_server":"x","b":{"server_urls":[1],"update_log_url":"u","c":2}}]})",
       R"({"a":[{"b":{"c":2}}]})"},
      {R"([{"server":1},"server",{"Server":1}])", R"([{},"server",{"Server":1}])"},
      {R"("server")", R"("server")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tavo::capi::scrub_server_keys(tavo::json::parse(c.in)).dump(), c.out) << c.in;
}

}  // namespace
