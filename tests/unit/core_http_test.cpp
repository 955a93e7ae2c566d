/*
 * Exercises the core HTTP client end to end against loopback servers that write raw HTTP, so each
 * test controls the exact bytes, delays and closes a transfer meets. A Client is built from
 * Options, here mostly plain(), and each get returns a Response whose failure kind, status, body,
 * headers, url and error the tests check. RequestOptions add a body sink, a cancel flag, a
 * status-body cap, head-only mode or a per-request time limit. The test seam, installed through
 * SeamGuard, is process-wide state: it routes reserved host names to loopback ports, adds a test
 * CA and scales time limits, and it must be cleared again before later requests. Proxy parsing,
 * proxy choice and the quick address reader are tested as pure functions, and one death test
 * bounds memory while a server overstates its length.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/http.h"
#include "core/http_target.h"
#include "tests/unit/loopback.h"

namespace tavo::http {
namespace detail {
// Lets googletest print a Target as {scheme, host, port} when the comparison in the
// address-parsing test fails.
void PrintTo(const Target& t, std::ostream* os) {
  *os << "{" << t.scheme << ", " << t.host << ", " << t.port << "}";
}
}  // namespace detail

namespace {

using testutil::RawServer;
using testutil::send_all;
using testutil::simple_response;
using namespace std::chrono_literals;

Options plain() {
  Options o;
  o.proxy_mode = ProxyMode::None;
  o.user_agent = "TestAgent/1";
  o.head_timeout = 20s;
  o.body_timeout = 20s;
  o.max_body = 1000;
  return o;
}

// When creation fails, the failure is recorded and nullptr is returned.
std::shared_ptr<Client> make(Options o = plain()) {
  auto c = Client::create(std::move(o));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return c.ok() ? *c : nullptr;
}

std::string at(const RawServer& s, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + path;
}

// Installs a seam for one scope and installs an empty seam on exit. The seam is process-wide, so
// without this its routes, CA or time scale would reach later requests. Judging by its uses, the
// fields are host routes, a CA and a time-limit scale.
struct SeamGuard {
  explicit SeamGuard(testing::Seam s) { testing::set_seam(std::move(s)); }
  ~SeamGuard() { testing::set_seam({}); }
};

TEST(HttpTransport, SendsHeadersInListOrderWithEmptyRefererAndDefaults) {
  RawServer srv(
      [](int fd, const std::string&) { return send_all(fd, simple_response(200, "ok")); });
  auto c = make();
  auto r = c->get(at(srv, "/p?q=1"), {{"X-First", "1"}, {"Referer", ""}, {"X-Last", "z"}});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  std::string head = srv.last_head();
  EXPECT_EQ(head.rfind("GET /p?q=1 HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_EQ(testutil::header_of(head, "User-Agent"), "TestAgent/1");
  EXPECT_EQ(testutil::header_of(head, "Accept"), "*/*");
  EXPECT_EQ(testutil::header_of(head, "Referer"), "");
  EXPECT_EQ(testutil::header_of(head, "Accept-Encoding"), "<none>");
  EXPECT_EQ(testutil::header_of(head, "Cookie"), "<none>");
  auto first = head.find("X-First"), ref = head.find("Referer"), last = head.find("X-Last");
  EXPECT_TRUE(first < ref && ref < last) << head;

  // The request's own User-Agent and Accept replace the client's.
  r = c->get(at(srv, "/"), {{"Accept", "application/json"}, {"User-Agent", "Mine"}});
  ASSERT_TRUE(r.ok());
  head = srv.last_head();
  EXPECT_EQ(testutil::header_of(head, "User-Agent"), "Mine");
  EXPECT_EQ(testutil::header_of(head, "Accept"), "application/json");
  EXPECT_EQ(head.find("*/*"), std::string::npos) << head;
}

