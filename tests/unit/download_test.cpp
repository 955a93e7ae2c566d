// The download engine's pure parts: params reading, keys, names, the free-name
// chain on disk, .part clean-up, the JPEG tweak, picture formats, waits and
// event payloads.
#include "src-native/download/download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "src-native/download/events.h"
#include "tests/unit/child_process.h"

namespace tavo::download {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/tavo-dl-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string str() const { return path.string(); }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void touch(const fs::path& p) {
  std::ofstream(p) << "";
}

json params_object() {
  return json::parse(R"({"keywords":["a"],"channel":"bd","save_dir":"/x","max_per_kw":5,
    "concurrency":2,"interval_ms":100,"preview":true,"tweak":false,"page_size":20})");
}

TEST(DownloadParams, ReadsObjectAndArray) {
  auto p = download_params_from_json(params_object());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->keywords, std::vector<std::string>{"a"});
  EXPECT_EQ(p->channel, "bd");
  EXPECT_EQ(p->interval_ms, 100u);
  EXPECT_FALSE(p->fixed_items);

  json arr = json::array({json::array({"k"}), "wp36", "/d", 1, 2, 3, false, true, 4});
  auto a = download_params_from_json(arr);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->channel, "wp36");
  EXPECT_TRUE(a->tweak);
  EXPECT_EQ(a->page_size, 4u);
  arr.push_back(nullptr);
  EXPECT_TRUE(download_params_from_json(arr));
}

TEST(DownloadParams, ErrorsNameTheFirstFault) {
  struct Case {
    std::function<void(json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](json& v) {
         v.erase("channel");
         v.erase("page_size");
       },
       "missing field `channel`"},
      {[](json& v) { v.erase("page_size"); }, "missing field `page_size`"},
      {[](json& v) { v["max_per_kw"] = -1; }, "invalid value: integer `-1`, expected u32"},
      {[](json& v) { v["keywords"] = "a"; }, "invalid type: string \"a\", expected a sequence"},
      {[](json& v) { v["keywords"] = json::array({1}); },
       "invalid type: integer `1`, expected a string"},
      {[](json& v) { v["preview"] = 1; }, "invalid type: integer `1`, expected a boolean"},
      {[](json& v) { v["fixed_items"] = "x"; }, "invalid type: string \"x\", expected a sequence"},
      {[](json& v) { v = "x"; }, "invalid type: string \"x\", expected struct DownloadParams"},
      {[](json& v) {
         v = json::array({json::array(), "c", "/d"});
       },
       "invalid length 3, expected struct DownloadParams with 10 elements"},
      {[](json& v) {
         v = json::array({json::array(), "c", "/d", 1, 1, 1, false, false, 1, nullptr, 0});
       },
       "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    json v = params_object();
    c.change(v);
    auto r = download_params_from_json(v);
    ASSERT_FALSE(r) << v.dump();
    EXPECT_EQ(r.error(), c.error) << v.dump();
  }
  json extra = params_object();
  extra["other"] = 1;
  extra["fixed_items"] = nullptr;
  EXPECT_TRUE(download_params_from_json(extra));
}

