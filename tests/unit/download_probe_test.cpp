// download_start end to end through the command layer: the page's JSON
// (fixed items as the daily-picks page sends them) to the saved files and
// the events the page receives.
#include <gtest/gtest.h>
#include <httplib.h>

#include <set>
#include <thread>

#include "tests/unit/probe_run.h"

namespace {

namespace fs = std::filesystem;
using tavo::testing::TempDir;

// A JPEG or PNG signature, then filler.
std::string picture(char fill, std::size_t size, bool jpeg) {
  std::string s = jpeg ? std::string("\xFF\xD8\xFF\xE0", 4) : std::string("\x89PNG\r\n\x1A\n", 8);
  s.resize(size, fill);
  return s;
}

TEST(DownloadThroughProbe, FixedItemsAreSavedAndReported) {
  const std::string a = picture('a', 12000, true), b = picture('b', 11000, false);
  httplib::Server srv;
  srv.Get("/a.jpg",
          [&](const httplib::Request&, httplib::Response& r) { r.set_content(a, "image/jpeg"); });
  srv.Get("/same-as-a.jpg",
          [&](const httplib::Request&, httplib::Response& r) { r.set_content(a, "image/jpeg"); });
  srv.Get("/b.png",
          [&](const httplib::Request&, httplib::Response& r) { r.set_content(b, "image/png"); });
  srv.Get("/tiny.jpg", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(picture('t', 100, true), "image/jpeg");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });

  TempDir dir;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto item = [&](const std::string& path, const std::string& ext) {
    return nlohmann::json{{"url", base + path}, {"title", ""}, {"source", "bydaily"},
                          {"width", 0},         {"height", 0}, {"ext", ext}};
  };
  nlohmann::json params = {
      {"keywords", {"每日精选"}},
      {"channel", "bydaily"},
      {"save_dir", (dir / "pics").string()},
      {"max_per_kw", 10},
      {"concurrency", 2},
      {"interval_ms", 0},
      {"preview", false},
      {"tweak", false},
      {"page_size", 20},
      {"fixed_items",
       {item("/a.jpg", ".jpg"), item("/a.jpg", ".jpg"), item("/same-as-a.jpg", ".jpg"),
        item("/b.png", ".png"), item("/tiny.jpg", ".jpg"), item("/missing.jpg", "../x")}}};
  nlohmann::json line = {{"cmd", "download_start"}, {"args", {{"params", params}}}};

  auto out = tavo::testing::run_probe(dir / "work", tavo::testing::isolated_env(dir.path()),
                                      {line.dump()});
  srv.stop();
  t.join();

  ASSERT_EQ(out.answer(1)["ok"], true) << out.raw;
  // Events: every one carries the channel; dl-done comes last, keys in byte order.
  ASSERT_FALSE(out.answers.empty());
  nlohmann::ordered_json done;
  for (const auto& l : out.answers) {
    if (!l.contains("event")) continue;
    EXPECT_EQ(l["payload"]["channel"], "bydaily") << l.dump();
    if (l["event"] == "dl-done") done = l["payload"];
  }
  ASSERT_TRUE(done.is_object()) << out.raw;
  EXPECT_EQ(out.answers.back()["event"], "dl-done") << out.raw;
  EXPECT_EQ(done.dump().rfind("{\"cancelled\":false,\"channel\":\"bydaily\",\"downloaded\":2,", 0),
            0u)
      << done.dump();

  // Two distinct pictures, bytes unchanged, no .part left; the bad extension
  // from the page never reaches a file name.
  std::multiset<std::string> contents;
  for (const auto& e : fs::recursive_directory_iterator(dir / "pics")) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(e.path().extension(), ".part");
    EXPECT_EQ(e.path().parent_path().filename(), fs::u8path("每日精选"));
    contents.insert(tavo::testing::read_file(e.path()));
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{a, b}));
  EXPECT_FALSE(fs::exists(dir / "x"));
}

}  // namespace
