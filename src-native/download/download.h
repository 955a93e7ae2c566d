// The download engine: one job at a time, a job thread over keywords and
// pages (or a fixed list of pictures), worker threads per page, and the dl-*
// events through which a job reports to the page.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "core/api.h"
#include "core/http.h"
#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/download/key_set.h"
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"
#include "src-native/imgdl/wp36.h"

namespace tavo::download {

// The argument record of download_start.
struct DownloadParams {
  std::vector<std::string> keywords;
  std::string channel;
  std::string save_dir;
  uint32_t max_per_kw = 0;
  uint32_t concurrency = 0;
  uint64_t interval_ms = 0;
  bool preview = false;
  bool tweak = false;
  uint32_t page_size = 0;
  std::optional<std::vector<imgdl::ImageItem>> fixed_items;
};

// Strict reading from an object, or an array of nine or ten values.
Result<DownloadParams> download_params_from_json(const json& v);

// Process-wide state shared by the commands, the job thread and the workers.
struct DownloadState {
  std::atomic<bool> stop{false};

  KeySet seen_urls;
  KeySet seen_content;

  std::mutex channel_mu;
  std::string channel;

  std::mutex running_mu;
  bool running = false;

  // Job threads not yet ended; the background waiter watches it.
  std::mutex threads_mu;
  std::condition_variable threads_cv;
  int live_threads = 0;

  // True when the key was new.
  bool insert_url(uint64_t key);
  bool insert_content(uint64_t key);
  bool is_running();
  void set_running(bool v);
};

extern DownloadState& DOWNLOAD_STATE;

struct JobCounters {
  std::atomic<uint32_t> downloaded{0};
  std::atomic<uint32_t> failed{0};
  std::atomic<uint32_t> kw_saved{0};
  std::atomic<bool> preview_sent{false};
};

// What download_start hands to the job thread, after its checks and clamps.
struct JobParams {
  std::vector<std::string> keywords;
  std::string channel;
  std::string save_dir;
  std::optional<std::vector<imgdl::ImageItem>> fixed_items;
  uint64_t interval_ms = 0;
  uint32_t max_per_kw = 1;
  uint32_t concurrency = 1;
  uint32_t page_size = 1;
  bool preview = false;
  bool tweak = false;
};

// The outside world of a job, replaceable so that tests need no network and
// no real waits. Defaults: the imgdl helpers and a real sleep.
struct Hooks {
  std::function<Result<imgdl::Bytes>(const std::string&, const imgdl::Headers&)> get_bytes;
  std::function<Result<imgdl::Bytes>(const std::string&, const imgdl::Headers&)>
      get_bytes_via_proxy;
  // The pictures' fetches: the body goes to the sink as it arrives. Left
  // empty, they hand over what get_bytes and get_bytes_via_proxy bring.
  using Stream = std::function<Status(const std::string&, const imgdl::Headers&, http::BodySink&)>;
  Stream stream_bytes;
  Stream stream_bytes_via_proxy;
  std::function<imgdl::SearchPage(const std::string&, uint32_t, uint32_t, const std::string&)>
      search;
  std::function<Result<std::vector<imgdl::Wp36Category>>()> fetch_wp36_categories;
  std::function<void(uint64_t ms)> sleep_ms;
};
Hooks default_hooks();
// Replaces the hooks; a job takes its copy when it starts. Empty members fall
// back to the defaults.
void set_hooks(Hooks h);
std::shared_ptr<const Hooks> hooks();

// Events.
std::string current_channel();
void emit_log(const std::string& level, const std::string& text);
void emit_done(const JobCounters& c);
// True when the wait ended because a stop was requested; slices ≤ 100 ms.
bool sleep_unless_stopped(uint64_t ms);

// The commands' bodies: the error is the user-facing text.
Status download_start(DownloadParams p);
bool download_stop();
// Blocks until no job thread is left (the probe, tests, the benchmark).
void wait_for_job_end();

// The job thread's body.
void run_download_job(const JobParams& p, const Hooks& h);

// Workers of one page; returns when all have ended.
void run_workers(const JobParams& p, const Hooks& h, JobCounters& c, const std::string& folder,
                 const std::string& prefix, const std::vector<imgdl::ImageItem>& items,
                 uint32_t page, uint32_t quota);

// First eight bytes of the SHA-256 digest, big-endian.
uint64_t sha256(std::string_view bytes);
std::string sanitize_file_name(std::string_view text);
// Whether `name` is a leftover this program's saves under `prefix` leave:
// prefix_page_position[_n | _tag[_n]] + allowed ext + ".part".
bool is_own_part_name(std::string_view name, std::string_view prefix);
// Removes this program's leftovers under `prefix` from the folder; other
// programs' partial files there stay.
void remove_part_files(const std::string& folder, const std::string& prefix);

// Naming helpers.
std::string name_tag(std::string_view base);  // 8 hex digits of SipHash-1-3
// Candidates for a free name, in probing order (base first).
class NameCandidates {
 public:
  explicit NameCandidates(std::string base);
  // The next candidate, or none when the chain is used up.
  std::optional<std::string> next();

