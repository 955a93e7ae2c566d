// download_start / download_stop, the job thread, the shared state and the
// dl-* events.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_set>

#include "core/text.h"
#include "src-native/download/download.h"
#include "src-native/download/events.h"
#include "src-native/host.h"
#include "src-native/router.h"

namespace tavo::download {

DownloadState& DOWNLOAD_STATE = *new DownloadState;

bool DownloadState::insert_url(uint64_t key) {
  return seen_urls.insert(key);
}
bool DownloadState::insert_content(uint64_t key) {
  return seen_content.insert(key);
}
bool DownloadState::is_running() {
  std::lock_guard lock(running_mu);
  return running;
}
void DownloadState::set_running(bool v) {
  std::lock_guard lock(running_mu);
  running = v;
}

namespace {

constexpr uint64_t kSliceMs = 100;
const char* const kDailyFolder = "每日精选";
// The wallpaper categories' longest aliases, for when no list can be had.
const char* const kWp36Fallback[] = {"美女模特", "风景大片", "明星影视",
                                     "小清新",   "爱情美图", "4k专区"};

std::mutex& hooks_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::shared_ptr<const Hooks>& hooks_cell() {
  static auto* h = new std::shared_ptr<const Hooks>(std::make_shared<Hooks>(default_hooks()));
  return *h;
}

void emit_progress(const JobCounters& c, const std::string& keyword, uint32_t page,
                   const imgdl::SearchPage& r) {
  json payload;
  payload["channel"] = current_channel();
  payload["downloaded"] = c.downloaded.load();
  payload["failed"] = c.failed.load();
  payload["keyword"] = keyword;
  payload["page"] = page;
  payload["total_count"] = r.total_count;
  payload["total_pages"] = r.total_page;
  events::emit("dl-progress", payload);
}

void run_fixed_items(const JobParams& p, const Hooks& h, JobCounters& c) {
  std::string name = sanitize_file_name(kDailyFolder);
  std::string folder = p.save_dir + "/" + name;
  if (auto st = enter_own_folder(p.save_dir, name); !st) {
    emit_log("error", "创建目录失败：" + st.error());
    return;
  }
  remove_part_files(folder, kDailyFolder);
  c.preview_sent.store(false);
  run_workers(p, h, c, folder, kDailyFolder, *p.fixed_items, 1,
              std::numeric_limits<uint32_t>::max());
}

// Records the page's picture addresses; answers false when every one of them
// already came on an earlier page (a service repeating its last page).
bool page_brings_new(const imgdl::SearchPage& r, std::unordered_set<std::string>& seen) {
  bool any_new = false;
  for (const auto& item : r.items) any_new = seen.insert(item.url).second || any_new;
  return any_new;
}

void run_keywords(const JobParams& p, const Hooks& h, JobCounters& c) {
  auto& st = DOWNLOAD_STATE;
  const std::size_t n = p.keywords.size();
  std::size_t i = 0;
  for (const auto& keyword : p.keywords) {
    if (st.stop.load()) break;
    std::string name = sanitize_file_name(keyword);
    std::string folder = p.save_dir + "/" + name;
    ++i;
    if (auto made = enter_own_folder(p.save_dir, name); !made) {
      emit_log("error", "「" + name + "」保存目录创建失败：" + made.error());
      continue;
    }
    remove_part_files(folder, name);
    c.kw_saved.store(0);
    c.preview_sent.store(false);
    emit_log("info", "关键词 " + std::to_string(i) + "/" + std::to_string(n) + "：" + name);
    std::unordered_set<std::string> kw_urls;
    for (uint32_t page = 1;;) {
      if (st.stop.load() || c.kw_saved.load() >= p.max_per_kw) break;
      imgdl::SearchPage r = h.search(keyword, page, p.page_size, p.channel);
      // A search cut off by the stop is no channel failure.
      if (st.stop.load()) break;
      for (const auto& line : r.switch_log) emit_log("warn", line);
      if (r.items.empty()) {
        emit_log("warn", "「" + name + "」第 " + std::to_string(page) + " 页没有取到图片");
        break;
      }
      if (!page_brings_new(r, kw_urls)) {
        emit_log("info", "「" + name + "」第 " + std::to_string(page) +
                             " 页的图片前面都已出现过，结束该关键词");
        break;
      }
      emit_progress(c, name, page, r);
      run_workers(p, h, c, folder, name, r.items, page, p.max_per_kw);
      if (r.end) break;
      ++page;
      if (p.interval_ms > 0 && sleep_unless_stopped(p.interval_ms)) break;
    }
  }
}

// Clears the running flag on every way out of the job thread, and then lets
// the background waiter go.
struct DownloadRunningGuard {
  ~DownloadRunningGuard() { DOWNLOAD_STATE.set_running(false); }
};

void job_thread(std::unique_ptr<JobParams> p, std::shared_ptr<const Hooks> h) {
  run_download_job(*p, *h);
  p.reset();
  auto& st = DOWNLOAD_STATE;
  std::lock_guard lock(st.threads_mu);
  --st.live_threads;
  st.threads_cv.notify_all();
}

void register_waiter() {
  static std::once_flag once;
  std::call_once(once, [] { host::add_background_waiter(wait_for_job_end); });
}

// Fills an empty keyword list of the wallpaper channel with its categories.
std::vector<std::string> wp36_keywords(const Hooks& h) {
  std::vector<std::string> out;
  auto cats = h.fetch_wp36_categories();
  if (cats) {
    for (const auto& cat : *cats) {
      std::string name = tavo::trim(cat.name);
      if (name.empty()) continue;
      bool dup = false;
      for (const auto& o : out) dup = dup || o == name;
      if (!dup) out.push_back(std::move(name));
    }
  }
  if (out.empty()) out.assign(std::begin(kWp36Fallback), std::end(kWp36Fallback));
  return out;
}

template <class T>
T clamp_count(T v, T hi) {
  return v == 0 ? 1 : v > hi ? hi : v;
}

}  // namespace

Hooks default_hooks() {
  Hooks h;
  h.get_bytes = imgdl::get_bytes;
  h.get_bytes_via_proxy = imgdl::get_bytes_via_proxy;
  h.stream_bytes = imgdl::stream_bytes;
  h.stream_bytes_via_proxy = imgdl::stream_bytes_via_proxy;
  h.search = imgdl::search;
  h.fetch_wp36_categories = imgdl::fetch_wp36_categories;
  h.sleep_ms = [](uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return h;
}

namespace {

// A whole body from a buffered fetch, handed to the sink in one piece.
Hooks::Stream streamed(
    std::function<Result<imgdl::Bytes>(const std::string&, const imgdl::Headers&)> get) {
  return [get = std::move(get)](const std::string& url, const imgdl::Headers& headers,
                                http::BodySink& sink) -> Status {
    auto r = get(url, headers);
    if (!r) return Err{r.error()};
    if (!sink.put(*r)) return Err{imgdl::BODY_READ_FAILED};
    return {};
  };
}

}  // namespace

void set_hooks(Hooks h) {
  Hooks d = default_hooks();
  if (!h.stream_bytes) h.stream_bytes = h.get_bytes ? streamed(h.get_bytes) : d.stream_bytes;
  if (!h.stream_bytes_via_proxy)
    h.stream_bytes_via_proxy =
        h.get_bytes_via_proxy ? streamed(h.get_bytes_via_proxy) : d.stream_bytes_via_proxy;
  if (!h.get_bytes) h.get_bytes = d.get_bytes;
  if (!h.get_bytes_via_proxy) h.get_bytes_via_proxy = d.get_bytes_via_proxy;
  if (!h.search) h.search = d.search;
  if (!h.fetch_wp36_categories) h.fetch_wp36_categories = d.fetch_wp36_categories;
  if (!h.sleep_ms) h.sleep_ms = d.sleep_ms;
  std::lock_guard lock(hooks_mu());
  hooks_cell() = std::make_shared<const Hooks>(std::move(h));
}

std::shared_ptr<const Hooks> hooks() {
  std::lock_guard lock(hooks_mu());
  return hooks_cell();
}

std::string current_channel() {
  std::lock_guard lock(DOWNLOAD_STATE.channel_mu);
  return DOWNLOAD_STATE.channel;
}

void emit_log(const std::string& level, const std::string& text) {
  json payload;
  payload["channel"] = current_channel();
  payload["level"] = level;
  payload["text"] = text;
  events::emit("dl-log", payload);
}

void emit_done(const JobCounters& c) {
  bool cancelled = DOWNLOAD_STATE.stop.load();
  auto ok = std::to_string(c.downloaded.load());
  auto bad = std::to_string(c.failed.load());
  if (cancelled)
    emit_log("warn", "已停止（本次成功 " + ok + " 张，失败 " + bad + " 张）");
  else
    emit_log("info", "下载完成：成功 " + ok + " 张，失败 " + bad + " 张");
  json payload;
  payload["cancelled"] = cancelled;
  payload["channel"] = current_channel();
  payload["downloaded"] = c.downloaded.load();
  payload["failed"] = c.failed.load();
  events::emit("dl-done", payload);
}

bool sleep_unless_stopped(uint64_t ms) {
  auto h = hooks();
  while (true) {
    if (DOWNLOAD_STATE.stop.load()) return true;
    uint64_t slice = ms < kSliceMs ? ms : kSliceMs;
    h->sleep_ms(slice);
    if (slice == ms) return DOWNLOAD_STATE.stop.load();
    ms -= slice;
  }
}

Status download_start(DownloadParams in) {
  auto& st = DOWNLOAD_STATE;
  {
    std::lock_guard lock(st.running_mu);
    if (st.running) return Err{"已有下载任务正在进行，请先停止"};
    st.running = true;
  }
  auto fail = [&st](const std::string& text) -> Status {
    st.set_running(false);
    return Err{text};
  };
  auto h = hooks();

  auto p = std::make_unique<JobParams>();
  for (const auto& k : in.keywords) {
    std::string t = tavo::trim(k);
    if (!t.empty()) p->keywords.push_back(std::move(t));
  }
  if (p->keywords.empty() && !in.fixed_items) {
    if (tavo::trim(in.channel) != "wp36") return fail("请先填写关键词（一行一个）");
    p->keywords = wp36_keywords(*h);
    if (p->keywords.empty()) return fail("36壁纸按分类浏览：暂时取不到分类列表，请先填一个关键词");
  }
  p->save_dir = tavo::trim(in.save_dir);
  if (p->save_dir.empty()) return fail("请先选择保存目录");
  if (auto s = check_path_text(p->save_dir); !s) return fail(s.error());

  p->channel = in.channel;
  p->fixed_items = std::move(in.fixed_items);
  // Fixed items come from the page: an ext that could reach outside the
  // folder or make an odd name is not used; the body's format names the file.
  if (p->fixed_items)
    for (auto& item : *p->fixed_items)
      if (!item.ext.empty() && !is_safe_ext(item.ext)) item.ext.clear();
  p->max_per_kw = clamp_count<uint32_t>(in.max_per_kw, 2000);
  p->concurrency = clamp_count<uint32_t>(in.concurrency, 8);
  p->interval_ms = in.interval_ms > 60000 ? 60000 : in.interval_ms;
  p->page_size = clamp_count<uint32_t>(in.page_size, 100);
  p->preview = in.preview;
  p->tweak = in.tweak;

  // Room for the pictures the job may take, so that small sets never grow
  // under their locks while the workers wait on them.
  const std::size_t expected =
      p->fixed_items ? p->fixed_items->size() : std::size_t{p->max_per_kw} * p->keywords.size();
  st.seen_urls.reset(expected);
  st.seen_content.reset(expected);
  {
    std::lock_guard lock(st.channel_mu);
    st.channel = in.channel;
  }
  st.stop.store(false);

  register_waiter();
  {
    std::lock_guard lock(st.threads_mu);
    ++st.live_threads;
  }
  try {
    std::thread(job_thread, std::move(p), std::move(h)).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(st.threads_mu);
      --st.live_threads;
    }
    st.set_running(false);
    return Err{std::string("下载任务启动失败：") + e.what()};
  }
  return {};
}

bool download_stop() {
  bool was = DOWNLOAD_STATE.is_running();
  DOWNLOAD_STATE.stop.store(true);
  return was;
}

void wait_for_job_end() {
  auto& st = DOWNLOAD_STATE;
  std::unique_lock lock(st.threads_mu);
  st.threads_cv.wait(lock, [&st] { return st.live_threads == 0; });
}

namespace {

// Every picture takes and frees buffers of tens of kilobytes, thousands of
// times a second and on several threads. By default glibc hands such memory
// back to the system at once and faults it in again for the next picture;
// keep it instead.
void keep_freed_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)mallopt(M_TRIM_THRESHOLD, 64 << 20);
    (void)mallopt(M_MMAP_THRESHOLD, 32 << 20);
  });
}

}  // namespace

