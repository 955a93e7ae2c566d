// Loopback servers for network tests: a raw HTTP/1.1 server whose handler
// writes the answer bytes itself (delays, odd heads, connection counting),
// and a throwaway certificate authority for TLS tests. 127.0.0.1 only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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

namespace tavo::testutil {

// Keeps sending until every byte is out. MSG_NOSIGNAL makes a vanished peer an error return
// instead of SIGPIPE; a zero or negative send returns false.
inline bool send_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

inline std::string simple_response(int status, const std::string& body,
                                   const std::string& extra_headers = "") {
  // The reason phrase is always "X". Each line in `extra_headers` must end in CRLF, as they go
  // straight before the blank line.
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

// The request line's target ("/path?q" or an absolute form through a proxy).
inline std::string request_target(const std::string& head) {
  // Takes the text between the first and second space, e.g. "GET /a?b HTTP/1.1" gives "/a?b".
  auto a = head.find(' ');
  auto b = head.find(' ', a + 1);
  return head.substr(a + 1, b - a - 1);
}

// The value of a request header (case-sensitive name), or "<none>".
inline std::string header_of(const std::string& head, const std::string& name) {
  // Requiring CRLF before the name means only whole header lines match, never the request line.
  // The value starts after CRLF, the name and the colon (3 + name size), and only leading spaces
  // are stripped.
  auto p = head.find("\r\n" + name + ":");
  if (p == std::string::npos) return "<none>";
  p += 3 + name.size();
  auto e = head.find("\r\n", p);
  std::string v = head.substr(p, e - p);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

class RawServer {
 public:
  // Gets the socket and the request head; writes the whole answer. Returns
  // false to close the connection.
  using Handler = std::function<bool(int fd, const std::string& head)>;

  explicit RawServer(Handler h) : handler_(std::move(h)) {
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
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // Order matters: stop, then join the accept thread so no connection is added, then shut every
  // socket down to wake blocked reads, then join the connection threads.
  ~RawServer() {
    stop_ = true;
    accept_thread_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
    ::close(lfd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }
  std::string last_head() const {
    std::lock_guard lock(mu_);
    return heads_.empty() ? std::string() : heads_.back();
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 50 ms poll timeout lets the loop see `stop_` without a pending connection.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      // Created under the lock, so the destructor never sees a thread without its socket.
      conn_threads_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string buf;
    char chunk[4096];
    while (!stop_) {
      // Reads until a full head ends in a blank line. Bytes after it stay in `buf` for the next
      // request on the same connection.
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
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
      // The head is recorded before the handler runs, so `heads()` includes requests whose handler
      // closed the connection.
      if (!handler_(fd, head)) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::string> heads_;
  std::vector<std::thread> conn_threads_;
  std::thread accept_thread_;
};

// A throwaway CA and a server certificate for `host`, made with the openssl
// tool in a fresh temporary folder.
struct TestPki {
  std::filesystem::path dir;
  std::string ca, cert, key;

  explicit TestPki(const std::string& host) {
    // mkdtemp fills in the X's with a fresh, unique folder name.
    char tmpl[] = "/tmp/tavo-pki-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ca = (dir / "ca.pem").string();
    cert = (dir / "server.pem").string();
    key = (dir / "server.key").string();
    std::string d = dir.string();
    // Makes a self-signed CA certificate, a key and request for `host`, and a server certificate
    // signed by the CA with `host` as DNS subject name, each valid for 2 days. Any failing step
    // stops the chain.
    std::string cmd =
        "cd '" + d +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TavoTestCA"
        " -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=" +
        host +
        " -keyout server.key -out server.csr >/dev/null 2>&1"
        " && printf 'subjectAltName=DNS:" +
        host +
        "\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.pem >/dev/null 2>&1";
    // `ok` is true only if the whole shell chain exited 0; callers must check it before using the
    // files.
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TestPki() {
    std::error_code ec;
    // Removes the folder with all keys and certificates; the error_code form keeps the destructor
    // from throwing.
    std::filesystem::remove_all(dir, ec);
  }
  bool ok = false;
};

}  // namespace tavo::testutil