TEST(DownloadKeys, Sha256PrefixAndNameTag) {
  EXPECT_EQ(sha256("abc"), 0xba7816bf8f01cfeaULL);
  EXPECT_EQ(sha256(""), 0xe3b0c44298fc1c14ULL);
  // A body of 1 MiB, the same key on every thread.
  std::string body(1 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
  std::vector<uint64_t> keys(4);
  std::vector<std::thread> threads;
  for (auto& k : keys) threads.emplace_back([&k, &body] { k = sha256(body); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(keys, std::vector<uint64_t>(4, 0x07f4465ef6fe9807ULL));
  EXPECT_EQ(name_tag("每日精选_1_1.jpg"), "4b9043d8");
  EXPECT_EQ(name_tag("每日精选_1_1.jpg"), name_tag("每日精选_1_1.jpg"));
  EXPECT_EQ(name_tag("a").size(), 8u);
}

TEST(DownloadKeys, KeySetTakesEachKeyOnce) {
  KeySet set;
  // Before any reset, past its room, with 0 and keys that differ in one bit.
  std::vector<uint64_t> keys{0, 1, 2, ~0ULL, 1ULL << 63};
  for (uint64_t i = 0; i < 5000; ++i) keys.push_back(i * 0x10000 + 3);
  for (uint64_t k : keys) EXPECT_TRUE(set.insert(k)) << k;
  for (uint64_t k : keys) EXPECT_FALSE(set.insert(k)) << k;
  set.reset(4);
  for (uint64_t k : keys) EXPECT_TRUE(set.insert(k)) << k;

  // Eight threads offer the same keys: each key is new to exactly one.
  set.reset(1000);
  std::vector<int> wins(20000, 0);
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      std::vector<int> mine(wins.size(), 0);
      for (std::size_t i = 0; i < mine.size(); ++i) mine[i] = set.insert(sha256(std::to_string(i)));
      std::lock_guard lock(mu);
      for (std::size_t i = 0; i < mine.size(); ++i) wins[i] += mine[i];
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(wins.begin(), wins.end(), 1), static_cast<long>(wins.size()));
}

TEST(DownloadNames, CandidateChain) {
  NameCandidates c("猫_1_1.jpg");
  std::vector<std::string> all;
  while (auto n = c.next()) all.push_back(*n);
  ASSERT_EQ(all.size(), 1u + 9998u + 1u + 98u);
  std::string tag = name_tag("猫_1_1.jpg");
  EXPECT_EQ(all[0], "猫_1_1.jpg");
  EXPECT_EQ(all[1], "猫_1_1_2.jpg");
  EXPECT_EQ(all[9998], "猫_1_1_9999.jpg");
  EXPECT_EQ(all[9999], "猫_1_1_" + tag + ".jpg");
  EXPECT_EQ(all[10000], "猫_1_1_" + tag + "_2.jpg");
  EXPECT_EQ(all.back(), "猫_1_1_" + tag + "_99.jpg");
  EXPECT_FALSE(c.next());

  struct Split {
    std::string base, second;
  };
  for (const auto& s : std::vector<Split>{
           {".x_1_1jpg", ".x_1_1jpg_2"}, {"a_1_1", "a_1_1_2"}, {"a.b_1_1.png", "a.b_1_1_2.png"}}) {
    NameCandidates n(s.base);
    EXPECT_EQ(*n.next(), s.base);
    EXPECT_EQ(*n.next(), s.second);
  }
}

TEST(DownloadNames, SanitizeFileName) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  a/b:c?  ", "abc"},
      {" . ", "未命名"},
      {"x. .  ", "x"},
      {"a\x01"
       "b\x7f"
       "c\xc2\x85"
       "d",
       "abcd"},
      {"<>|*\\\"", "未命名"},
      {"\xe3\x80\x80猫\xe3\x80\x80", "猫"},
      {" /a", "a"},
      {"/ a", " a"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;

  std::string han;
  for (int i = 0; i < 81; ++i) han += "猫";
  // 80 characters would be 240 bytes; 66 of them fit in 200.
  EXPECT_EQ(sanitize_file_name(han), han.substr(0, 66 * 3));
  std::string ascii(100, 'a');
  EXPECT_EQ(sanitize_file_name(ascii), std::string(80, 'a'));
  // Four-byte characters: the byte limit cuts first, on a character boundary.
  std::string emoji;
  for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x90\xB1";
  EXPECT_EQ(sanitize_file_name(emoji), emoji.substr(0, 200));
}

TEST(DownloadFiles, RemovePartFiles) {
  TempDir d;
  for (const char* n : {"k_1_1.jpg.part", "k_1_1.PART", "b.part", "k_1_1.part.jpg", ".part"})
    touch(d.path / n);
  fs::create_directory(d.path / "k_1_2.jpg.part");
  remove_part_files(d.str(), "k");
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(d.path)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"k_1_1.PART", "b.part", "k_1_1.part.jpg", ".part",
                                         "k_1_2.jpg.part"}));
  remove_part_files((d.path / "missing").string(), "k");  // no listing, no failure
}

