// soft_info against loopback software-name services, through the transport's
// routing seam, and through the library's dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/api.h"
#include "core/capi.h"
#include "core/http.h"
#include "core/methods.h"
#include "tests/unit/loopback.h"
#include "tests/unit/tls_http_server.h"

namespace tavo {
namespace {

using namespace std::chrono_literals;

std::string host_port(const std::string& url) {
  // Expects the URL to have a scheme and no path after the port.
  return url.substr(url.find("://") + 3);  // "host:443"
}
std::string host_only(const std::string& url) {
  auto hp = host_port(url);
  return hp.substr(0, hp.find(':'));
}

// A TLS server that answers /softname with what the test sets.
class NameServer {
 public:
  explicit NameServer(const testutil::TestPki& pki) : server_(pki) {
    // The handler runs on server threads, so it reads and writes the shared fields under mu_.
    server_.srv.Get("/softname", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_target_ = req.target;
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.start();
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    // Clearing last_target_ makes each case check the request it caused, not one from an earlier
    // case.
    last_target_.clear();
  }
  std::string last_target() {
    std::lock_guard lock(mu_);
    return last_target_;
  }
  int port() const { return server_.port(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::string last_target_;
  testutil::TlsHttpServer server_;  // last: it stops before the rest goes
};

// Installs a transport routing seam for one scope and clears it on exit, so routes cannot leak
// from one test into the next.
struct SeamGuard {
  explicit SeamGuard(http::testing::Seam s) { http::testing::set_seam(std::move(s)); }
  ~SeamGuard() { http::testing::set_seam({}); }
};

int closed_port() {
  // The server binds a free port and closes when it goes out of scope, leaving a port where
  // connections are refused.
  testutil::RawServer s([](int, const std::string&) { return false; });
  return s.port();  // closed once `s` is gone
}

// Reported when no service gives a usable answer; it also replaces a service message that contains
// a link.
const std::string kUnreachable = "服务器连不上，请检查网络后重试";

class SoftInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto urls = core_settings().server_urls;
    // Exactly two service URLs are expected, and each host gets its own PKI so that each server
    // presents a certificate for the name the client asks for.
    ASSERT_EQ(urls.size(), 2u);
    first_ = urls[0];
    second_ = urls[1];
    pki1_ = std::make_unique<testutil::TestPki>(host_only(first_));
    pki2_ = std::make_unique<testutil::TestPki>(host_only(second_));
    ASSERT_TRUE(pki1_->ok && pki2_->ok);
    cas_ = pki1_->dir / "both-ca.pem";
    // Both CA certificates are joined into one bundle so the client trusts both servers.
    std::ofstream(cas_) << std::ifstream(pki1_->ca).rdbuf() << std::ifstream(pki2_->ca).rdbuf();
    one_ = std::make_unique<NameServer>(*pki1_);
    two_ = std::make_unique<NameServer>(*pki2_);
  }

  http::testing::Seam route(int first_port, int second_port) const {
    // Sends each service's host:port to a loopback port and names the CA bundle to trust.
    return {{host_port(first_) + ":127.0.0.1:" + std::to_string(first_port),
             host_port(second_) + ":127.0.0.1:" + std::to_string(second_port)},
            cas_.string(),
            1.0};
  }

  std::string first_, second_;
  std::unique_ptr<testutil::TestPki> pki1_, pki2_;
  std::filesystem::path cas_;
  std::unique_ptr<NameServer> one_, two_;
};

TEST_F(SoftInfo, OutcomesOfTheFirstService) {
  const struct {
    // Rules the cases fix: only an integer code 0 with a name that is not empty after trimming
    // counts as a server answer. Code 0 without a name falls back to config with a fixed note.
    // Other codes report msg when it is not empty, else a text carrying the code. A code that is
    // not an integer is reported as -1.
    int status;
    std::string body;
    std::string envelope;
  } cases[] = {
      {200, R"({"code":0,"soft_name":"  塔沃\u3000"})",
       R"({"data":{"error":"","from":"server","soft_id":"velmo","soft_name":"塔沃"},"ok":true})"},
      {200, R"({"code":0,"soft_name":""})",
       R"({"data":{"error":"服务端没配置这个软件id 的软件名，已用本地配置","from":"config",)"
       R"("soft_id":"velmo","soft_name":""},"ok":true})"},
      {200, R"({"code":0})",
       R"({"data":{"error":"服务端没配置这个软件id 的软件名，已用本地配置","from":"config",)"
       R"("soft_id":"velmo","soft_name":""},"ok":true})"},
      {200, R"({"code":3})",
       R"({"data":{"error":"取软件名失败（code=3）","from":"config","soft_id":"velmo","soft_name":""},"ok":true})"},
      {200, R"({"code":"0","soft_name":"x"})",
       R"({"data":{"error":"取软件名失败（code=-1）","from":"config","soft_id":"velmo","soft_name":""},"ok":true})"},
      {200, R"({"code":1.0,"msg":""})",
       R"({"data":{"error":"取软件名失败（code=-1）","from":"config","soft_id":"velmo","soft_name":""},"ok":true})"},
      {200, R"({"code":-7,"msg":"软件已停用"})",
       R"({"data":{"error":"软件已停用","from":"config","soft_id":"velmo","soft_name":""},"ok":true})"},
      {200, R"({"code":9,"msg":"请访问 https://names1.example 查询"})",
       R"({"data":{"error":"服务器连不上，请检查网络后重试","from":"config","soft_id":"velmo","soft_name":""},"ok":true})"},
  };
  // The second service is routed to a closed port, so every outcome comes from the first.
  SeamGuard seam(route(one_->port(), closed_port()));
  for (const auto& c : cases) {
    one_->answer(c.status, c.body);
    EXPECT_EQ(capi::answer_request(R"({"method":"soft_info","soft_id":" velmo "})"), c.envelope)
        << c.body;
    // The padded soft_id is trimmed before it is put in the query.
    EXPECT_EQ(one_->last_target(), "/softname?soft_id=velmo");
  }
}

TEST_F(SoftInfo, FailuresNeverShowTheServiceAndMoveOnToTheNext) {
  const struct {
    const char* name;
    int status;
    std::string body;
  } broken[] = {
      {"status 500", 500, R"({"code":0,"soft_name":"x"})"},
      {"not JSON", 200, "<html>"},
      {"not an object", 200, "[1]"},
      {"too deep", 200, std::string(1000, '[') + std::string(1000, ']')},
  };
  // Each broken answer is tried twice: once with a working second service, which must win, and
  // once with nothing else reachable, which must look like a dead network.
  for (const auto& b : broken) {
    SCOPED_TRACE(b.name);
    one_->answer(b.status, b.body);
    two_->answer(200, R"({"code":0,"soft_name":"第二"})");
    {
      SeamGuard seam(route(one_->port(), two_->port()));
      auto info = core_soft_info(make_core_context("velmo"));
      EXPECT_EQ(info["from"], "server");
      EXPECT_EQ(info["soft_name"], "第二");
      // server names the URL that gave the answer.
      EXPECT_EQ(info["server"], second_);
    }
    {
      SeamGuard seam(route(one_->port(), closed_port()));
      auto info = core_soft_info(make_core_context("velmo"));
      EXPECT_EQ(info["from"], "config");
      EXPECT_EQ(info["error"], kUnreachable);
      // No server is named when the result comes from config.
      EXPECT_EQ(info["server"], "");
    }
  }
  // An unreachable first service: the second one answers.
  SeamGuard seam(route(closed_port(), two_->port()));
  two_->answer(200, R"({"code":0,"soft_name":"第二"})");
  EXPECT_EQ(core_soft_info(make_core_context("a b/c"))["soft_name"], "第二");
  // The soft id is percent-encoded in the query: space becomes %20 and slash becomes %2F.
  EXPECT_EQ(two_->last_target(), "/softname?soft_id=a%20b%2Fc");
}

TEST_F(SoftInfo, NothingReachableAnswersConfigWithoutServer) {
  // Even with both services unreachable, the dispatcher still answers ok with a config result.
  SeamGuard seam(route(closed_port(), closed_port()));
  EXPECT_EQ(
      capi::answer_request(R"({"method":"soft_info","soft_id":"velmo"})"),
      R"({"data":{"error":"服务器连不上，请检查网络后重试","from":"config","soft_id":"velmo","soft_name":""},"ok":true})");
}

}  // namespace
}  // namespace tavo