// The first response sets a cookie, but the second request carries none. The Set-Cookie header
// still comes back in the response's header list, with its value kept as sent.
TEST(HttpTransport, KeepsNoCookiesBetweenRequests) {
  RawServer srv([](int fd, const std::string&) {
    return send_all(fd, simple_response(200, "ok", "Set-Cookie: a=1; Path=/\r\n"));
  });
  auto c = make();
  ASSERT_TRUE(c->get(at(srv, "/"), {}).ok());
  auto r = c->get(at(srv, "/"), {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(testutil::header_of(srv.last_head(), "Cookie"), "<none>");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers.back(), (std::pair<std::string, std::string>{"Set-Cookie", "a=1; Path=/"}));
}

// Paths the server understands: /redir/N answers N more redirects before 200,
// /status/N answers N, /short promises more body than it sends.
bool routes(int fd, const std::string& head) {
  std::string t = testutil::request_target(head);
  if (t.rfind("/redir/", 0) == 0) {
    // 7 is the length of "/redir/". For example, /redir/3 answers three 302s (to /redir/2,
    // /redir/1 and /redir/0) before /redir/0 answers 200 "done".
    int n = std::stoi(t.substr(7));
    if (n == 0) return send_all(fd, simple_response(200, "done"));
    return send_all(fd,
                    simple_response(302, "", "Location: /redir/" + std::to_string(n - 1) + "\r\n"));
  }
  // 8 is the length of "/status/"; the number after it becomes the status code, and the body is
  // always "error page".
  if (t.rfind("/status/", 0) == 0)
    return send_all(fd, simple_response(std::stoi(t.substr(8)), "error page"));
  if (t == "/to-file")
    return send_all(fd, simple_response(302, "", "Location: file:///etc/hostname\r\n"));
  if (t == "/no-location") return send_all(fd, simple_response(302, ""));
  if (t == "/big-declared") return send_all(fd, simple_response(200, std::string(1001, 'x')));
  if (t == "/big-chunked") {
    send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each chunk is 0x190 = 400 bytes, so three chunks make 1200 bytes, over the 1000-byte cap
    // although no length was declared.
    for (int i = 0; i < 3; ++i) send_all(fd, "190\r\n" + std::string(400, 'y') + "\r\n");
    return send_all(fd, "0\r\n\r\n");
  }
  if (t == "/exact") return send_all(fd, simple_response(200, std::string(1000, 'x')));
  if (t == "/short") {
    // Declares 100 bytes and sends only the 9 of "only part".
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
    return false;
  }
  return send_all(fd, simple_response(200, "ok"));
}

// Ten redirects are followed and an eleventh fails before any head. Any non-2xx final status fails
// as Status with its code kept, including 304 and a 302 without Location. A redirect to file:,
// other schemes, text that is not an address and a closed port all fail before the head with
// status 0. Bodies over the cap fail as TooLarge with status 200, whether declared or chunked.
TEST(HttpTransport, FailureKinds) {
  RawServer srv(routes);
  auto c = make();
  struct Case {
    std::string url;
    Failure want;
    long status;
  };
  const std::string base = at(srv, "");
  const Case cases[] = {
      {base + "/redir/10", Failure::None, 200},
      {base + "/redir/11", Failure::BeforeHead, 0},
      {base + "/status/404", Failure::Status, 404},
      {base + "/status/500", Failure::Status, 500},
      {base + "/status/304", Failure::Status, 304},
      {base + "/no-location", Failure::Status, 302},
      {base + "/to-file", Failure::BeforeHead, 0},
      {"file:///etc/hostname", Failure::BeforeHead, 0},
      {"ftp://127.0.0.1/x", Failure::BeforeHead, 0},
      {"not a url", Failure::BeforeHead, 0},
      {"http://127.0.0.1:1/closed-port", Failure::BeforeHead, 0},
      {base + "/big-declared", Failure::TooLarge, 200},
      {base + "/big-chunked", Failure::TooLarge, 200},
      {base + "/exact", Failure::None, 200},
      {base + "/short", Failure::Body, 200},
  };
  for (const auto& k : cases) {
    auto r = c->get(k.url, {});
    EXPECT_EQ(r.failure, k.want) << k.url << ": " << r.error;
    EXPECT_EQ(r.status, k.status) << k.url;
    // url is always the address asked for, even after redirects.
    EXPECT_EQ(r.url, k.url);
    // Every failed result has an empty body and a non-empty error.
    if (!r.ok()) {
      EXPECT_TRUE(r.body.empty()) << k.url;
      EXPECT_FALSE(r.error.empty()) << k.url;
    }
  }
}

// A sink takes the body that Response::body would hold, and nothing of a
// redirect's own body; the limits and failures are the same.
TEST(HttpTransport, ASinkGetsTheFinalBodyUnderTheSameRules) {
  RawServer srv(routes);
  auto c = make();
  // put returning false, which happens when refuse is set, makes the request fail as a Body
  // failure.
  struct Collect : BodySink {
    std::string got;
    bool refuse = false;
    bool put(std::string_view b) override {
      got.append(b);
      return !refuse;
    }
  };
  const std::string base = at(srv, "");
  for (const char* path :
       {"/redir/10", "/exact", "/big-declared", "/big-chunked", "/short", "/status/404"}) {
    SCOPED_TRACE(path);
    // Each path is fetched once without a sink and once with one; the two results must agree on
    // failure and status, and the sink must get exactly the body the first fetch returned.
    auto plain_r = c->get(base + path, {});
    Collect sink;
    RequestOptions ro;
    ro.sink = &sink;
    auto r = c->get(base + path, {}, ro);
    EXPECT_EQ(r.failure, plain_r.failure);
    EXPECT_EQ(r.status, plain_r.status);
    EXPECT_TRUE(r.body.empty());
    if (plain_r.ok()) {
      EXPECT_EQ(sink.got, plain_r.body);
    }
    // Even for the too-large paths, the sink never receives more than the 1000-byte cap.
    EXPECT_LE(sink.got.size(), 1000u);
  }
  Collect refusing;
  refusing.refuse = true;
  RequestOptions ro;
  ro.sink = &refusing;
  auto r = c->get(base + "/exact", {}, ro);
  EXPECT_EQ(r.failure, Failure::Body);
  EXPECT_EQ(r.status, 200);
}

TEST(HttpTransport, RefusesHeadersThatWouldSplitTheRequest) {
  RawServer srv(routes);
  auto c = make();
  const testutil::RawServer* s = &srv;
  // CR, LF or NUL in a value, a space in a name and an empty name are each refused. heads()
  // staying empty shows that nothing reached the server.
  const Headers bad[] = {{{"X-A", "v\r\nX-Injected: 1"}},
                         {{"X-A", "v\nX"}},
                         {{"X-A", std::string("v\0w", 3)}},
                         {{"Bad Name", "v"}},
                         {{"", "v"}}};
  for (const auto& h : bad) {
    auto r = c->get(at(*s, "/"), h);
    EXPECT_EQ(r.failure, Failure::BeforeHead) << h[0].first;
  }
  EXPECT_EQ(srv.heads().size(), 0u);
}

TEST(HttpTransport, HeadAndBodyHaveSeparateLimits) {
  // Limits of 20 s scaled to 2 s; the server waits 70 % of a limit.
  SeamGuard seam({{}, "", 0.1});
  RawServer srv([](int fd, const std::string& head) {
    std::string t = testutil::request_target(head);
    if (t == "/slow-ok") {
      std::this_thread::sleep_for(1400ms);
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na");
      std::this_thread::sleep_for(1400ms);
      return send_all(fd, "b");
    }
    if (t == "/silent") {
      std::this_thread::sleep_for(3000ms);
      return false;
    }
    if (t == "/stall-body") {
      send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na");
      std::this_thread::sleep_for(3000ms);
      return false;
    }
    return send_all(fd, simple_response(200, "ok"));
  });
  auto c = make();
  auto r = c->get(at(srv, "/slow-ok"), {});
  EXPECT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "ab");
  auto t0 = std::chrono::steady_clock::now();
  r = c->get(at(srv, "/silent"), {});
  EXPECT_EQ(r.failure, Failure::BeforeHead);
  // /silent stays quiet for 3 s; the 2 s head limit must end the request before 2.9 s.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2900ms);
  r = c->get(at(srv, "/stall-body"), {});
  EXPECT_EQ(r.failure, Failure::Body);

  // An overall limit (the core library's kind) counts the body too.
  Options o = plain();
  // With no head or body limit, the overall 20 s limit (2 s after scaling) covers the whole 2.8 s
  // answer and fails it in the body. The per-request limit then gives far more than 2.8 s, with or
  // without the scaling.
  o.head_timeout = o.body_timeout = Millis(0);
  o.overall_timeout = 20s;
  auto overall = make(o);
  r = overall->get(at(srv, "/slow-ok"), {});
  EXPECT_EQ(r.failure, Failure::Body);
  r = overall->get(at(srv, "/slow-ok"), {}, RequestOptions{Millis(40000)});
  EXPECT_TRUE(r.ok()) << r.error;
}