// Every save case runs on each route: unnamed files linked into place by
// their descriptor, or through /proc where the kernel refuses that, and the
// named .part files used where the file system has no unnamed files.
enum class Route { Descriptor, Proc, PartFiles };

const char* route_name(Route r) {
  switch (r) {
    case Route::Descriptor:
      return "Descriptor";
    case Route::Proc:
      return "Proc";
    case Route::PartFiles:
      break;
  }
  return "PartFiles";
}

void PrintTo(Route r, std::ostream* os) {
  *os << route_name(r);
}

class DownloadSave : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    set_descriptor_links_refused(GetParam() == Route::Proc);
    set_part_file_saving(GetParam() == Route::PartFiles);
  }
  void TearDown() override {
    set_descriptor_links_refused(false);
    set_part_file_saving(false);
  }
  TempDir d;
};

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

TEST_P(DownloadSave, TakesTheFirstFreeNameAndReplacesNothing) {
  auto name = [](const auto& r) { return std::get<std::string>(r); };
  EXPECT_EQ(name(save_under_free_name(d.str(), "猫_1_1.jpg", "one")), "猫_1_1.jpg");
  EXPECT_EQ(name(save_under_free_name(d.str(), "猫_1_1.jpg", "two")), "猫_1_1_2.jpg");
  EXPECT_EQ(read_file(d.path / "猫_1_1.jpg"), "one");
  EXPECT_EQ(read_file(d.path / "猫_1_1_2.jpg"), "two");

  // A dangling link and a folder both hold their names; nothing is written
  // through the link.
  fs::create_symlink(d.path / "target", d.path / "x_1_1.jpg");
  fs::create_directory(d.path / "x_1_1_2.jpg");
  EXPECT_EQ(name(save_under_free_name(d.str(), "x_1_1.jpg", "x")), "x_1_1_3.jpg");
  EXPECT_FALSE(fs::exists(d.path / "target"));

  // A .part that is a link to elsewhere is neither followed nor replaced, and
  // holds no final name.
  fs::create_symlink(d.path / "target2", d.path / "y_1_1.jpg.part");
  EXPECT_EQ(name(save_under_free_name(d.str(), "y_1_1.jpg", "y")), "y_1_1.jpg");
  EXPECT_EQ(read_file(d.path / "y_1_1.jpg"), "y");
  EXPECT_FALSE(fs::exists(d.path / "target2"));
  EXPECT_TRUE(fs::is_symlink(d.path / "y_1_1.jpg.part"));

  EXPECT_EQ(entries(d.path),
            (std::set<std::string>{"猫_1_1.jpg", "猫_1_1_2.jpg", "x_1_1.jpg", "x_1_1_2.jpg",
                                   "x_1_1_3.jpg", "y_1_1.jpg", "y_1_1.jpg.part"}));
}

