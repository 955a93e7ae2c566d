// Loopback picture server for the download benchmark: a generated corpus of
// distinct pictures served from memory over HTTP/1.1 with keep-alive, one
// thread per connection and a deep listen queue, so that the server is never
// what the clients wait for.
// Usage: bench_server SMALL_COUNT LARGE_COUNT  (prints the port, then serves
// until stdin closes)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> small_set, large_set;

// A JPEG signature, then noise; the id makes every picture distinct.
std::string picture(uint32_t id, std::size_t size) {
  std::string s("\xFF\xD8\xFF\xE0", 4);
  std::mt19937 rng(id);
  s.reserve(size);
  while (s.size() + 4 <= size) {
    uint32_t v = rng();
    s.append(reinterpret_cast<const char*>(&v), 4);
  }
  while (s.size() < size) s.push_back('x');
  return s;
}

bool send_all(int fd, const std::string& head, const std::string* body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {body ? const_cast<char*>(body->data()) : nullptr, body ? body->size() : 0}};
  int n = body ? 2 : 1;
  iovec* v = iov;
  while (n > 0) {
    ssize_t w = writev(fd, v, n);
    if (w < 0) return false;
    auto left = static_cast<std::size_t>(w);
    while (n > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --n;
    }
    if (n > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

// "/s/12.jpg" or "/l/3.jpg" to its picture, or none.
const std::string* lookup(const std::string& path) {
  if (path.size() < 8 || path[0] != '/' || path[2] != '/') return nullptr;
  const auto& set = path[1] == 's' ? small_set : path[1] == 'l' ? large_set : small_set;
  if (path[1] != 's' && path[1] != 'l') return nullptr;
  auto dot = path.find(".jpg", 3);
  if (dot == std::string::npos) return nullptr;
  std::size_t i = 0;
  for (std::size_t k = 3; k < dot; ++k) {
    if (path[k] < '0' || path[k] > '9') return nullptr;
    i = i * 10 + static_cast<std::size_t>(path[k] - '0');
  }
  return i < set.size() ? &set[i] : nullptr;
}

void serve(int fd) {
  std::string buf;
  char chunk[8192];
  while (true) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = read(fd, chunk, sizeof chunk);
      if (r <= 0) {
        close(fd);
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(r));
    }
    std::string req = buf.substr(0, end);
    buf.erase(0, end + 4);
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    bool close_after = req.find("Connection: close") != std::string::npos;
    const std::string* body = lookup(path);
    std::string head = body ? "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                  std::to_string(body->size()) + "\r\n\r\n"
                            : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (!send_all(fd, head, body) || close_after) {
      close(fd);
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_server SMALL_COUNT LARGE_COUNT\n");
    return 2;
  }
  const int small = std::stoi(argv[1]);
  const int large = std::stoi(argv[2]);
  // Small: a few KiB above the 10,240-byte floor; large: about 1 MiB.
  for (int i = 0; i < small; ++i) small_set.push_back(picture(1 + i, 12288 + (i * 37) % 4096));
  for (int i = 0; i < large; ++i)
    large_set.push_back(picture(1000000 + i, 1048576 + (i * 4099) % 65536));

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1024) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
    return 1;
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::thread([ls] {
    while (true) {
      int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::thread(serve, fd).detach();
    }
  }).detach();
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
