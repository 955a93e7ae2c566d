// The transport's ceiling for the download benchmark: plain libcurl, one easy
// handle per thread with the engine's receive buffer, each body written to its
// own file as it arrives, no hashing, no names to find, no checks.
// Usage: bench_libcurl URL_LIST OUT_DIR THREADS
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> urls;
std::atomic<std::size_t> next_url{0};
std::atomic<int> failures{0};

size_t write_body(char* buf, size_t size, size_t n, void* ud) {
  int fd = *static_cast<int*>(ud);
  size_t len = size * n;
  for (size_t done = 0; done < len;) {
    ssize_t w = ::write(fd, buf + done, len - done);
    if (w < 0) return 0;
    done += static_cast<size_t>(w);
  }
  return len;
}

void fetch_all(const std::string& dir) {
  CURL* e = curl_easy_init();
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L);
  // The engine's receive buffer, so that the ceiling is not lower than it.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L << 10);
  for (std::size_t i; (i = next_url.fetch_add(1)) < urls.size();) {
    const std::string& url = urls[i];
    std::string path = dir + "/" + url.substr(url.rfind('/') + 1);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      failures.fetch_add(1);
      continue;
    }
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &fd);
    if (curl_easy_perform(e) != CURLE_OK) failures.fetch_add(1);
    close(fd);
  }
  curl_easy_cleanup(e);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_libcurl URL_LIST OUT_DIR THREADS\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  for (std::string url; std::getline(in, url);)
    if (!url.empty()) urls.push_back(url);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::thread> threads;
  for (int i = 0; i < std::stoi(argv[3]); ++i)
    threads.emplace_back(fetch_all, std::string(argv[2]));
  for (auto& t : threads) t.join();
  curl_global_cleanup();
  return failures.load() == 0 ? 0 : 1;
}