TEST_P(DownloadSave, TwoWritersOfOneNameGetItAndTheNext) {
  // Bodies large enough that the two writes overlap in time.
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir dir;
    std::latch go(2);
    std::variant<std::string, SaveError> ra, rb;
    std::thread ta([&] {
      go.arrive_and_wait();
      ra = save_under_free_name(dir.str(), "猫_1_1.jpg", a);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = save_under_free_name(dir.str(), "猫_1_1.jpg", b);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(std::holds_alternative<std::string>(ra));
    ASSERT_TRUE(std::holds_alternative<std::string>(rb));
    EXPECT_EQ((std::set<std::string>{std::get<std::string>(ra), std::get<std::string>(rb)}),
              (std::set<std::string>{"猫_1_1.jpg", "猫_1_1_2.jpg"}));
    EXPECT_TRUE(read_file(dir.path / std::get<std::string>(ra)) == a);
    EXPECT_TRUE(read_file(dir.path / std::get<std::string>(rb)) == b);
    EXPECT_EQ(entries(dir.path), (std::set<std::string>{"猫_1_1.jpg", "猫_1_1_2.jpg"}));
  }
}

TEST_P(DownloadSave, FailsWhenEveryNameIsTaken) {
  NameCandidates c("z_1_1.jpg");
  std::vector<std::string> all;
  while (auto n = c.next()) all.push_back(*n);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) touch(d.path / all[i]);
  auto last = save_under_free_name(d.str(), "z_1_1.jpg", "data");
  EXPECT_EQ(std::get<std::string>(last), all.back());
  auto r = save_under_free_name(d.str(), "z_1_1.jpg", "more");
  ASSERT_TRUE(std::holds_alternative<SaveError>(r));
  EXPECT_EQ(std::get<SaveError>(r).text, "没有可用的文件名");
  EXPECT_EQ(read_file(d.path / all.back()), "data");
  EXPECT_EQ(entries(d.path).size(), all.size());  // nothing left over
}

TEST_P(DownloadSave, ReportsTheSystemError) {
  auto r = save_under_free_name((d.path / "none").string(), "a.jpg", "x");
  ASSERT_TRUE(std::holds_alternative<SaveError>(r));
  EXPECT_EQ(std::get<SaveError>(r).name, "a.jpg");
  EXPECT_EQ(std::get<SaveError>(r).text, "No such file or directory (os error 2)");
}

// A body arrives in pieces; only what came since the last restart counts,
// and a picture never saved leaves nothing in the folder.
TEST_P(DownloadSave, IncomingPictureKeepsTheLastAttemptOnly) {
  const std::string body = std::string("\xFF\xD8", 2) + std::string(70000, 'q') + "end";
  SaveFolder folder(d.str(), false);
  {
    IncomingPicture dropped(folder, {});
    ASSERT_TRUE(dropped.put("a first attempt cut off"));
  }
  EXPECT_TRUE(entries(d.path).empty());

  IncomingPicture pic(folder, {});
  ASSERT_TRUE(pic.put("a first attempt cut off"));
  pic.restart();
  for (std::size_t at = 0; at < body.size(); at += 16384)
    ASSERT_TRUE(pic.put(std::string_view(body).substr(at, 16384)));
  EXPECT_EQ(pic.size(), body.size());
  EXPECT_EQ(pic.head(), std::string_view(body).substr(0, kFormatHeadBytes));
  EXPECT_EQ(pic.content_key(), sha256(body));
  auto bytes = pic.bytes();
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(*bytes == body);
  touch(d.path / "p_1_1.jpg");
  auto r = pic.save("p_1_1.jpg");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(std::get<std::string>(r), "p_1_1_2.jpg");
  EXPECT_TRUE(read_file(d.path / "p_1_1_2.jpg") == body);
  EXPECT_EQ(entries(d.path), (std::set<std::string>{"p_1_1.jpg", "p_1_1_2.jpg"}));
}