// Holds the request unanswered (or after a part of the body) until the
// client goes away; 30 s at most.
bool stall_until_closed(int fd, const std::string& head) {
  // For /stall-body, the head and one of the two declared body bytes are sent first. poll then
  // waits up to 30 s for the socket to become readable, which happens when the client closes it.
  if (testutil::request_target(head) == "/stall-body")
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\na");
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 30000);
  return false;
}

TEST(HttpTransport, ACancelFlagCutsTheRequestOff) {
  RawServer srv(stall_until_closed);
  auto c = make();
  for (const char* path : {"/stall-head", "/stall-body"}) {
    SCOPED_TRACE(path);
    std::atomic<bool> cancel{false};
    RequestOptions ro;
    ro.cancel = &cancel;
    // Raises the flag 300 ms into the request, so the head case and the body case are both cut off
    // while waiting.
    std::thread raiser([&cancel] {
      std::this_thread::sleep_for(300ms);
      cancel.store(true);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = c->get(at(srv, path), {}, ro);
    raiser.join();
    EXPECT_EQ(r.failure, Failure::Cancelled) << r.error;
    EXPECT_TRUE(r.body.empty());
    // Well before the 20 s limits.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  // A flag already raised ends the request before it connects: the server's connection count does
  // not change.
  int before = srv.connections();
  std::atomic<bool> raised{true};
  RequestOptions ro;
  ro.cancel = &raised;
  EXPECT_EQ(c->get(at(srv, "/stall-head"), {}, ro).failure, Failure::Cancelled);
  EXPECT_EQ(srv.connections(), before);

  // A flag that stays down changes nothing.
  RawServer ok([](int fd, const std::string&) { return send_all(fd, simple_response(200, "ok")); });
  std::atomic<bool> down{false};
  ro.cancel = &down;
  auto r = c->get(at(ok, "/"), {}, ro);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "ok");
}

// A status failure's body comes back only when asked for, under its own cap
// and never through the sink; head_only ends a transfer once its head is in,
// whatever its body would do.
TEST(HttpTransport, StatusBodiesAndHeadOnly) {
  RawServer srv([](int fd, const std::string& head) {
    std::string t = testutil::request_target(head);
    if (t == "/status-chunked") {
      send_all(fd, "HTTP/1.1 403 X\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 3; ++i) send_all(fd, "190\r\n" + std::string(400, 'e') + "\r\n");
      return send_all(fd, "0\r\n\r\n");
    }
    if (t == "/status-cut") {
      send_all(fd, "HTTP/1.1 400 X\r\nContent-Length: 50\r\n\r\n{\"err");
      return false;
    }
    if (t == "/redir-stall") {
      // A 302 that sends 2 of its 10 declared body bytes, then stalls. In head-only mode the
      // redirect must be followed without waiting for that body.
      send_all(fd, "HTTP/1.1 302 X\r\nLocation: /stall-body\r\nContent-Length: 10\r\n\r\nab");
      return stall_until_closed(fd, head);
    }
    if (t == "/stall-body") return stall_until_closed(fd, head);
    return routes(fd, head);
  });
  auto c = make();
  struct Case {
    std::string path;
    std::size_t status_body_max;
    bool head_only;
    Failure want;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/status/400", 0, false, Failure::Status, 400, ""},
      {"/status/400", 64, false, Failure::Status, 400, "error page"},
      {"/status/400", 10, false, Failure::Status, 400, "error page"},
      {"/status/400", 9, false, Failure::Status, 400, ""},
      {"/status-chunked", 1200, false, Failure::Status, 403, std::string(1200, 'e')},
      {"/status-chunked", 1199, false, Failure::Status, 403, ""},
      {"/status-cut", 64, false, Failure::Status, 400, ""},
      // A success keeps the client's cap.
      {"/exact", 64, false, Failure::None, 200, std::string(1000, 'x')},
      {"/redir/2", 64, false, Failure::None, 200, "done"},
      // The 20 s body limit would fail these, were their bodies waited for.
      {"/stall-body", 0, true, Failure::None, 200, ""},
      {"/redir-stall", 0, true, Failure::None, 200, ""},
      {"/big-declared", 0, true, Failure::None, 200, ""},
      {"/status/404", 64, true, Failure::Status, 404, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.status_body_max) + (k.head_only ? " head" : ""));
    RequestOptions ro;
    ro.status_body_max = k.status_body_max;
    ro.head_only = k.head_only;
    auto r = c->get(at(srv, k.path), {}, ro);
    EXPECT_EQ(r.failure, k.want) << r.error;
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.body, k.body);
    // Every case, failures included, keeps the final response's headers.
    EXPECT_FALSE(r.headers.empty());
  }
  struct Collect : BodySink {
    std::string got;
    bool put(std::string_view b) override {
      got.append(b);
      return true;
    }
  } sink;
  RequestOptions ro;
  ro.status_body_max = 64;
  ro.sink = &sink;
  auto r = c->get(at(srv, "/status/400"), {}, ro);
  EXPECT_EQ(r.failure, Failure::Status);
  EXPECT_EQ(r.body, "error page");
  // A status body goes to r.body and never to the sink, even when a sink is given.
  EXPECT_EQ(sink.got, "");
  // A head-only answer leaves its headers, cookies among them.
  ro = {};
  ro.head_only = true;
  RawServer cookies([](int fd, const std::string& head) {
    send_all(fd, "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 5\r\n\r\n");
    return stall_until_closed(fd, head);
  });
  r = c->get(at(cookies, "/"), {}, ro);
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.headers.front(), (std::pair<std::string, std::string>{"Set-Cookie", "a=1"}));
}

