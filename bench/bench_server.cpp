// Loopback picture server for the download benchmark: a generated corpus of
// distinct pictures served from memory with keep-alive.
// Usage: bench_server SMALL_COUNT LARGE_COUNT  (prints the port, then serves
// until stdin closes)
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_server SMALL_COUNT LARGE_COUNT\n");
    return 2;
  }
  const int small = std::stoi(argv[1]);
  const int large = std::stoi(argv[2]);
  // Small: a few KiB above the 10,240-byte floor; large: about 1 MiB.
  std::vector<std::string> s_set, l_set;
  for (int i = 0; i < small; ++i) s_set.push_back(picture(1 + i, 12288 + (i * 37) % 4096));
  for (int i = 0; i < large; ++i)
    l_set.push_back(picture(1000000 + i, 1048576 + (i * 4099) % 65536));

  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  srv.set_keep_alive_max_count(1000000);
  srv.set_keep_alive_timeout(10);
  auto serve = [](const std::vector<std::string>& set) {
    return [&set](const httplib::Request& r, httplib::Response& res) {
      std::size_t i = std::stoul(r.matches[1]);
      if (i >= set.size()) {
        res.status = 404;
        return;
      }
      const std::string& body = set[i];
      res.set_content_provider(
          body.size(), "image/jpeg",
          [&body](std::size_t off, std::size_t len, httplib::DataSink& sink) {
            return sink.write(body.data() + off, len);
          });
    };
  };
  srv.Get(R"(/s/(\d+)\.jpg)", serve(s_set));
  srv.Get(R"(/l/(\d+)\.jpg)", serve(l_set));
  int port = srv.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::thread t([&] { srv.listen_after_bind(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  srv.stop();
  t.join();
  return 0;
}