// Large bodies are hashed on the helper's thread, through a ring that the
// pieces wrap around; keys must match the in-line hash, also after a retry
// abandoned the helper halfway.
TEST_P(DownloadSave, AHelperThreadHashesLargeBodiesInOrder) {
  auto helper = BackgroundBody::start();
  ASSERT_TRUE(helper);
  SaveFolder folder(d.str(), false);
  std::string big;
  for (uint32_t i = 0; big.size() < (3u << 20) + 12345; ++i) big += std::to_string(i * 2654435761u);
  const std::size_t pieces[] = {1, 16384, 7, 100000, 65536, 333};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    IncomingPicture pic(folder, {.helper = helper.get()});
    if (round == 1) {
      ASSERT_TRUE(pic.put(big.substr(0, 900000)));  // a cut-off attempt
      pic.restart();
    }
    std::string body = big.substr(round * 1000);
    for (std::size_t at = 0, k = 0; at < body.size(); at += pieces[k++ % 6])
      ASSERT_TRUE(pic.put(std::string_view(body).substr(at, pieces[k % 6])));
    // The first bytes come in pieces of 1 and then 16384: the format's head
    // is whole, and none of a cut-off attempt is in it.
    EXPECT_EQ(pic.head(), std::string_view(body).substr(0, kFormatHeadBytes));
    EXPECT_EQ(pic.content_key(), sha256(body));
    auto r = pic.save("h_1_1.jpg");
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_TRUE(read_file(d.path / std::get<std::string>(r)) == body);
  }
  {
    // Dropped while the helper holds part of it: nothing is left behind.
    IncomingPicture dropped(folder, {.helper = helper.get()});
    ASSERT_TRUE(dropped.put(big));
  }
  IncomingPicture after(folder, {.helper = helper.get()});
  ASSERT_TRUE(after.put(big));
  EXPECT_EQ(after.content_key(), sha256(big));
}