void run_download_job(const JobParams& p, const Hooks& h) {
  keep_freed_memory();
  DownloadRunningGuard guard;
  // The job's own requests end soon after a stop instead of running out
  // their time limits.
  imgdl::CancelScope cancel(&DOWNLOAD_STATE.stop);
  JobCounters c;
  // A failure inside the job must not leave the page busy: it is logged and
  // the job still ends with dl-done.
  try {
    emit_log("info", "开始下载");
    if (p.fixed_items && !p.fixed_items->empty())
      run_fixed_items(p, h, c);
    else
      run_keywords(p, h, c);
  } catch (...) {
    try {
      emit_log("error", "下载任务出错：" + exception_text(std::current_exception(), "未知错误"));
    } catch (...) {
    }
  }
  try {
    emit_done(c);
  } catch (...) {
  }
}

namespace {

Result<std::any> decode_params(const json& v) {
  auto r = download_params_from_json(v);
  if (!r) return Err{r.error()};
  return std::any(std::move(*r));
}

CmdResult download_start_command(const Args& a) {
  auto st = download_start(a.record<DownloadParams>(0));
  return st ? CmdResult::null() : CmdResult::fail(st.error());
}

TAVO_COMMAND({"download_start",
              CmdKind::Task,
              {{"params", ArgType::Record, decode_params}},
              download_start_command});

TAVO_COMMAND({"download_stop", CmdKind::Task, {}, [](const Args&) {
                return CmdResult::of(download_stop());
              }});

}  // namespace

}  // namespace tavo::download