TEST(HttpTransport, ReusesConnectionsAcrossRequestsAndThreads) {
  RawServer srv(
      [](int fd, const std::string&) { return send_all(fd, simple_response(200, "ok")); });
  auto c = make();
  // Twenty requests in a row share one connection.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c->get(at(srv, "/" + std::to_string(i)), {}).ok());
  EXPECT_EQ(srv.connections(), 1);

  // Eight workers, started afresh per page the way the download job does.
  for (int page = 0; page < 3; ++page) {
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int w = 0; w < 8; ++w)
      workers.emplace_back([&] {
        for (int i = 0; i < 10; ++i)
          if (!c->get(at(srv, "/pic"), {}).ok()) ++failures;
      });
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures, 0);
  }
  // At most 9 connections overall: the first one plus at most one per concurrent worker.
  // Connections are reused across pages even though each page starts new threads.
  EXPECT_LE(srv.connections(), 9);
}

// A caller alone gets the same pooled handle back for every request; nothing
// of one request may carry over into the next.
TEST(HttpTransport, NothingCarriesOverFromOneRequestToTheNext) {
  RawServer a([](int fd, const std::string&) { return send_all(fd, simple_response(200, "a")); });
  RawServer b([](int fd, const std::string&) { return send_all(fd, simple_response(200, "b")); });
  auto c = make();
  // A cancel flag is consulted only by the request that brought it.
  std::atomic<bool> flag{false};
  RequestOptions ro;
  ro.cancel = &flag;
  ASSERT_TRUE(c->get(at(a, "/"), {}, ro).ok());
  // The flag goes up after its own request has finished, and the next request, which brings no
  // flag, must not see it.
  flag = true;
  auto r = c->get(at(a, "/"), {});
  EXPECT_TRUE(r.ok()) << r.error;

  struct Step {
    Headers headers;
    std::string user_agent, x;  // as sent; "<none>" = not sent
  };
  // Each step's headers must show exactly what that step sent. An empty User-Agent goes out empty
  // instead of falling back to TestAgent/1, and X-A from an earlier step never reappears.
  const Step steps[] = {
      {{{"User-Agent", "Mine"}, {"X-A", "1"}}, "Mine", "1"},
      {{}, "TestAgent/1", "<none>"},
      {{{"X-A", "2"}}, "TestAgent/1", "2"},
      {{{"X-A", "2"}}, "TestAgent/1", "2"},
      {{{"X-A", "3"}}, "TestAgent/1", "3"},
      {{{"X-A", ""}, {"User-Agent", ""}}, "", ""},
      {{{"X-B", "4"}}, "TestAgent/1", "<none>"},
  };
  for (const auto& k : steps) {
    ASSERT_TRUE(c->get(at(a, "/"), k.headers).ok());
    std::string head = a.last_head();
    EXPECT_EQ(testutil::header_of(head, "User-Agent"), k.user_agent) << head;
    EXPECT_EQ(testutil::header_of(head, "X-A"), k.x) << head;
  }

  // The test seam's routes as they are at each request.
  const std::string pics = "http://pics.tavo.invalid/p";
  // The same client follows the seam's routes as they stand at each request, so the bodies go a,
  // b, a. Once the last guard is gone the reserved name no longer resolves.
  for (const RawServer* s : {&a, &b, &a}) {
    SeamGuard seam({{"pics.tavo.invalid:80:127.0.0.1:" + std::to_string(s->port())}, "", 1.0});
    r = c->get(pics, {});
    EXPECT_EQ(r.body, s == &a ? "a" : "b") << r.error;
  }
  r = c->get(pics, {});
  EXPECT_NE(r.error.find("Could not resolve host"), std::string::npos) << r.error;

  // The environment's proxy by each request's scheme.
  RawServer proxy(
      [](int fd, const std::string&) { return send_all(fd, simple_response(403, "no tunnels")); });
  // Clears every proxy variable, then sets HTTPS_PROXY only while the client is created. The
  // requests below show the client kept what it read at creation.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    unsetenv(v);
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  Options o = plain();
  o.proxy_mode = ProxyMode::Environment;
  auto env = make(o);
  unsetenv("HTTPS_PROXY");
  for (int round = 0; round < 2; ++round) {
    r = env->get(at(a, "/"), {});
    EXPECT_EQ(r.body, "a") << r.error;
    // Plain HTTP goes straight to server a, while HTTPS goes through the proxy. The proxy refuses
    // the tunnel with 403, so the request fails before its head, and the proxy sees exactly one
    // CONNECT per round.
    EXPECT_EQ(env->get("https://127.0.0.1:1/", {}).failure, Failure::BeforeHead);
    EXPECT_EQ(proxy.heads().size(), round + 1u);
  }
  EXPECT_EQ(proxy.last_head().rfind("CONNECT 127.0.0.1:1 ", 0), 0u) << proxy.last_head();
}