// The helper runs a worker's tasks one at a time, in the order posted, also
// when more are posted than its queue holds; drain waits for all of them,
// and the end runs what is still queued.
TEST(DownloadHelpers, BackgroundSaveRunsTasksInOrder) {
  struct Append final : BackgroundSave::Task {
    std::vector<int>& out;
    int n;
    Append(std::vector<int>& o, int v) : out(o), n(v) {}
    void run() override {
      if (n % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      out.push_back(n);
    }
  };
  std::vector<int> got, want;
  {
    auto saver = BackgroundSave::start();
    ASSERT_TRUE(saver);
    for (int i = 0; i < 100; ++i) {
      saver->post(std::make_unique<Append>(got, i));
      want.push_back(i);
      if (i == 49) {
        saver->drain();
        EXPECT_EQ(saver->pending(), 0u);
        EXPECT_EQ(got, want);
      }
    }
  }
  EXPECT_EQ(got, want);
}

// Held in memory up to a size, then spilled to the file; hashed as it comes
// or only when asked: every way gives the same key and the same saved bytes.
TEST_P(DownloadSave, EveryWayOfTakingABodyGivesTheSameKeyAndFile) {
  auto helper = BackgroundBody::start();
  ASSERT_TRUE(helper);
  SaveFolder folder(d.str(), false);
  std::string big;
  for (uint32_t i = 0; big.size() < 300000; ++i) big += std::to_string(i * 40503u);
  const IncomingPicture::Mode modes[] = {
      {false, 0, false, nullptr},         {false, 0, false, helper.get()},
      {false, 32768, true, helper.get()}, {false, 32768, true, nullptr},
      {true, 0, true, nullptr},
  };
  int n = 0;
  for (const auto& mode : modes) {
    for (std::size_t size : {14000u, 40000u, 300000u}) {
      SCOPED_TRACE(std::to_string(n) + " " + std::to_string(size));
      std::string body = big.substr(0, size);
      IncomingPicture pic(folder, mode);
      ASSERT_TRUE(pic.put(big.substr(1, 50000)));  // an attempt cut off
      pic.restart();
      for (std::size_t at = 0; at < body.size(); at += 16384)
        ASSERT_TRUE(pic.put(std::string_view(body).substr(at, 16384)));
      pic.settle();
      EXPECT_EQ(pic.content_key(), sha256(body));
      auto bytes = pic.bytes();
      ASSERT_TRUE(bytes);
      EXPECT_TRUE(*bytes == body);
      std::string base = "m_" + std::to_string(n++) + "_1.jpg";
      auto r = pic.save(base);
      ASSERT_TRUE(std::holds_alternative<std::string>(r));
      EXPECT_EQ(std::get<std::string>(r), base);
      EXPECT_TRUE(read_file(d.path / base) == body);
    }
  }
  EXPECT_EQ(entries(d.path).size(), static_cast<std::size_t>(n));
}

// A write that fails while the body arrives is the save's failure, reported
// under the base name, and leaves nothing behind: in line, and on the
// helper's thread for the part of a large body that it writes.
TEST_P(DownloadSave, IncomingPictureReportsAFailedWriteWhenSaved) {
  for (bool with_helper : {false, true}) {
    SCOPED_TRACE(with_helper);
    EXPECT_TRUE(testutil::holds_in_child(
        [] { testutil::limit_file_size(200000); },
        [this, with_helper] {
          auto helper = with_helper ? BackgroundBody::start() : nullptr;
          SaveFolder folder(d.str(), false);
          IncomingPicture pic(folder, {.helper = helper.get()});
          const std::string body(400000, 'x');
          bool ok = true;
          for (std::size_t at = 0; at < body.size(); at += 16384)
            ok = pic.put(std::string_view(body).substr(at, 16384)) && ok;
          pic.settle();
          auto r = pic.save("w_1_1.jpg");
          auto* e = std::get_if<SaveError>(&r);
          return ok && (helper || !with_helper) && pic.size() == body.size() && e &&
                 e->name.rfind("w_1_1", 0) == 0 && e->text == "File too large (os error 27)" &&
                 entries(d.path).empty();
        }));
  }
}

// Bodies follow each other through one helper, more of them than it keeps
// track of at once: each comes in while the ones before it may still be
// hashed and written, and each picture, finished on another thread as the
// worker's finishing helper does, has its own key and its own bytes.
TEST_P(DownloadSave, AHelperTakesBodiesOneAfterAnother) {
  auto helper = BackgroundBody::start();
  ASSERT_TRUE(helper);
  SaveFolder folder(d.str(), false);
  std::vector<std::string> bodies;
  std::vector<std::unique_ptr<IncomingPicture>> pics;
  for (uint32_t i = 0; i < 12; ++i) {
    std::string body;
    for (uint32_t k = 0; body.size() < 150000 + i * 40503; ++k) body += std::to_string(k * i + i);
    auto pic =
        std::make_unique<IncomingPicture>(folder, IncomingPicture::Mode{.helper = helper.get()});
    for (std::size_t at = 0; at < body.size(); at += 16384)
      ASSERT_TRUE(pic->put(std::string_view(body).substr(at, 16384)));
    pic->settle();
    bodies.push_back(std::move(body));
    pics.push_back(std::move(pic));
  }
  std::vector<std::string> problems;
  std::thread finisher([&] {
    for (std::size_t i = 0; i < pics.size(); ++i) {
      std::string name = "s_1_" + std::to_string(i) + ".jpg";
      if (pics[i]->content_key() != sha256(bodies[i])) problems.push_back(name + " key");
      auto r = pics[i]->save(name);
      if (!std::holds_alternative<std::string>(r) || read_file(d.path / name) != bodies[i])
        problems.push_back(name + " file");
    }
  });
  finisher.join();
  EXPECT_EQ(problems, std::vector<std::string>{});
  EXPECT_EQ(entries(d.path).size(), pics.size());
}

// A child made by fork() after the parent saved links its own file, not the
// one its parent holds under the same descriptor number.
TEST_P(DownloadSave, AForkedChildSavesItsOwnFile) {
  SaveFolder folder(d.str(), false);
  ASSERT_TRUE(std::holds_alternative<std::string>(save_under_free_name(folder, "p.jpg", "parent")));
  EXPECT_TRUE(testutil::holds_in_child([] {},
                                       [this, &folder] {
                                         auto r = save_under_free_name(folder, "c.jpg", "child");
                                         return std::holds_alternative<std::string>(r) &&
                                                read_file(d.path / "c.jpg") == "child";
                                       }));
  auto r = save_under_free_name(folder, "p2.jpg", "parent again");
  ASSERT_TRUE(std::holds_alternative<std::string>(r));
  EXPECT_EQ(read_file(d.path / "p2.jpg"), "parent again");
}

// The folder is held open: a link put in its place afterwards is not followed.
TEST_P(DownloadSave, AFolderSwappedForALinkIsNotFollowed) {
  fs::create_directory(d.path / "kw");
  fs::create_directory(d.path / "elsewhere");
  SaveFolder folder((d.path / "kw").string(), false);
  fs::rename(d.path / "kw", d.path / "kw-moved");
  fs::create_directory_symlink(d.path / "elsewhere", d.path / "kw");
  ASSERT_TRUE(std::holds_alternative<std::string>(save_under_free_name(folder, "k_1_1.jpg", "x")));
  EXPECT_TRUE(entries(d.path / "elsewhere").empty());
  EXPECT_EQ(read_file(d.path / "kw-moved" / "k_1_1.jpg"), "x");

  SaveFolder link((d.path / "kw").string(), false);
  auto r = save_under_free_name(link, "k_1_1.jpg", "x");
  ASSERT_TRUE(std::holds_alternative<SaveError>(r));
  EXPECT_EQ(std::get<SaveError>(r).text, "Not a directory (os error 20)");
}

INSTANTIATE_TEST_SUITE_P(Routes, DownloadSave,
                         ::testing::Values(Route::Descriptor, Route::Proc, Route::PartFiles),
                         [](const auto& info) { return route_name(info.param); });

TEST(DownloadFiles, CreateDirAll) {
  TempDir d;
  EXPECT_TRUE(create_dir_all((d.path / "a/b/c").string()));
  EXPECT_TRUE(fs::is_directory(d.path / "a/b/c"));
  EXPECT_TRUE(create_dir_all((d.path / "a/b").string()));
  touch(d.path / "f");
  auto over = create_dir_all((d.path / "f").string());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "File exists (os error 17)");
  auto under = create_dir_all((d.path / "f/g").string());
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error(), "Not a directory (os error 20)");
}

