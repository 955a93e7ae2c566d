// Shared utilities: Unicode trim, UTF-8 checks, version comparison, decoding
// of ANSI text, and the application identity.
#include "core/text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ansi.h"
#include "core/api.h"
#include "src-native/identity.h"

namespace tavo {
namespace {

// trim strips Unicode White_Space from both ends, including U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"  abc  ", "abc"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u3000岚栖馆\u3000", "岚栖馆"},
      {"\u00A0\u0085a b\u2028\u2029", "a b"},
      {"\u1680\u2000\u200A\u202F\u205Fz\u2007", "z"},
      // Not white space: zero-width space and byte-order mark stay.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"   ", ""},
      {"\u3000\u3000", ""},
      // Stray bytes are not white space and stop the trim.
      {" \xFF ", "\xFF"},
      {" a\xE3\x80 ", "a\xE3\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

// Only ASCII letters change case: other bytes, UTF-8 included, stay.
TEST(AsciiCase, LowerAndCompare) {
  // The characters @ [ ` { sit just outside the letter ranges and must stay as they are.
  EXPECT_EQ(ascii_lower("Content-LENGTH: 5 AZ@[`{"), "content-length: 5 az@[`{");
  EXPECT_EQ(ascii_lower("ÄÖ猫 ABC"), "ÄÖ猫 abc");
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Only ASCII letters are folded, so lengths must match and Ä against ä differs.
  const Case cases[] = {
      {"Set-Cookie", "set-cookie", true}, {"HTTPS", "https", true}, {"", "", true},
      {"location", "locations", false},   {"@", "`", false},        {"Ä", "ä", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " " << c.b;
}

TEST(Utf8, ValidityAndLossyDecoding) {
  // Overlong forms, surrogates and code points above U+10FFFF are invalid, and each of their bytes
  // becomes its own U+FFFD.
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"", true, ""},
      {"图片 abc", true, "图片 abc"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xFF", false, "\uFFFD"},
      {"a\xC3", false, "a\uFFFD"},
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xE5\x9B", false, "\uFFFD"},  // truncated: one maximal subpart
      {"\xE5\x9Bx", false, "\uFFFDx"},
      {"\xD6\xD0\xCE\xC4", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Base64, StandardAlphabetPadded) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"\xFB\xFF", "+/8="},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
      {"\xFF\xD8", "/9g="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
  // Long enough to be encoded in more than one piece: still one text, padded
  // only at its end.
  std::string in, want;
  // 3.6 MB of input; the trailing a must produce YQ== only at the very end. EXPECT_TRUE on ==
  // avoids printing the huge strings if it fails.
  for (int i = 0; i < 1200000; ++i) in += "abc", want += "YWJj";
  EXPECT_TRUE(base64(in + "a") == want + "YQ==");
}

TEST(VersionCmp, DigitRuns) {
  // Runs of digits are compared as numbers and everything else is ignored, with a missing run
  // counting as 0. For example, ver2 against 1.9 compares 2 with 1. A run too large for uint64 is
  // dropped, so twenty nines then .1 equals 1. Full-width digits are not digits.
  const std::string nines(20, '9');
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2", "1.2.0", 0},
      {"1.10", "1.9", 1},
      {"5.5", "5.5.1", -1},
      {"ver2", "1.9", 1},
      {"1.0-beta2", "1.0", 1},
      {"", "0.0", 0},
      {"abc", "", 0},
      {nines + ".1", "1", 0},
      {"18446744073709551615", "18446744073709551614", 1},
      {"18446744073709551616", "", 0},
      {"\uFF15.\uFF15", "", 0},
      {"2", "10", -1},
      {"007", "7", 0},
      {"v1_2", "1.3", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_cmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Every case is also checked with its arguments swapped, so the comparison must be
    // antisymmetric.
    EXPECT_EQ(version_cmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

class AnsiTest : public ::testing::Test {
 protected:
  // The code page is process-wide state, so each test restores GB18030 for the next one.
  void TearDown() override { set_ansi_code_page("GB18030"); }
};

TEST_F(AnsiTest, DecodesByCodePage) {
  struct Case {
    std::string code_page, in, out;
  } cases[] = {
      {"GB18030", "图片", "图片"},
      {"GB18030", "", ""},
      {"GB18030", "\xD6\xD0\xCE\xC4", "中文"},
      // Bytes of the code page that happen to be valid UTF-8 are UTF-8.
      {"GB18030", "\xCD\xBC\xC6\xAC", "\u037C\u01AC"},
      {"GB18030", "ab\xD6\xD0\xFF", "ab中\uFFFD"},
      {"GB18030", "\xD6\xD0\xD6", "中\uFFFD"},              // truncated last character
      {"GB18030", "\x81\x30\x81\x30\xFF", "\u0080\uFFFD"},  // four-byte form
      {"CP1252", "\xFF", "\u00FF"},
      {"CP1252", "caf\xE9 \x80", "café €"},
  };
  for (const auto& c : cases) {
    set_ansi_code_page(c.code_page);
    EXPECT_EQ(decode_ansi(c.in), c.out) << c.code_page << " " << c.in;
  }
}

TEST_F(AnsiTest, UnknownCodePageFallsBackToReplacement) {
  set_ansi_code_page("NO-SUCH-CODE-PAGE");
  EXPECT_EQ(decode_ansi("a\xFF"), "a\uFFFD");
  // With an unknown code page, each UTF-8 byte outside ASCII becomes ?, so the three-byte 中 turns
  // into three question marks.
  EXPECT_EQ(encode_ansi("a中"), "a???");
}

TEST_F(AnsiTest, EncodesWithQuestionMarks) {
  // A character the code page cannot hold, or an invalid input byte, becomes one ?.
  struct Case {
    std::string code_page, in, out;
  } cases[] = {
      {"GB18030", "中文 ok", "\xD6\xD0\xCE\xC4 ok"},
      {"GB18030",
       "a\xFF"
       "b",
       "a?b"},
      {"CP1252", "café 中", "caf\xE9 ?"},
      {"CP1252", "中文", "??"},
  };
  for (const auto& c : cases) {
    set_ansi_code_page(c.code_page);
    EXPECT_EQ(encode_ansi(c.in), c.out) << c.code_page << " " << c.in;
  }
}

TEST(Identity, BlankFieldsTakeDefaults) {
  auto id = app_identity();
  EXPECT_EQ(id.soft_id, "velmo");
  EXPECT_EQ(id.soft_name, "岚栖馆");
  EXPECT_EQ(default_soft_id(), "velmo");

  struct Case {
    std::string soft_name, want;
  } cases[] = {
      {"   ", "岚栖馆"},
      {"\u3000", "岚栖馆"},
      {" X ", " X "},
  };
  for (const auto& c : cases) {
    auto base = core_settings();
    base.soft_name = c.soft_name;
    EXPECT_EQ(app_identity_of(base).soft_name, c.want);
  }
}

TEST(CoreSettingsRecord, AddressesNeverLeaveTheMachine) {
  auto s = core_settings();
  EXPECT_EQ(s.version, "5.5");
  EXPECT_EQ(s.txt_dns_server, "127.0.0.1");
  EXPECT_EQ(s.soft_id, "");
  EXPECT_EQ(s.soft_name, "");
  ASSERT_EQ(s.server_urls.size(), 2u);
  // Takes the text between the scheme and the first / or :.
  auto host_of = [](const std::string& url) {
    auto rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find_first_of("/:"));
    return rest;
  };
  auto under_invalid = [](const std::string& host) {
    // Requiring more than 8 characters makes sure there is a label before .invalid, a name
    // reserved never to resolve.
    return host.size() > 8 && host.compare(host.size() - 8, 8, ".invalid") == 0;
  };
  for (const auto& u : s.server_urls) EXPECT_TRUE(under_invalid(host_of(u))) << u;
  for (const auto* u : {&s.update_base_url, &s.help_url_base, &s.ip_url, &s.visit_url})
    EXPECT_TRUE(under_invalid(host_of(*u))) << *u;
  EXPECT_TRUE(under_invalid(s.ip_txt_domain));
  EXPECT_EQ(s.update_base_url.rfind("https://", 0), 0u);
  EXPECT_TRUE(under_invalid(host_of(logo_url())));
  // logo_url is derived from update_base_url.
  EXPECT_EQ(logo_url(), s.update_base_url + "/1/logo.png");
  EXPECT_EQ(s.help_url_base.rfind("https://", 0), 0u);
  EXPECT_EQ(s.ip_url.rfind("https://", 0), 0u);
  EXPECT_EQ(s.ip_url.back(), '/');
  EXPECT_EQ(s.visit_url.rfind("http://", 0), 0u);
  EXPECT_NE(s.visit_url.find("/getfangkeip.php"), std::string::npos);
}

TEST(ExeDir, IsTheFolderOfThisProgram) {
  auto dir = exe_dir();
  // The folder must hold this very test binary.
  EXPECT_TRUE(std::filesystem::exists(dir / "text_test")) << dir;
  EXPECT_EQ(exe_dir_text(), dir.string());
}

}  // namespace
}  // namespace tavo