 private:
  std::string base_, stem_, ext_, tag_;
  int step_ = 0;  // 0 base, 1..9998 numbered, 9999 tag, 10000.. tag numbered
};
// Writes data under the first free name in folder; answers the name used.
// On failure the error holds the name tried and the reason.
struct SaveError {
  std::string name;
  std::string text;
};
// A folder that pictures are saved into, held open for the whole page, so
// that a link swapped in for it later is not followed.
class SaveFolder {
 public:
  SaveFolder(const std::string& path, bool follow_link);
  ~SaveFolder();
  SaveFolder(const SaveFolder&) = delete;
  SaveFolder& operator=(const SaveFolder&) = delete;
  int fd() const { return fd_; }  // -1 when it could not be opened
  int open_error() const { return open_error_; }
  // Set once the file system refused an unnamed file here.
  mutable std::atomic<bool> unnamed_refused{false};

 private:
  int fd_ = -1;
  int open_error_ = 0;
};
std::variant<std::string, SaveError> save_under_free_name(const SaveFolder& folder,
                                                          const std::string& base,
                                                          std::string_view data);
std::variant<std::string, SaveError> save_under_free_name(const std::string& folder,
                                                          const std::string& base,
                                                          std::string_view data);

// Threads handing work to each other: each waits by spinning a little, then
// sleeping counted, so that the other side wakes sleepers only when there are.
struct Handoff {
  std::mutex mu;
  std::condition_variable cv;
  void wake();
  void wake_if(const std::atomic<int>& sleepers) {
    if (sleepers.load() > 0) wake();
  }
  template <class Ready>
  void wait_for(std::atomic<int>& sleepers, const Ready& ready);
};

// Takes the rest of a worker's large bodies off its hands: one thread hashes
// and one writes to the file what the worker puts, body after body in the
// order begun, so that the worker only receives and copies. The next body may
// come in while the last one is still being hashed and written.
class BackgroundBody {
 public:
  // nullptr when the threads cannot be started: the worker does it all.
  static std::unique_ptr<BackgroundBody> start();
  ~BackgroundBody();
  BackgroundBody(const BackgroundBody&) = delete;
  BackgroundBody& operator=(const BackgroundBody&) = delete;

  // Where one body goes: its bytes are hashed into ctx and, unless fd is -1,
  // written to fd. A failed hash step sets hash_failed; a failed write sets
  // write_errno and no more is written.
  struct Target {
    EVP_MD_CTX* ctx;
    int fd;
    std::atomic<bool>* hash_failed;
    std::atomic<int>* write_errno;
  };
  // The worker's side. A new body; its target is the caller's again once wait
  // has returned for the number given back. Waits while too many bodies are
  // not done yet.
  uint64_t begin(const Target& target);
  void put(std::string_view bytes);  // waits while the ring is full
  void end();                        // the body begun last is complete
  // Any thread: returns once that body is hashed and written whole.
  void wait(uint64_t body);

 private:
  enum Lane { kHash, kWrite, kLanes };
  BackgroundBody() = default;
  void run(Lane lane);
  void take(Lane lane, const Target& t, const char* bytes, std::size_t n);
  uint64_t tail() const;  // of the slower lane
  uint64_t done() const;  // likewise

  static constexpr uint64_t kOpen = ~uint64_t{0};
  static constexpr uint64_t kBodies = 8;
  struct Body {
    Target target{};
    std::atomic<uint64_t> end{kOpen};  // where in the byte stream it ends
  };
  // One per lane, on its own cache line: bytes and bodies it has taken.
  struct alignas(64) Progress {
    std::atomic<uint64_t> tail{0}, done{0};
    std::atomic<int> sleeping{0};
  };

  Handoff hand_;
  std::unique_ptr<char[]> ring_;
  // Bytes put and bodies begun since the start; the worker moves them.
  alignas(64) std::atomic<uint64_t> head_{0}, begun_{0};
  Progress lanes_[kLanes];
  Body bodies_[kBodies];
  std::atomic<bool> quit_{false};
  std::atomic<int> others_sleeping_{0};
  std::thread threads_[kLanes];
};

// Runs a worker's tasks on a thread of its own, one at a time and in order,
// while the worker goes on; a few may wait, so that a helper thread that is
// not scheduled for a while does not stop the worker.
class BackgroundSave {
 public:
  struct Task {
    virtual ~Task() = default;
    virtual void run() = 0;  // must not throw
  };
  // nullptr when no thread can be started: the worker runs its tasks itself.
  static std::unique_ptr<BackgroundSave> start();
  ~BackgroundSave();  // runs what was posted, then ends
  BackgroundSave(const BackgroundSave&) = delete;
  BackgroundSave& operator=(const BackgroundSave&) = delete;