TEST(DownloadBytes, JpegTweakAndSafeExt) {
  const uint8_t rnd[4] = {1, 2, 3, 4};
  std::string jpeg("\xFF\xD8\xFF\xE0rest", 8);
  EXPECT_EQ(tweak_jpeg(jpeg, rnd),
            std::string("\xFF\xD8\xFF\xFE\x00\x06\x01\x02\x03\x04\xFF\xE0rest", 16));
  for (std::string same : {std::string("\x89PNG\r\n\x1A\n", 8), std::string("\xFF"), std::string()})
    EXPECT_EQ(tweak_jpeg(same, rnd), same);

  struct Ext {
    std::string ext;
    bool ok;
  };
  for (const auto& e : std::vector<Ext>{{".jpg", true},
                                        {".JPEG2000", true},
                                        {".JPEG20001", false},
                                        {".webp1234", true},
                                        {"jpg", false},
                                        {".", false},
                                        {"./../x", false},
                                        {".p/g", false},
                                        {".jp g", false}})
    EXPECT_EQ(is_safe_ext(e.ext), e.ok) << e.ext;
}

// Formats are told by their own signatures, never by a prefix they share
// with text: "BM" needs a BMP header after it, "RIFF" a WebP tag.
TEST(DownloadBytes, PictureFormatsByTheirFirstBytes) {
  auto bmp = [](uint8_t info, std::size_t size) {
    std::string b("BM", 2);
    b.resize(14, '\0');
    b += std::string{static_cast<char>(info), 0, 0, 0};
    b.resize(size, '\0');
    return b;
  };
  struct Case {
    std::string head;
    std::string ext;  // empty: not a picture
  };
  const std::vector<Case> cases = {
      {std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10), ".jpg"},
      {std::string("\xFF\xD8\xFF", 3), ".jpg"},
      {std::string("\xFF\xD8", 2), ""},
      {std::string("\xFF\xD8\0\xE0", 4), ""},
      {std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16), ".png"},
      {std::string("\x89PNG\r\n\x1A", 7), ""},
      {"GIF87a\x01\0", ".gif"},
      {"GIF89a", ".gif"},
      {"GIF88a", ""},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), ".webp"},
      {std::string("RIFF\x24\0\0\0WAVEfmt ", 16), ""},
      {std::string("RIFF\x24\0\0\0WEB", 11), ""},
      {std::string("II*\0\x08\0\0\0", 8), ".tif"},
      {std::string("MM\0*\0\0\0\x08", 8), ".tif"},
      {bmp(40, 32), ".bmp"},
      {bmp(124, 18), ".bmp"},
      {bmp(12, 18), ".bmp"},
      {bmp(40, 17), ""},
      {bmp(41, 32), ""},
      {"BMW drivers' forum: sign in to see this picture", ""},
      {"%PDF-1.7\n%\xE2\xE3\xCF\xD3", ""},
      {"<!DOCTYPE html><html><head><title>403", ""},
      {"<html><body>login", ""},
      {"<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\">", ""},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"><script>", ""},
      {"{\"error\":\"forbidden\"}", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto format = picture_format(c.head);
    EXPECT_EQ(format ? format->ext : "", c.ext) << ::testing::PrintToString(c.head);
  }
}