TEST(HttpTransport, ExplicitProxyCarriesEveryRequest) {
  RawServer proxy(
      [](int fd, const std::string&) { return send_all(fd, simple_response(200, "via")); });
  // In environment mode a NO_PROXY of "*" would exempt every host; explicit mode still uses its
  // proxy.
  setenv("NO_PROXY", "*", 1);  // never consulted in this mode
  Options o = plain();
  o.proxy_mode = ProxyMode::Explicit;
  o.proxy = "127.0.0.1:" + std::to_string(proxy.port());
  auto c = make(o);
  unsetenv("NO_PROXY");
  auto r = c->get("http://wall.tavo.invalid/a?b=1", {});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, "via");
  // Through a plain HTTP proxy the request target is the full address, and Host names the origin
  // rather than the proxy.
  EXPECT_EQ(testutil::request_target(proxy.last_head()), "http://wall.tavo.invalid/a?b=1");
  EXPECT_EQ(testutil::header_of(proxy.last_head(), "Host"), "wall.tavo.invalid");

  o.proxy = "ftp://127.0.0.1:1";
  // A proxy with an unsupported scheme is rejected when the client is created.
  EXPECT_FALSE(Client::create(o).ok());
}

TEST(HttpTransport, ParseProxy) {
  struct Case {
    std::string in;
    std::string out;  // "" = unusable
  };
  // Normalisation: the scheme is lowercased, no scheme means http, missing ports default to 80,
  // 443 or 1080 by scheme, credentials are kept and a "/" is appended. An unsupported scheme, a
  // missing host, a non-numeric port and empty input are rejected.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://proxy.lan", "http://proxy.lan:80/"},
      {"https://proxy.lan", "https://proxy.lan:443/"},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080/"},
      {"socks5h://h:9", "socks5h://h:9/"},
      {"socks4://h", "socks4://h:1080/"},
      {"socks4a://h", "socks4a://h:1080/"},
      {"HTTP://proxy.lan:3128", "http://proxy.lan:3128/"},
      {"127.0.0.1:7890", "http://127.0.0.1:7890/"},
      {"user:pw@h:1", "http://user:pw@h:1/"},
      {"ftp://h:21", ""},
      {"http://", ""},
      {"http://h:notaport", ""},
      {"", ""},
  };
  for (const auto& k : cases) {
    auto p = parse_proxy(k.in);
    if (k.out.empty())
      EXPECT_FALSE(p.ok()) << k.in << " -> " << (p.ok() ? *p : "");
    else
      EXPECT_EQ(p.ok() ? *p : "ERR " + p.error(), k.out) << k.in;
  }
}

