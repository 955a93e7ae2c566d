// Runs one download job of fixed items through the engine, as the daily-picks
// page would, and reports time, files, bytes and peak resident memory.
// Usage: bench_download URL_LIST SAVE_DIR CONCURRENCY
// BENCH_PART_FILES=1 saves through named .part files, as on file systems
// without unnamed files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src-native/download/download.h"
#include "src-native/download/events.h"

namespace {

// The list is mapped, not read: a copy of its text would be as many fresh
// pages again, and on this kind of machine a fresh page costs more than the
// bytes on it. The items are made in place, for the same reason.
std::vector<tavo::imgdl::ImageItem> read_items(const char* path) {
  std::vector<tavo::imgdl::ImageItem> items;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return items;
  struct stat st {};
  void* map =
      ::fstat(fd, &st) == 0 && st.st_size > 0
          ? ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0)
          : MAP_FAILED;
  ::close(fd);
  if (map == MAP_FAILED) return items;
  std::string_view list(static_cast<const char*>(map), static_cast<std::size_t>(st.st_size));
  items.reserve(static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n')) + 1);
  for (std::size_t at = 0; at < list.size();) {
    std::size_t end = std::min(list.find('\n', at), list.size());
    if (end > at) {
      tavo::imgdl::ImageItem& it = items.emplace_back();
      it.url.assign(list.substr(at, end - at));
      it.source = "bydaily";
    }
    at = end + 1;
  }
  ::munmap(map, list.size());
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavo;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_download URL_LIST SAVE_DIR CONCURRENCY\n");
    return 2;
  }
  download::DownloadParams p;
  p.channel = "bydaily";
  p.save_dir = argv[2];
  p.max_per_kw = 1;
  p.concurrency = static_cast<uint32_t>(std::stoul(argv[3]));
  p.interval_ms = 0;
  p.page_size = 20;
  p.fixed_items = read_items(argv[1]);

  if (const char* v = std::getenv("BENCH_PART_FILES"); v && std::string(v) == "1")
    download::set_part_file_saving(true);

  json done;
  events::set_sink([&done](const std::string& name, const json& payload) {
    if (name == "dl-done") done = payload;
    if (name == "dl-log" && payload["level"] != "info")
      std::fprintf(stderr, "%s\n", payload["text"].get<std::string>().c_str());
  });
  auto t0 = std::chrono::steady_clock::now();
  auto st = download::download_start(std::move(p));
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().c_str());
    return 1;
  }
  download::wait_for_job_end();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("seconds=%.6f downloaded=%u failed=%u peak_rss_kib=%ld\n", secs,
              done.value("downloaded", 0u), done.value("failed", 0u), ru.ru_maxrss);
  return done.value("failed", 0u) == 0 ? 0 : 1;
}
