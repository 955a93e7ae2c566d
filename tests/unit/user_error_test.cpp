/*
 * Checks user_error, host_of and ipv4_literal_at against tables of input and expected output.
 * user_error either returns a text unchanged or replaces it with one of three fixed messages, and
 * each case names which. The service-word cases read the update host from core_settings through
 * host_of instead of spelling it out, so the table follows whatever address the settings hold.
 */
#include "core/user_error.h"

#include <gtest/gtest.h>

#include <string>

#include "core/api.h"

namespace tavo {
namespace {

// The replacement texts the cases expect; a case with an empty want expects its own text back.
const std::string kUnreachable = "服务器连不上，请检查网络后重试";
const std::string kProtocol = "与服务器的通信异常，请稍后重试";
const std::string kConfig = "客户端未正确配置服务器地址，请重新下载客户端";

struct Case {
  std::string text;
  std::string want;  // empty: the text itself
};

// Upper-cases ASCII letters only. It gives the service-word case a host in capitals, which must no
// longer match. UTF-8 bytes of other characters fall outside 'a'..'z' and are left as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(UserError, ReplacesWhatShowsAServerAndKeepsTheRest) {
  const std::string update_host = *host_of(core_settings().update_base_url);
  const Case cases[] = {
      {"", ""},
      // markers
      {"读取响应失败：超时", kUnreachable},
      {"连接失败", kUnreachable},
      {"operation timed out", kUnreachable},
      {"nslookup 没有回答", kUnreachable},
      {"ftp://x", kUnreachable},
      {"更新日志不是合法 JSON：x", kProtocol},
      {"Base64 解码失败", kProtocol},
      {"Hex 串不对", kProtocol},
      {"https://x 协议错误", kProtocol},
      {"没有内置服务端地址，解密失败", kConfig},
      {"校验失败", ""},  // a second-sentence word alone is no marker
      {"更新日志返回 HTTP 404", ""},
      {"取软件名失败（code=3）", ""},
      {"响应过大（2097152 字节），已放弃", ""},
      // service words: lower-case as host_of gives them, case-sensitive
      {"无法连到 " + update_host, kUnreachable},
      {"无法连到 " + upper(update_host), ""},
      {"无法连到 " + core_settings().update_base_url, kUnreachable},
      // dotted quads
      {"连接 10.0.0.1 失败", kUnreachable},
      {"版本 5.5.0.1 已是最新", ""},
      {"Version 1.2.3.4", ""},
      {"Version: 1.2.3.4", kUnreachable},
      {"build 1.2.3.4 then 9.9.9.9", kUnreachable},
      {"1.2.3.4.5", kUnreachable},
      {"12345.1.1.1", kUnreachable},
      {"256.1.1.1", kUnreachable},
      {"1.2.3.4a", ""},
      {"1.2.3", ""},
      {"1..2.3.4", ""},
      {"a1.2.3.4", kUnreachable},
      {"010.001.1.1", kUnreachable},
      // paths
      {"C:/Users/a.exe", kUnreachable},
      {"C:\\Users\\a.exe", ""},
      {"1/2", ""},
      {"/a", ""},
      {"/12", ""},
      {"x /a1 y", kUnreachable},
      {"/_-", ""},
  };
  for (const auto& c : cases) {
    // An empty want stands for the text itself, so the first case {"", ""} checks that an empty
    // text comes back empty.
    std::string want = c.want.empty() ? c.text : c.want;
    EXPECT_EQ(user_error(c.text), want) << "text: " << c.text;
  }
}

TEST(UserError, HostOf) {
  // host_of lower-cases the host and drops the scheme, user info up to the last '@', the port,
  // path, query, fragment and surrounding spaces. "://" and "" yield no host at all.
  const struct {
    std::string address;
    std::optional<std::string> host;
  } cases[] = {
      {"https://user:pw@Example.COM:8443/a/b?c#d", "example.com"},
      {"Example.Org", "example.org"},
      {"example.org/path", "example.org"},
      {"://", std::nullopt},
      {"", std::nullopt},
      {"http://a@b@Host:1", "host"},
      {"  spaced.example  ", "spaced.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.address), c.host) << c.address;
}

TEST(UserError, VersionWordCountsCharactersNotBytes) {
  // Eight characters before the literal: "主程序" plus five more still fit.
  std::string t = "主程序版本号为 1.2.3.4";
  // These eight characters take 22 bytes in UTF-8 (seven three-byte characters and a space), so a
  // reach counted in bytes would miss the word.
  EXPECT_TRUE(ipv4_literal_at(t, t.find('1')));
  // The word lies nine characters back: out of reach.
  std::string far = "v.1234567 1.2.3.4";
  EXPECT_FALSE(ipv4_literal_at(far, far.find(" 1") + 1));
}

}  // namespace
}  // namespace tavo
