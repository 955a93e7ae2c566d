// Times the readers of the Sogou and Bing result pages on pages of 1, 2, 4 and
// 8 MiB made of what their clean-up replaces, and of many small results, to
// show that reading a page takes time linear in its size.
// Usage: bench_parsers [REPEATS [MIB...]]  (defaults 7, and 1 2 4 8)
// BENCH_FRESH_PAGES=1 leaves malloc as it is (see main).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/ansi.h"
#include "src-native/imgdl/bingimg.h"
#include "src-native/imgdl/sogou.h"

namespace {

using tavo::imgdl::SearchPage;

// `head`, then `unit` repeated until the page reaches `bytes`, then `tail`.
std::string fill(const std::string& head, const std::string& unit, const std::string& tail,
                 std::size_t bytes) {
  std::string out = head;
  out.reserve(bytes + unit.size() + tail.size());
  while (out.size() + unit.size() + tail.size() <= bytes) out += unit;
  return out + tail;
}

std::string bing_tile(const std::string& murl, const std::string& title) {
  return R"(<a class="iusc" m="{&quot;murl&quot;:&quot;)" + murl + "&quot;,&quot;t&quot;:&quot;" +
         title + R"(&quot;}" href="/images/search">)";
}

struct Case {
  const char* name;
  std::function<std::string(std::size_t)> page;
  std::function<SearchPage(const std::string&)> read;
};

SearchPage read_sogou(const std::string& text) {
  return tavo::imgdl::sogou_read_page(text, 1, 48);
}
SearchPage read_bing(const std::string& text) {
  return tavo::imgdl::bing_read_page(text, 35);
}

const std::vector<Case>& cases() {
  static const std::vector<Case> list = {
      {"sg u002F",
       [](std::size_t n) {
         return fill(R"({"totalNum":"1","thumbUrl":"https:)", "u002F", R"(x"})", n);
       },
       read_sogou},
      {"sg \\u002F",
       [](std::size_t n) {
         return fill(R"({"totalNum":"1","thumbUrl":"https:)", "\\u002F", R"(x"})", n);
       },
       read_sogou},
      {"sg \\/",
       [](std::size_t n) {
         return fill(R"({"totalNum":"1","thumbUrl":"https:)", "\\/", R"(x"})", n);
       },
       read_sogou},
      {"sg items",
       [](std::size_t n) {
         return fill(
             "",
             R"({"thumbUrl":"https:\u002F\u002Fi.cn\u002F1.jpg","content_major":"<em>猫</em>","width":1,"height":2},)",
             "", n);
       },
       read_sogou},
      {"by &lt;",
       [](std::size_t n) {
         return fill(R"(<a m="{&quot;murl&quot;:&quot;https://a.cn/)", "&lt;", "&quot;}\">", n);
       },
       read_bing},
      {"by &amp;lt;",
       [](std::size_t n) {
         return fill(R"(<a m="{&quot;murl&quot;:&quot;https://a.cn/)", "&amp;lt;", "&quot;}\">", n);
       },
       read_bing},
      {"by tiles",
       [](std::size_t n) {
         return fill("", bing_tile("https://a.cn/1.jpg?x=1&amp;y=2", "猫 &amp; 狗"), "", n);
       },
       read_bing},
  };
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays in the process, so that pages of every size reuse it
  // alike. Otherwise glibc gives buffers above its moving mmap threshold back
  // to the kernel, and each read of a large page pays for fresh pages: on a
  // virtual machine that costs more than the reading and shows as a step
  // between sizes that has nothing to do with the readers.
  const char* fresh = std::getenv("BENCH_FRESH_PAGES");
  if (!fresh || std::string(fresh) != "1") {
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<std::size_t> mib = {1, 2, 4, 8};
  if (argc > 2) {
    mib.clear();
    for (int i = 2; i < argc; ++i) mib.push_back(std::max(1, std::atoi(argv[i])));
  }

  struct Run {
    std::size_t c, s;
    std::string page;
    std::size_t items = 0;
    std::vector<double> ms;
  };
  std::vector<Run> runs;
  for (std::size_t c = 0; c < cases().size(); ++c)
    for (std::size_t s = 0; s < mib.size(); ++s)
      runs.push_back({c, s, cases()[c].page(mib[s] << 20), 0, {}});

  // Every repeat runs all pages in a fresh order, so that each sees the same
  // load from the rest of the machine.
  std::mt19937 rng(std::random_device{}());
  std::vector<std::size_t> order(runs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int r = 0; r < repeats; ++r) {
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      Run& run = runs[i];
      const auto t0 = std::chrono::steady_clock::now();
      // What get_text does once the body is in, then the channel's reader.
      SearchPage p = cases()[run.c].read(tavo::decode_ansi(run.page));
      const auto t1 = std::chrono::steady_clock::now();
      run.items = p.items.size();
      run.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }

  std::printf("%-12s %4s %9s %9s %8s %8s %7s\n", "page", "MiB", "min ms", "median", "ns/byte",
              "vs first", "items");
  for (std::size_t c = 0; c < cases().size(); ++c) {
    double base = 0;
    for (Run& run : runs) {
      if (run.c != c) continue;
      std::sort(run.ms.begin(), run.ms.end());
      const double median = run.ms[run.ms.size() / 2];
      if (run.s == 0) base = median;
      // Time per byte over that of the first size: 1.0 is linear.
      const double per_byte = median * 1e6 / static_cast<double>(run.page.size());
      const double vs_base =
          base > 0 ? median / base * static_cast<double>(mib[0]) / static_cast<double>(mib[run.s])
                   : 0;
      std::printf("%-12s %4zu %9.2f %9.2f %8.2f %8.2f %7zu\n", cases()[c].name, mib[run.s],
                  run.ms.front(), median, per_byte, vs_base, run.items);
    }
  }
  return 0;
}
