// An httplib TLS server on 127.0.0.1 with a test certificate, serving on a
// thread of its own from start () until it is destroyed.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "tests/unit/loopback.h"

namespace tavo::testutil {

class TlsHttpServer {
 public:
  explicit TlsHttpServer(const TestPki& pki) : srv(pki.cert.c_str(), pki.key.c_str()) {}
  ~TlsHttpServer() {
    if (!thread_.joinable()) return;
    srv.stop();
    thread_.join();
  }
  TlsHttpServer(const TlsHttpServer&) = delete;
  TlsHttpServer& operator=(const TlsHttpServer&) = delete;

  // After the handlers are set.
  void start() {
    port_ = srv.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int port() const { return port_; }

  httplib::SSLServer srv;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tavo::testutil