// Captures events; restores nothing (every test sets its own sink).
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, json>> got;
  Events() {
    events::set_sink([this](const std::string& n, const json& p) {
      std::lock_guard lock(mu);
      got.emplace_back(n, p);
    });
  }
  ~Events() { events::set_sink(nullptr); }
};

TEST(DownloadEvents, DonePayloadsAndLines) {
  {
    std::lock_guard lock(DOWNLOAD_STATE.channel_mu);
    DOWNLOAD_STATE.channel = "bd";
  }
  struct Case {
    bool stop;
    std::string level, text, wire;
  };
  const std::vector<Case> cases = {
      {false, "info", "下载完成：成功 3 张，失败 1 张",
       R"({"cancelled":false,"channel":"bd","downloaded":3,"failed":1})"},
      {true, "warn", "已停止（本次成功 3 张，失败 1 张）",
       R"({"cancelled":true,"channel":"bd","downloaded":3,"failed":1})"},
  };
  for (const auto& c : cases) {
    Events ev;
    DOWNLOAD_STATE.stop = c.stop;
    JobCounters k;
    k.downloaded = 3;
    k.failed = 1;
    emit_done(k);
    ASSERT_EQ(ev.got.size(), 2u);
    EXPECT_EQ(ev.got[0].first, "dl-log");
    EXPECT_EQ(ev.got[0].second.dump(),
              json({{"channel", "bd"}, {"level", c.level}, {"text", c.text}}).dump());
    EXPECT_EQ(ev.got[1].first, "dl-done");
    EXPECT_EQ(ev.got[1].second.dump(), c.wire);
  }
  DOWNLOAD_STATE.stop = false;
}

TEST(DownloadWaits, SleepUnlessStoppedSlices) {
  std::vector<uint64_t> slices;
  int stop_after = -1;
  Hooks h;
  h.sleep_ms = [&](uint64_t ms) {
    slices.push_back(ms);
    if (static_cast<int>(slices.size()) == stop_after) DOWNLOAD_STATE.stop = true;
  };
  set_hooks(h);
  struct Case {
    bool stop_first;
    int stop_after;
    uint64_t ms;
    bool result;
    std::vector<uint64_t> slices;
  };
  const std::vector<Case> cases = {
      {false, -1, 250, false, {100, 100, 50}},
      {false, 2, 250, true, {100, 100}},
      {true, -1, 250, true, {}},
      {false, -1, 0, false, {0}},
      {false, -1, 100, false, {100}},
  };
  for (const auto& c : cases) {
    slices.clear();
    stop_after = c.stop_after;
    DOWNLOAD_STATE.stop = c.stop_first;
    EXPECT_EQ(sleep_unless_stopped(c.ms), c.result) << c.ms;
    EXPECT_EQ(slices, c.slices) << c.ms;
  }
  DOWNLOAD_STATE.stop = false;
  set_hooks({});
}

}  // namespace
}  // namespace tavo::download
