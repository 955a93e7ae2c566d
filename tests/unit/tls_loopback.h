// TLS loopback servers for the image channels' tests: a raw HTTPS server that
// records each request head as it arrived (header order included), a test
// authority whose one certificate names several hosts, and an HTTP proxy that
// tunnels CONNECT to a fixed loopback port. 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/loopback.h"

namespace tavo::testutil {

// A throwaway authority and one server certificate for all `hosts`.
struct MultiHostPki {
  std::filesystem::path dir;
  std::string ca, cert, key;
  bool ok = false;

  explicit MultiHostPki(const std::vector<std::string>& hosts) {
    char tmpl[] = "/tmp/tavo-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ca = (dir / "ca.pem").string();
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    std::string san;
    for (const auto& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    std::string cmd =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TavoTestCA"
        " -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=tavo-test"
        " -keyout server.key -out server.csr >/dev/null 2>&1"
        " && printf 'subjectAltName=" +
        san +
        "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~MultiHostPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Listens on 127.0.0.1:0; calls `on_accept` with each connection on its own
// thread. Shuts every connection down when destroyed.
class Acceptor {
 public:
  using OnAccept = std::function<void(int fd)>;
  explicit Acceptor(OnAccept f) : on_accept_(std::move(f)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Acceptor() { stop(); }
  void stop() {
    if (stop_.exchange(true)) return;
    thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
    ::close(lfd_);
  }
  int port() const { return port_; }
  bool stopping() const { return stop_; }
  // Extra descriptors to shut down at the end (a proxy's upstream side).
  void track(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { on_accept_(fd); });
    }
  }
  OnAccept on_accept_;
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::thread thread_;
};

// HTTPS with keep-alive; the handler gets each request head and returns the
// whole answer (see simple_response).
class TlsRawServer {
 public:
  using Handler = std::function<std::string(const std::string& head)>;

  TlsRawServer(const std::string& cert, const std::string& key, Handler h)
      : handler_(std::move(h)), ctx_(SSL_CTX_new(TLS_server_method())) {
    // A client that hangs up mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); });
  }
  ~TlsRawServer() {
    acceptor_->stop();
    SSL_CTX_free(ctx_);
  }
  int port() const { return acceptor_->port(); }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  // Heads whose request target contains `what`.
  std::vector<std::string> heads_for(const std::string& what) const {
    std::vector<std::string> out;
    for (const auto& h : heads())
      if (request_target(h).find(what) != std::string::npos) out.push_back(h);
    return out;
  }

 private:
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string buf;
      char chunk[4096];
      while (!acceptor_->stopping()) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) {
          int n = SSL_read(ssl, chunk, sizeof chunk);
          if (n <= 0) break;
          buf.append(chunk, static_cast<std::size_t>(n));
          continue;
        }
        std::string head = buf.substr(0, end + 4);
        buf.erase(0, end + 4);
        {
          std::lock_guard lock(mu_);
          heads_.push_back(head);
        }
        std::string answer = handler_(head);
        if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) <= 0) break;
      }
    }
    SSL_free(ssl);
  }

  Handler handler_;
  SSL_CTX* ctx_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::unique_ptr<Acceptor> acceptor_;
};

// An HTTP proxy that answers every CONNECT by tunnelling to 127.0.0.1:`to`,
// whatever host the request names, and refuses anything else.
class TunnelProxy {
 public:
  explicit TunnelProxy(int to) : to_(to) {
    acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); });
  }
  ~TunnelProxy() { acceptor_->stop(); }
  int port() const { return acceptor_->port(); }
  std::vector<std::string> request_lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void serve(int fd) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
    {
      std::lock_guard lock(mu_);
      lines_.push_back(head.substr(0, head.find("\r\n")));
    }
    if (head.rfind("CONNECT ", 0) != 0) {
      send_all(fd, simple_response(405, ""));
      return;
    }
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    acceptor_->track(up);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(to_));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      send_all(fd, simple_response(502, ""));
      return;
    }
    send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (!acceptor_->stopping()) {
      if (::poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        closed = n <= 0 || !send_all(p[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
      }
      if (closed) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::shutdown(up, SHUT_RDWR);
  }

  int to_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Acceptor> acceptor_;
};

}  // namespace tavo::testutil