  void post(std::unique_ptr<Task> task);  // waits while the queue is full
  void drain();                           // returns once every posted task has run
  uint64_t pending() const { return posted_.load() - done_.load(); }

 private:
  BackgroundSave() = default;
  void run();

  static constexpr uint64_t kQueue = 16;
  Handoff hand_;
  std::unique_ptr<Task> queue_[kQueue];
  std::atomic<uint64_t> posted_{0}, done_{0};
  std::atomic<bool> quit_{false};
  std::atomic<int> poster_sleeping_{0}, helper_sleeping_{0};
  std::thread thread_;
};

// A picture's body while it arrives: hashed on the way and, where the folder
// takes unnamed files, written straight into one, so that the bytes are never
// held whole; otherwise kept in memory for the .part route. Nothing shows in
// the folder before save, and a picture never saved leaves nothing behind.
class IncomingPicture final : public http::BodySink {
 public:
  struct Mode {
    bool keep_in_memory =
        false;  // the bytes stay in memory and are saved through save_under_free_name
    std::size_t spill_at = 0;  // bytes held in memory before an unnamed file takes them
    bool defer_hash = false;   // bytes held in memory are hashed only when the key is asked for
    BackgroundBody* helper = nullptr;  // hashes and writes what comes beyond the first bytes
  };
  IncomingPicture(const SaveFolder& folder, const Mode& mode);
  ~IncomingPicture();
  IncomingPicture(const IncomingPicture&) = delete;
  IncomingPicture& operator=(const IncomingPicture&) = delete;

  bool put(std::string_view bytes) override;
  void restart();  // empty again, for another attempt
  std::size_t size() const { return size_; }
  // The body's first bytes (kFormatHeadBytes at most).
  std::string_view head() const { return {head_, head_size_}; }
  // Ends the body for the helper, which may still be hashing and writing it;
  // after it the picture may move to another thread, where content_key,
  // bytes and save wait for the helper to be done with it.
  void settle();
  // The sha256 key of everything put since the last restart (once).
  uint64_t content_key();
  Result<std::string> bytes();
  std::string take_bytes();
  // Gives the picture the first free name for base. A failed write while it
  // arrived is reported here, as the save's failure.
  std::variant<std::string, SaveError> save(const std::string& base);

 private:
  void hash(std::string_view bytes);
  void spill();
  void write(std::string_view bytes);
  void stop_helper();
  void wait_for_helper();

  const SaveFolder& folder_;
  bool keep_;
  std::size_t spill_at_;
  bool defer_;
  BackgroundBody* helper_;
  EVP_MD_CTX* ctx_;
  bool helper_on_ = false;      // the helper holds ctx_ and takes the bytes
  bool helper_writes_ = false;  // and writes them to fd_
  bool ended_ = false;          // the helper holds ctx_ and fd_ until body_ is done
  uint64_t body_ = 0;
  std::atomic<bool> hash_failed_{false};
  std::atomic<int> write_errno_{0};
  bool deferring_ = false;  // data_ is not hashed yet
  bool memory_ = true;      // the bytes are in data_, not in the file
  int fd_ = -1;
  std::size_t size_ = 0, hashed_ = 0;
  // Kept whatever the route, since the bytes themselves may be in a file.
  char head_[kFormatHeadBytes];
  std::size_t head_size_ = 0;
  std::string data_;
  std::string write_error_;
};
// Saves through named .part files, as on file systems without unnamed
// files, instead of unnamed files linked into place (tests force it).
void set_part_file_saving(bool on);
// Plays a kernel that refuses to link an unnamed file by its descriptor, as
// those before 6.10 do for unprivileged processes (tests force it): the
// links go through /proc once the first has found the refusal.
void set_descriptor_links_refused(bool on);

// The JPEG comment tweak; anything not starting FF D8 comes back unchanged.
std::string tweak_jpeg(std::string body, const uint8_t random4[4]);
// A fixed item's ext is used only when it is a dot and 1..8 ASCII letters/digits.
bool is_safe_ext(std::string_view ext);
std::string os_error_text(int err);
// Writes all of data, in pieces; 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view data);
// Creates the folder and missing parents; the error is the system's text.
Status create_dir_all(const std::string& path);
// Creates or enters the folder `name` directly beneath `parent` (parent and
// its missing parents are created as needed). A link there is refused, never
// followed, so the job's files stay beneath the folder the user chose.
Status enter_own_folder(const std::string& parent, const std::string& name);

}  // namespace tavo::download
