// The worker pool of one page: fetch, de-duplicate, tweak, preview, save.
#include <exception>
#include <random>
#include <thread>

#include "core/text.h"
#include "src-native/download/download.h"
#include "src-native/download/events.h"

namespace tavo::download {
namespace {

constexpr int kAttempts = 3;
constexpr uint64_t kRetryPauseMs = 300;
constexpr std::size_t kSizeFloor = 10240;
constexpr std::size_t kPreviewLimit = 921600;

struct Pool {
  const JobParams& p;
  const Hooks& h;
  JobCounters& c;
  const SaveFolder& folder;
  const std::string& prefix;
  const std::vector<imgdl::ImageItem>& items;
  uint32_t page;
  uint32_t quota;
  std::atomic<std::size_t> next{0};  // the next item to take; may run past the end
};

void random_bytes(uint8_t out[4]) {
  thread_local std::mt19937 rng(std::random_device{}());
  uint32_t v = rng();
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

void send_preview(const std::string& data) {
  static const char kPng[] = "\x89PNG\r\n\x1A\n";
  bool png = data.size() >= 8 && data.compare(0, 8, kPng, 8) == 0;
  std::string url = std::string("data:") + (png ? "image/png" : "image/jpeg") + ";base64,";
  url += tavo::base64(data);
  json payload;
  payload["channel"] = current_channel();
  payload["data_url"] = std::move(url);
  events::emit("dl-preview", payload);
}

void log_failure(const Pool& pool, std::size_t position, const std::string& what) {
  emit_log("error", "第 " + std::to_string(pool.page) + " 页第 " + std::to_string(position) +
                        " 张处理出错：" + what);
}

// A picture that could not be had: counted, then its warn line.
void fail_download(Pool& pool, std::size_t position, const std::string& why) {
  pool.c.failed.fetch_add(1);
  emit_log("warn", "第 " + std::to_string(pool.page) + " 页第 " + std::to_string(position) +
                       " 张下载失败：" + why);
}

constexpr const char* kNotAPicture = "不是支持的图片格式";

// Steps after the fetch: the size floor, the format, the content check, the
// tweak, the preview and the save, with their counters and log lines.
void finish_picture(Pool& pool, const imgdl::ImageItem& item, std::size_t position,
                    IncomingPicture& body) {
  auto& st = DOWNLOAD_STATE;
  if (body.size() < kSizeFloor) return;
  // A page or a document where a picture was asked for (a refusal, a login
  // page) is a failed picture, whatever the item's ext.
  const auto format = picture_format(body.head());
  if (!format) {
    fail_download(pool, position, kNotAPicture);
    return;
  }
  if (!st.insert_content(body.content_key())) return;

  std::string tweaked;
  if (pool.p.tweak) {
    uint8_t rnd[4];
    random_bytes(rnd);
    tweaked = tweak_jpeg(body.take_bytes(), rnd);
  }
  std::size_t size = pool.p.tweak ? tweaked.size() : body.size();

  if (pool.p.preview && !pool.c.preview_sent.exchange(true) && size <= kPreviewLimit) {
    if (pool.p.tweak) {
      send_preview(tweaked);
    } else if (auto data = body.bytes()) {
      send_preview(*data);
    }
  }

  if (st.stop.load()) return;

  std::string ext = item.ext.empty() ? std::string(format->ext) : item.ext;
  std::string base =
      pool.prefix + "_" + std::to_string(pool.page) + "_" + std::to_string(position) + ext;
  auto saved = pool.p.tweak ? save_under_free_name(pool.folder, base, tweaked) : body.save(base);
  if (auto* e = std::get_if<SaveError>(&saved)) {
    pool.c.failed.fetch_add(1);
    emit_log("warn", "保存失败（" + e->name + "）：" + e->text);
    return;
  }
  pool.c.downloaded.fetch_add(1);
  pool.c.kw_saved.fetch_add(1);
}

// A fetched picture finished on the helper thread, as the worker would.
struct FinishTask final : BackgroundSave::Task {
  Pool& pool;
  const imgdl::ImageItem& item;
  std::size_t position;
  std::unique_ptr<IncomingPicture> body;
  FinishTask(Pool& p, const imgdl::ImageItem& i, std::size_t pos,
             std::unique_ptr<IncomingPicture> b)
      : pool(p), item(i), position(pos), body(std::move(b)) {}
  void run() override {
    try {
      finish_picture(pool, item, position, *body);
    } catch (...) {
      pool.c.failed.fetch_add(1);
      log_failure(pool, position, exception_text(std::current_exception(), "未知错误"));
    }
    body.reset();
  }
};

// The worker's helper threads; either may be missing. The saver ends first,
// since the pictures it still finishes may wait for the body helper.
struct Helpers {
  std::unique_ptr<BackgroundBody> body;
  std::unique_ptr<BackgroundSave> save;
  // The previous picture's lines come first.
  void before_log() {
    if (save) save->drain();
  }
};

// Bodies up to this size are held in memory and written on the helper thread;
// larger ones go to an unnamed file as they arrive, so that no picture is
// held whole.
constexpr std::size_t kHeldBytes = 32 * 1024;

// One taken picture, from the URL check to the saved file.
void take_picture(Pool& pool, const imgdl::ImageItem& item, std::size_t position,
                  Helpers& helpers) {
  auto& st = DOWNLOAD_STATE;
  if (!st.insert_url(sha256(item.url))) return;

  bool via_proxy = item.source == "wh" || item.source == "gg";
  const Hooks::Stream& fetch = via_proxy ? pool.h.stream_bytes_via_proxy : pool.h.stream_bytes;
  IncomingPicture::Mode mode;
  // The tweak rewrites the bytes before they are saved, so they are kept.
  mode.keep_in_memory = pool.p.tweak;
  mode.helper = helpers.body.get();
  if (helpers.save) {
    mode.spill_at = kHeldBytes;
    mode.defer_hash = true;
  }
  auto body = std::make_unique<IncomingPicture>(pool.folder, mode);
  bool fetched = false;
  std::string last_error;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (st.stop.load()) return;  // given up without a word
    if (attempt > 1) body->restart();
    imgdl::Headers headers{imgdl::referer_for(item.url)};
    auto r = fetch(item.url, headers, *body);
    if (r) {
      fetched = true;
      break;
    }
    // The stop cuts off the request in flight: that is no fault of the
    // picture, which is given up without a word.
    if (st.stop.load()) return;
    last_error = r.error();
    // A stop during the pause ends the attempts: the picture has failed.
    if (attempt == kAttempts || sleep_unless_stopped(kRetryPauseMs)) break;
  }
  if (!fetched) {
    helpers.before_log();
    fail_download(pool, position, last_error);
    return;
  }
  body->settle();
  if (helpers.save) {
    helpers.save->post(std::make_unique<FinishTask>(pool, item, position, std::move(body)));
  } else {
    finish_picture(pool, item, position, *body);
  }
}

// With fewer workers than cores, each worker gets helper threads: the cores
// are there, and one worker alone waits on every step.
bool wants_helpers(uint32_t concurrency) {
  static const unsigned cores = std::thread::hardware_concurrency();
  return concurrency < cores;
}

void download_worker(Pool& pool) {
  auto& st = DOWNLOAD_STATE;
  imgdl::CancelScope cancel(&st.stop);
  Helpers helpers;
  if (wants_helpers(pool.p.concurrency)) {
    helpers.body = BackgroundBody::start();
    helpers.save = BackgroundSave::start();
  }
  while (true) {
    if (st.stop.load()) return;
    const std::size_t v = pool.next.fetch_add(1);
    if (v >= pool.items.size()) return;
    // Pictures still being saved may be the ones that fill the quota.
    if (helpers.save && pool.c.kw_saved.load() + helpers.save->pending() >= pool.quota)
      helpers.save->drain();
    if (pool.c.kw_saved.load() >= pool.quota) return;
    // Whatever goes wrong with one picture is that picture's failure; the
    // worker carries on with the next.
    try {
      take_picture(pool, pool.items[v], v + 1, helpers);
    } catch (...) {
      pool.c.failed.fetch_add(1);
      helpers.before_log();
      log_failure(pool, v + 1, exception_text(std::current_exception(), "未知错误"));
    }
    if (pool.p.interval_ms > 0 && sleep_unless_stopped(pool.p.interval_ms)) return;
  }
}

}  // namespace

void run_workers(const JobParams& p, const Hooks& h, JobCounters& c, const std::string& folder,
                 const std::string& prefix, const std::vector<imgdl::ImageItem>& items,
                 uint32_t page, uint32_t quota) {
  // Held open for the page: a link swapped in for the folder meanwhile is
  // not followed.
  SaveFolder dir(folder, false);
  Pool pool{p, h, c, dir, prefix, items, page, quota};
  std::vector<std::thread> threads;
  threads.reserve(p.concurrency);
  for (uint32_t i = 0; i < p.concurrency; ++i) {
    try {
      threads.emplace_back([&pool] { download_worker(pool); });
    } catch (const std::exception& e) {
      emit_log("error", std::string("下载线程启动失败：") + e.what());
      break;
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace tavo::download