TEST(HttpTransport, EnvironmentProxyChoiceByScheme) {
  struct Case {
    EnvProxy env;
    std::string url;
    std::string want;
  };
  EnvProxy both;
  both.http = "h:1";
  both.https = "s:2";
  both.all = "socks5://a";
  EnvProxy only_all;
  only_all.all = "a:3";
  EnvProxy blank_own = only_all;
  blank_own.https = "  ";
  EnvProxy cgi = both;
  cgi.cgi = true;
  const Case cases[] = {
      {both, "http://x/", "http://h:1/"},
      {both, "https://x/", "http://s:2/"},
      {only_all, "http://x/", "http://a:3/"},
      {only_all, "https://x/", "http://a:3/"},
      {blank_own, "https://x/", "http://a:3/"},
      {cgi, "http://x/", ""},
      {EnvProxy{}, "http://x/", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(k.env.proxy_for(k.url), k.want) << k.url;
}

TEST(HttpTransport, SeamRoutesAHostToLoopbackAndTrustsTheTestCa) {
  testutil::TestPki pki("img.tavo.invalid");
  ASSERT_TRUE(pki.ok);
  // A TLS server whose certificate is issued for img.tavo.invalid by the test CA. Its handler
  // echoes the Host header, to show the name, not the loopback address, was sent.
  httplib::SSLServer srv(pki.cert.c_str(), pki.key.c_str());
  srv.Get("/pic", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("host=" + req.get_header_value("Host"), "text/plain");
  });
  srv.set_keep_alive_timeout(1);
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(10ms);

  auto c = make();
  const std::string url = "https://img.tavo.invalid/pic";
  {
    // Routes the name's port 443 to the loopback server's port and trusts the test CA for this
    // block only.
    SeamGuard seam({{"img.tavo.invalid:443:127.0.0.1:" + std::to_string(port)}, pki.ca, 1.0});
    auto r = c->get(url, {});
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.body, "host=img.tavo.invalid");
  }
  {
    // Without the test CA the server's certificate is not trusted.
    SeamGuard seam({{"img.tavo.invalid:443:127.0.0.1:" + std::to_string(port)}, "", 1.0});
    EXPECT_EQ(c->get(url, {}).failure, Failure::BeforeHead);
  }
  {
    // Unrouted, a reserved name fails at once instead of going to the resolver.
    SeamGuard seam({{}, pki.ca, 1.0});
    // Unrouted reserved names fail with "Could not resolve host", whatever their case or trailing
    // dot, and so does the bare name "invalid". The error also quotes the address, since it
    // contains "://".
    for (std::string u :
         {url, std::string("http://IMG.tavo.INVALID./pic"), std::string("http://invalid/")}) {
      auto r = c->get(u, {});
      EXPECT_EQ(r.failure, Failure::BeforeHead) << u;
      EXPECT_NE(r.error.find("Could not resolve host"), std::string::npos) << r.error;
      EXPECT_NE(r.error.find("://"), std::string::npos) << r.error;
    }
  }
  // The server is stopped before its listening thread is joined.
  srv.stop();
  t.join();
}

