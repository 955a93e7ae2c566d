/*
 * Tests fetching an image into a base64 data URL whose size limit comes from a kilobyte setting.
 * They check the limit and the JPEG and PNG signature sniffing directly, then run
 * fetch_image_data_url against a loopback server fixture, Pictures, that serves sized JPEGs, other
 * formats, an error status and an endless body. The last test goes through the command layer,
 * where the URL is trimmed, a Referer is chosen and maxKb is required.
 */
#include "src-native/imgdl/preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/text.h"
#include "tests/unit/command_call.h"
#include "tests/unit/loopback.h"

namespace tavo::imgdl {
namespace {

using testutil::RawServer;
using testutil::send_all;
using testutil::simple_response;

const std::string kJpeg("\xFF\xD8\xFF\xE0", 4);
const std::string kPng("\x89PNG\r\n\x1A\n", 8);

// Starts with the JPEG signature and pads with 'j' up to size bytes, so only the size varies
// between cases.
std::string jpeg_of(std::size_t size) {
  std::string b = kJpeg;
  b.resize(size, 'j');
  return b;
}

// The limit is max_kb × 1024, raised to a 1 KB floor and capped at 8 MiB: 800 gives 819200, both 0
// and 1 give 1024, and 8192 and above give 8388608. A JPEG is recognised from its first 3 bytes,
// while a PNG needs its full 8-byte signature. GIF and WEBP are not accepted.
TEST(ImagePreview, LimitAndSignatures) {
  EXPECT_EQ(preview_limit(0), 1024u);
  EXPECT_EQ(preview_limit(1), 1024u);
  EXPECT_EQ(preview_limit(800), 819200u);
  EXPECT_EQ(preview_limit(8192), 8388608u);
  EXPECT_EQ(preview_limit(100000), 8388608u);
  struct Case {
    std::string body;
    const char* want;
  };
  const Case cases[] = {
      {kJpeg, "image/jpeg"},
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string("\xFF\xD8", 2), ""},
      {kPng + "IHDR", "image/png"},
      {kPng.substr(0, 7), ""},
      {"GIF89a....", ""},
      {"RIFF\x10\0\0\0WEBPVP8 ", ""},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(sniff_image(k.body).value_or(""), k.want);
}

// Serves /n/<size> as a JPEG of that size, /png, /gif, /status, and /endless,
// a body without a declared length that never ends.
class Pictures : public ::testing::Test {
 protected:
  Pictures()
      : srv_([this](int fd, const std::string& head) {
          std::string t = testutil::request_target(head);
          if (t.rfind("/n/", 0) == 0)
            return send_all(fd, simple_response(200, jpeg_of(std::stoul(t.substr(3)))));
          if (t == "/png") return send_all(fd, simple_response(200, kPng + "IHDRdata"));
          if (t == "/gif") return send_all(fd, simple_response(200, "GIF89a0000"));
          if (t == "/status") return send_all(fd, simple_response(404, "nope"));
          // No Content-Length is sent and 64 KiB chunks go out until a send fails, meaning the
          // client has gone. sent_ counts the bytes, and endless_done_ tells the test that the
          // loop ended.
          if (t == "/endless") {
            if (!send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kJpeg)) return false;
            const std::string chunk(64 * 1024, 'x');
            while (send_all(fd, chunk)) sent_ += chunk.size();
            endless_done_ = true;
            return false;
          }
          return send_all(fd, simple_response(404, ""));
        }) {}
  std::string at(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(srv_.port()) + path;
  }
  std::atomic<std::size_t> sent_{0};
  std::atomic<bool> endless_done_{false};
  RawServer srv_;
};

TEST_F(Pictures, AnswersADataUrlWithinTheLimit) {
  struct Case {
    std::string path;
    uint32_t max_kb;
    std::string want;  // the media type, or the error
  };
  // Each size pair sits exactly on the limit and one byte past it, for the floor, for 800 KB and
  // for the cap.
  const Case cases[] = {
      {"/n/1024", 0, "image/jpeg"},
      {"/n/1025", 0, "图片太大，已跳过预览"},
      {"/n/819200", 800, "image/jpeg"},
      {"/n/819201", 800, "图片太大，已跳过预览"},
      {"/n/8388608", 100000, "image/jpeg"},
      {"/n/8388609", 100000, "图片太大，已跳过预览"},
      {"/png", 800, "image/png"},
      {"/gif", 800, "不是支持的图片格式"},
      {"/n/2", 800, "不是支持的图片格式"},
      {"/status", 800, "图片服务暂时不可用（返回异常状态码）"},
  };
  for (const auto& k : cases) {
    auto r = fetch_image_data_url(at(k.path), k.max_kb);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), k.want) << k.path;
      continue;
    }
    // A successful result is the media type prefix followed by the standard base64 of the exact
    // bytes served, with no line breaks.
    const std::string prefix = "data:" + k.want + ";base64,";
    ASSERT_EQ(r->rfind(prefix, 0), 0u) << k.path;
    std::string body = k.path == "/png" ? kPng + "IHDRdata" : jpeg_of(std::stoul(k.path.substr(3)));
    EXPECT_EQ(r->substr(prefix.size()), base64(body)) << k.path;
    EXPECT_EQ(r->find('\n'), std::string::npos);
  }
  // The png body is 16 bytes, well under the 1 KB floor, so even maxKb 1 accepts it.
  auto png = fetch_image_data_url(at("/png"), 1);
  ASSERT_TRUE(png.ok());
  EXPECT_EQ(*png, "data:image/png;base64,iVBORw0KGgpJSERSZGF0YQ==");
}

TEST_F(Pictures, StopsReadingOnePastTheLimit) {
  // Without a declared length the body would otherwise be read until the
  // transport's own cap.
  auto r = fetch_image_data_url(at("/endless"), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "图片太大，已跳过预览");
  // The server stops once the client has gone; what it got out is at most
  // what the sockets buffer, far below the transport's 100 MiB cap.
  for (int i = 0; i < 1000 && !endless_done_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(endless_done_);
  // The 32 MiB bound allows for socket buffers while still proving the reader stopped long before
  // the transport cap.
  EXPECT_LT(sent_.load(), 32u << 20);
}

// The expected Referer follows the host named in the h query even though the request goes to
// loopback. Without that host no Referer is sent, and the spaces and tab around the URL are
// trimmed first.
TEST_F(Pictures, TrimsTheAddressAndSendsTheRefererOfItsHost) {
  struct Case {
    std::string url;
    std::string referer;
  };
  const Case cases[] = {
      {"  " + at("/n/10?h=img.bing.com") + " \t", "https://cn.bing.com/"},
      {at("/n/10"), ""},
  };
  for (const auto& k : cases) {
    auto r = testing::call_command("fetch_image_data_url", json{{"url", k.url}, {"maxKb", 800}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value.get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
    EXPECT_EQ(testutil::header_of(srv_.last_head(), "Referer"), k.referer) << k.url;
  }
  // maxKb is required: leaving it out is an argument error, not a default.
  auto bad = testing::call_command("fetch_image_data_url", json{{"url", at("/n/10")}});
  EXPECT_EQ(bad.error.rfind("invalid args `maxKb` for command `fetch_image_data_url`", 0), 0u)
      << bad.error;
}

}  // namespace
}  // namespace tavo::imgdl