// The quick reading of plain addresses must agree with libcurl's parser on
// scheme, host and port; every other address must be left to libcurl.
TEST(HttpTransport, PlainAddressesAreReadAsLibcurlReadsThem) {
  struct Case {
    std::string url;
    bool plain;  // read without libcurl's parser
  };
  // Only ordinary addresses take the quick path: a lowercase or uppercase http(s) scheme, a dotted
  // name or a canonical dotted quad, a port from 1 to 65535 without leading zeros, and a path.
  // Trailing dots, empty ports, missing paths, IPv6, user info, spaces, control or non-ASCII
  // bytes, other IPv4 spellings, underscores and .invalid names go to libcurl.
  const Case cases[] = {
      {"http://127.0.0.1:8080/s/1.jpg", true},
      {"https://img.example.com/a/b.jpg?w=1&h=2#frag", true},
      {"HTTPS://Img.Example.COM/x", true},
      {"hTtP://host-1.example.org:1/", true},
      {"http://h.example:65535/p", true},
      {"http://localhost/", true},
      {"http://a.b.c.example/%zz/..%2f/~!$&'()*+,;=:@[]\\^`{|}", true},
      {"http://255.255.255.255/", true},
      {"http://example.com./", false},
      {"http://h:0/", false},
      {"http://h:65536/", false},
      {"http://h:080/", false},
      {"http://h:/", false},
      {"http://h:8x/", false},
      {"http://h", false},
      {"http://h:80", false},
      {"http://h?q=/", false},
      {"http://h#f/", false},
      {"http:///p", false},
      {"http:/h/p", false},
      {"http://[::1]:8080/p", false},
      {"http://[fe80::1%25eth0]/", false},
      {"http://user:pw@h/p", false},
      {"http://h@evil.example/", false},
      {"http://h/with space", false},
      {"http://h/tab\there", false},
      {"http://h/\x7f", false},
      {"http://h/caf\xc3\xa9", false},
      {"http://ex ample.com/", false},
      {"http://127.1/", false},
      {"http://2130706433/", false},
      {"http://0x7f.0.0.1/", false},
      {"http://0177.0.0.1/", false},
      {"http://127.0.0.01/", false},
      {"http://256.0.0.1/", false},
      {"http://1.2.3.4.5/", false},
      {"http://1a.example.com/", true},
      {"http://img.tavo.invalid/p", false},
      {"https://IMG.tavo.INVALID./p", false},
      {"http://invalid/", false},
      {"http://invalidator.example/", false},
      {"http://h_1.example/", false},
      {"ftp://h/p", false},
      {"file:///etc/hostname", false},
      {"httpx://h/", false},
      {"https:/h/", false},
      {"//h/p", false},
      {"h/p", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.url);
    auto plain = detail::parse_plain_target(k.url);
    auto curl = detail::parse_target_with_curl(k.url);
    EXPECT_EQ(plain.has_value(), k.plain);
    if (plain) {
      EXPECT_FALSE(curl.scheme.empty());
      EXPECT_EQ(plain->scheme, curl.scheme);
      EXPECT_EQ(plain->host, curl.host);
      EXPECT_EQ(plain->port, curl.port);
    }
    // Whichever path parse_target takes, its result must equal libcurl's for every input.
    EXPECT_EQ(detail::parse_target(k.url), curl);
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// The address space this process holds now, in bytes.
rlim_t address_space_now() {
  std::ifstream status("/proc/self/status");
  for (std::string l; std::getline(status, l);)
    if (l.rfind("VmSize:", 0) == 0) return std::strtoull(l.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}
#endif

// 64 transfers at once whose server declares 99,000,000 bytes and sends 20 KB.
// Exits 0 when every one ends as a body cut short, not as a memory failure.
void fetch_from_a_liar(int port) {
#if !defined(__SANITIZE_ADDRESS__)
  // Room for 128 thread stacks and the bytes that really come, far less than
  // the 6 GB declared.
  // One malloc arena: each further one would reserve 64 MiB per thread.
  mallopt(M_ARENA_MAX, 1);
  // Caps the address space at the current size plus 3 GiB (3 << 30). 64 buffers sized from the
  // declared 99,000,000 bytes would need about 6.3 GB and could not be allocated.
  rlim_t cap = address_space_now() + (rlim_t{3} << 30);
  rlimit limit{cap, cap};
  // Exit codes 2, 3 and 4 mark setup failures, kept apart from 1, where some transfer ended the
  // wrong way.
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
#endif
  Options o = plain();
  // 100 MiB (104,857,600 bytes) is above the declared 99,000,000, so the cap never rejects the
  // declared length, and only buffering by the declared length could exhaust memory.
  o.max_body = 100u << 20;
  auto c = Client::create(o);
  if (!c.ok()) std::_Exit(3);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  try {
    for (int i = 0; i < 64; ++i)
      threads.emplace_back([&, i] {
        auto r =
            (*c)->get("http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(i), {});
        // The expected end: a body failure whose error starts "transfer closed", with nothing kept
        // in the body.
        if (r.failure == Failure::Body && r.error.rfind("transfer closed", 0) == 0 &&
            r.body.empty())
          ++good;
        else
          std::fprintf(stderr, "unexpected: %s\n", r.error.c_str());
      });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "no thread: %s (%zu running)\n", e.what(), threads.size());
    std::_Exit(4);
  }
  for (auto& t : threads) t.join();
  // _Exit ends the death-test child at once, without running destructors or returning to
  // googletest.
  std::_Exit(good == 64 ? 0 : 1);
}

TEST(HttpTransport, ADeclaredLengthIsNotTrustedForMemory) {
  RawServer srv([](int fd, const std::string&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 99000000\r\n\r\n" + std::string(20000, 'x'));
    // Keeps each connection open after 20,000 of the declared bytes, so all 64 transfers hold
    // their buffers at the same time.
    std::this_thread::sleep_for(2s);  // all 64 transfers hold their buffers at once
    return false;
  });
  // The threadsafe style runs the child by re-executing the test binary, which is needed because
  // the server thread is already running. The child's mallopt and address-space limit never touch
  // this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves terabytes of address space, so no address-space
  // limit can bound this build; its allocator refuses large blocks instead.
  setenv("ASAN_OPTIONS", "detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=64", 1);
#endif
  EXPECT_EXIT(fetch_from_a_liar(srv.port()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavo::http
