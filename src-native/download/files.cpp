// The job's pure helpers and its file-system work: keys, names, the free-name
// chain, .part files, folder creation.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/text.h"
#include "src-native/download/download.h"

namespace tavo::download {
namespace {

constexpr std::size_t kMaxNameChars = 80;
// Linux counts a name in bytes (255 at most); the file name adds the page,
// position, ext, a numbered suffix and ".part" to this.
constexpr std::size_t kMaxNameBytes = 200;

// One character of a text: its code point (or -1 for a stray byte) and bytes.
struct Unit {
  long cp;
  std::string_view bytes;
};

std::vector<Unit> units(std::string_view s) {
  std::vector<Unit> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80         ? 1
                      : (b >> 5) == 6  ? 2
                      : (b >> 4) == 14 ? 3
                      : (b >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= s.size();
    long cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back({-1, s.substr(i, 1)});
      ++i;
      continue;
    }
    out.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return out;
}

bool is_removed_char(long cp) {
  if (cp < 0) return false;
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  switch (cp) {
    case '/':
    case '\\':
    case '*':
    case '?':
    case '<':
    case '>':
    case '|':
    case ':':
    case '"':
      return true;
    default:
      return false;
  }
}

EVP_MAC* siphash_mac() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!m) throw std::runtime_error("SipHash is not available");
    return m;
  }();
  return mac;
}

// Starts a SHA-256 digest in ctx. The method is fetched once: a lookup by
// name on every call serialises the workers.
void start_sha256(EVP_MD_CTX* ctx) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md || !ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
}

void digest_update(EVP_MD_CTX* ctx, std::string_view bytes) {
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 failed");
}

// Ends ctx's digest; the key is its first eight bytes, read big-endian.
uint64_t finish_key(EVP_MD_CTX* ctx) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx, d, &n) != 1 || n < 8) throw std::runtime_error("SHA-256 failed");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

}  // namespace

uint64_t sha256(std::string_view bytes) {
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                            &EVP_MD_CTX_free);
  start_sha256(ctx.get());
  digest_update(ctx.get(), bytes);
  return finish_key(ctx.get());
}

std::string name_tag(std::string_view base) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(siphash_mac());
  if (!ctx) throw std::runtime_error("SipHash context");
  unsigned int c_rounds = 1, d_rounds = 3;
  size_t size = 8;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                         OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                         OSSL_PARAM_construct_end()};
  const unsigned char key[16] = {};
  unsigned char out[8] = {};
  size_t outl = 0;
  bool ok =
      EVP_MAC_init(ctx, key, sizeof key, params) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(base.data()), base.size()) == 1 &&
      EVP_MAC_final(ctx, out, &outl, sizeof out) == 1 && outl == 8;
  EVP_MAC_CTX_free(ctx);
  if (!ok) throw std::runtime_error("SipHash failed");
  // The hash value is the little-endian reading of the output.
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | out[i];
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(v >> 32));
  return hex;
}

NameCandidates::NameCandidates(std::string base) : base_(std::move(base)) {
  auto dot = base_.rfind('.');
  if (dot == std::string::npos || dot == 0) {
    stem_ = base_;
  } else {
    stem_ = base_.substr(0, dot);
    ext_ = base_.substr(dot);
  }
}

std::optional<std::string> NameCandidates::next() {
  int s = step_++;
  if (s == 0) return base_;
  if (s <= 9998) return stem_ + "_" + std::to_string(s + 1) + ext_;
  if (tag_.empty()) tag_ = name_tag(base_);
  if (s == 9999) return stem_ + "_" + tag_ + ext_;
  int j = s - 10000 + 2;
  if (j <= 99) return stem_ + "_" + tag_ + "_" + std::to_string(j) + ext_;
  step_ = s;  // stays used up
  return std::nullopt;
}

std::string sanitize_file_name(std::string_view text) {
  std::string t = tavo::trim(text);
  std::vector<Unit> kept;
  for (const auto& u : units(t))
    if (!is_removed_char(u.cp)) kept.push_back(u);
  while (!kept.empty() && (kept.back().cp == ' ' || kept.back().cp == '.')) kept.pop_back();
  if (kept.empty()) return "未命名";
  if (kept.size() > kMaxNameChars) kept.resize(kMaxNameChars);
  std::string out;
  for (const auto& u : kept) {
    if (out.size() + u.bytes.size() > kMaxNameBytes) break;
    out.append(u.bytes);
  }
  return out;
}

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

bool is_tag(std::string_view s) {
  if (s.size() != 8) return false;
  for (char ch : s)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  return true;
}

// Splits "a_b_c" at '_' into its pieces.
std::vector<std::string_view> pieces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto u = s.find('_');
    out.push_back(s.substr(0, u));
    if (u == std::string_view::npos) return out;
    s.remove_prefix(u + 1);
  }
}

}  // namespace

bool is_own_part_name(std::string_view name, std::string_view prefix) {
  constexpr std::string_view kPart = ".part";
  if (!name.ends_with(kPart) || !name.starts_with(prefix)) return false;
  name.remove_suffix(kPart.size());
  name.remove_prefix(prefix.size());
  if (!name.starts_with('_')) return false;
  name.remove_prefix(1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || !is_safe_ext(name.substr(dot))) return false;
  auto p = pieces(name.substr(0, dot));
  if (p.size() < 2 || p.size() > 4 || !all_digits(p[0]) || !all_digits(p[1])) return false;
  if (p.size() == 3) return all_digits(p[2]) || is_tag(p[2]);
  if (p.size() == 4) return is_tag(p[2]) && all_digits(p[3]);
  return true;
}

void remove_part_files(const std::string& folder, const std::string& prefix) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (!is_own_part_name(e->d_name, prefix)) continue;
    (void)unlinkat(fd, e->d_name, 0);  // a folder of that name stays
  }
  closedir(d);
}

std::string os_error_text(int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

Status create_dir_all(const std::string& path) {
  if (path.empty()) return Err{os_error_text(ENOENT)};
  if (mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    auto end = path.find_last_not_of('/');
    auto slash = end == std::string::npos ? end : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto up = create_dir_all(path.substr(0, slash)); !up) return up;
      if (mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  struct stat st;
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return Err{os_error_text(err)};
}

Status enter_own_folder(const std::string& parent, const std::string& name) {
  std::string path = parent + "/" + name;
  int err = mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  if (err == ENOENT) {
    if (auto up = create_dir_all(parent); !up) return up;
    err = mkdir(path.c_str(), 0777) == 0 ? 0 : errno;
  }
  if (err != 0 && err != EEXIST) return Err{os_error_text(err)};
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return Err{os_error_text(errno)};
  if (S_ISLNK(st.st_mode)) return Err{"这是一个链接，为安全起见不跟随它保存"};
  if (!S_ISDIR(st.st_mode)) return Err{os_error_text(EEXIST)};
  return {};
}

// One write of a whole large picture into the page cache was measured 3 to 7
// times slower than the same bytes in pieces of this size.
constexpr std::size_t kWriteChunk = 64 * 1024;

int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWriteChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: retrying would spin for ever
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

Status write_all(int fd, std::string_view data) {
  if (int err = write_fully(fd, data); err != 0) return Err{os_error_text(err)};
  return {};
}

enum class Placed { Done, Taken, Failed };

// What a failed placing step's errno means; err takes it.
Placed taken_or_failed(int& err) {
  err = errno;
  return err == EEXIST ? Placed::Taken : Placed::Failed;
}

// Moves the finished .part to its name, never over an existing entry.
Placed place(int dir, const std::string& part, const std::string& name, int& err) {
  if (renameat2(dir, part.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return Placed::Done;
  err = errno;
  if (err == EEXIST) return Placed::Taken;
  if (err != EINVAL && err != ENOSYS) return Placed::Failed;
  // File systems without the no-replace rename: a hard link never replaces.
  if (linkat(dir, part.c_str(), dir, name.c_str(), 0) != 0) return taken_or_failed(err);
  (void)unlinkat(dir, part.c_str(), 0);
  return Placed::Done;
}

std::atomic<bool> force_part_files{false};

const char* const kNoFreeName = "没有可用的文件名";

// The finished file takes the first candidate that has no entry; the exclusive
// placing step refuses a taken name, so no name is looked up beforehand.
template <class TryPlace>
std::variant<std::string, SaveError> place_under_free_name(const std::string& base,
                                                           const TryPlace& try_place) {
  NameCandidates names(base);
  while (auto cand = names.next()) {
    int err = 0;
    switch (try_place(*cand, err)) {
      case Placed::Done:
        return std::move(*cand);
      case Placed::Taken:
        continue;
      case Placed::Failed:
        return SaveError{*cand, os_error_text(err)};
    }
  }
  return SaveError{base, kNoFreeName};
}

// Where the file system has no unnamed files: the data goes to "<name>.part"
// for the first candidate whose .part can be created, then is renamed to the
// first free name.
std::variant<std::string, SaveError> save_through_part(int dir, const std::string& base,
                                                       std::string_view data) {
  NameCandidates temps(base);
  std::string part, temp_name;
  int fd = -1;
  while (auto cand = temps.next()) {
    part = *cand + ".part";
    fd = openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      temp_name = *cand;
      break;
    }
    // Another writer holds this .part right now.
    if (errno != EEXIST) return SaveError{*cand, os_error_text(errno)};
  }
  if (fd < 0) return SaveError{base, kNoFreeName};
  Status w = write_all(fd, data);
  if (::close(fd) != 0 && w) w = Err{os_error_text(errno)};
  if (!w) {
    (void)unlinkat(dir, part.c_str(), 0);
    return SaveError{temp_name, w.error()};
  }
  auto r = place_under_free_name(base, [dir, &part](const std::string& name, int& err) {
    return place(dir, part, name, err);
  });
  if (!std::holds_alternative<std::string>(r)) (void)unlinkat(dir, part.c_str(), 0);
  return r;
}

bool proc_fd_usable() {
  static const bool ok = access("/proc/self/fd", X_OK) == 0;
  return ok;
}

// An unnamed file in the folder, or -1 with errno; EOPNOTSUPP-like errors
// mean the file system has none.
int open_unnamed(int dir) {
  return openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
}

bool unnamed_unsupported(int err) {
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

// The process's /proc/self/fd, held open: a link made through it walks one
// name instead of four, which was a twentieth of a small picture's cost. A
// child made by fork() would reach its parent's descriptors through the
// parent's copy, so the child drops it and opens its own when it needs one.
std::atomic<int> held_proc_fd{-1};

void drop_proc_fd_in_child() {
  int fd = held_proc_fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// The held directory, or -1 when it cannot be opened.
int proc_fd_dir() {
  int fd = held_proc_fd.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  static const bool registered = pthread_atfork(nullptr, nullptr, drop_proc_fd_in_child) == 0;
  if (!registered) return -1;
  int opened = open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return -1;
  if (held_proc_fd.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) return opened;
  ::close(opened);  // another thread held one first
  return fd;
}

// linkat(AT_EMPTY_PATH) links the descriptor itself and walks no name at all.
// Kernels before 6.10 allow it only to privileged processes and answer the
// rest with ENOENT; after one such refusal every link goes through /proc.
std::atomic<bool> descriptor_links_refused{false};
std::atomic<bool> refuse_descriptor_links{false};  // tests play such a kernel

int link_descriptor(int fd, int dir, const char* name) {
  if (refuse_descriptor_links.load(std::memory_order_relaxed)) {
    errno = ENOENT;
    return -1;
  }
  return linkat(fd, "", dir, name, AT_EMPTY_PATH);
}

int link_through_proc(int fd, int dir, const char* name) {
  int proc = proc_fd_dir();
  char self[40];
  std::snprintf(self, sizeof self, proc >= 0 ? "%d" : "/proc/self/fd/%d", fd);
  return linkat(proc >= 0 ? proc : AT_FDCWD, self, dir, name, AT_SYMLINK_FOLLOW);
}

Placed link_fd(int fd, int dir, const std::string& name, int& err) {
  bool by_descriptor = !descriptor_links_refused.load(std::memory_order_relaxed);
  if (by_descriptor) {
    if (link_descriptor(fd, dir, name.c_str()) == 0) return Placed::Done;
    if (errno != ENOENT) return taken_or_failed(err);
  }
  if (link_through_proc(fd, dir, name.c_str()) != 0) return taken_or_failed(err);
  // The same link worked through /proc: the kernel refused the descriptor,
  // not the folder or the name.
  if (by_descriptor) descriptor_links_refused.store(true, std::memory_order_relaxed);
  return Placed::Done;
}

// Links the written unnamed file under the first free name, then closes it:
// one directory change per picture instead of a create and a rename.
std::variant<std::string, SaveError> link_unnamed(int dir, int fd, const std::string& base) {
  auto r = place_under_free_name(
      base, [dir, fd](const std::string& name, int& err) { return link_fd(fd, dir, name, err); });
  if (::close(fd) != 0) {
    int err = errno;
    if (auto* name = std::get_if<std::string>(&r)) {
      (void)unlinkat(dir, name->c_str(), 0);
      return SaveError{*name, os_error_text(err)};
    }
  }
  return r;
}

bool unnamed_allowed(const SaveFolder& folder) {
  return !force_part_files.load() && !folder.unnamed_refused.load(std::memory_order_relaxed) &&
         proc_fd_usable();
}

}  // namespace

void set_part_file_saving(bool on) {
  force_part_files.store(on);
}

void set_descriptor_links_refused(bool on) {
  refuse_descriptor_links.store(on);
  descriptor_links_refused.store(false);
}

SaveFolder::SaveFolder(const std::string& path, bool follow_link) {
  fd_ = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW));
  if (fd_ < 0) open_error_ = errno;
}

SaveFolder::~SaveFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::variant<std::string, SaveError> save_under_free_name(const SaveFolder& folder,
                                                          const std::string& base,
                                                          std::string_view data) {
  if (folder.fd() < 0) return SaveError{base, os_error_text(folder.open_error())};
  if (unnamed_allowed(folder)) {
    int fd = open_unnamed(folder.fd());
    if (fd >= 0) {
      if (Status w = write_all(fd, data); !w) {
        ::close(fd);
        return SaveError{base, w.error()};
      }
      return link_unnamed(folder.fd(), fd, base);
    }
    if (!unnamed_unsupported(errno)) return SaveError{base, os_error_text(errno)};
    folder.unnamed_refused.store(true, std::memory_order_relaxed);
  }
  return save_through_part(folder.fd(), base, data);
}

std::variant<std::string, SaveError> save_under_free_name(const std::string& folder,
                                                          const std::string& base,
                                                          std::string_view data) {
  return save_under_free_name(SaveFolder(folder, true), base, data);
}

namespace {

// Bodies up to this size are hashed in line: handing them over would cost
// more than it saves.
constexpr std::size_t kInlineHashBytes = 128 * 1024;

}  // namespace

IncomingPicture::IncomingPicture(const SaveFolder& folder, const Mode& mode)
    : folder_(folder),
      keep_(mode.keep_in_memory || folder.fd() < 0 || !unnamed_allowed(folder)),
      spill_at_(mode.spill_at),
      defer_(mode.defer_hash),
      helper_(mode.helper),
      ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  restart();
}

IncomingPicture::~IncomingPicture() {
  stop_helper();
  if (fd_ >= 0) ::close(fd_);  // an unnamed file that was never linked vanishes
  EVP_MD_CTX_free(ctx_);
}

// Returns once the helper no longer holds ctx_ or fd_.
void IncomingPicture::stop_helper() {
  settle();
  wait_for_helper();
}

void IncomingPicture::wait_for_helper() {
  if (!ended_) return;
  helper_->wait(body_);
  ended_ = false;
  if (int err = write_errno_.load(); err != 0 && write_error_.empty())
    write_error_ = os_error_text(err);
}

void IncomingPicture::hash(std::string_view bytes) {
  if (!helper_on_ && helper_ && hashed_ + bytes.size() > kInlineHashBytes) {
    // From here on the helper writes too, where the bytes go to the file.
    helper_writes_ = !memory_ && fd_ >= 0 && write_error_.empty();
    body_ = helper_->begin({ctx_, helper_writes_ ? fd_ : -1, &hash_failed_, &write_errno_});
    helper_on_ = true;
  }
  if (helper_on_) {
    helper_->put(bytes);
  } else {
    digest_update(ctx_, bytes);
  }
  hashed_ += bytes.size();
}

void IncomingPicture::restart() {
  stop_helper();
  start_sha256(ctx_);
  size_ = hashed_ = head_size_ = 0;
  hash_failed_.store(false);
  write_errno_.store(0);
  helper_writes_ = false;
  deferring_ = defer_;
  memory_ = fd_ < 0;
  data_.clear();
  write_error_.clear();
  if (fd_ >= 0 && (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0))
    write_error_ = os_error_text(errno);
}

bool IncomingPicture::put(std::string_view bytes) {
  if (head_size_ < kFormatHeadBytes) {
    std::size_t n = std::min(bytes.size(), kFormatHeadBytes - head_size_);
    std::memcpy(head_ + head_size_, bytes.data(), n);
    head_size_ += n;
  }
  size_ += bytes.size();
  // Nothing held yet and already past the limit: straight to the file.
  if (memory_ && !keep_ && data_.empty() && size_ > spill_at_) spill();
  if (memory_) {
    data_.append(bytes);
    if (!deferring_) hash(bytes);
    if (!keep_ && size_ > spill_at_) spill();
    return true;
  }
  hash(bytes);
  if (!helper_writes_) write(bytes);
  return true;
}

// The bytes held so far go to an unnamed file, which takes the rest as it
// comes; a folder without unnamed files keeps this and every later picture
// in memory, for the .part route.
void IncomingPicture::spill() {
  if (deferring_) {
    deferring_ = false;
    hash(data_);
  }
  fd_ = open_unnamed(folder_.fd());
  if (fd_ < 0) {
    int err = errno;
    if (unnamed_unsupported(err)) {
      folder_.unnamed_refused.store(true, std::memory_order_relaxed);
      keep_ = true;
      return;
    }
    write_error_ = os_error_text(err);  // reported when the picture is saved
  }
  memory_ = false;
  write(data_);
  data_.clear();
  data_.shrink_to_fit();
}

void IncomingPicture::write(std::string_view bytes) {
  if (fd_ < 0 || !write_error_.empty()) return;
  if (Status w = write_all(fd_, bytes); !w) write_error_ = w.error();
}

void IncomingPicture::settle() {
  if (!helper_on_) return;
  helper_on_ = false;
  helper_->end();
  ended_ = true;
}

uint64_t IncomingPicture::content_key() {
  stop_helper();
  if (hash_failed_.load()) throw std::runtime_error("SHA-256 failed");
  if (deferring_) {
    deferring_ = false;
    digest_update(ctx_, data_);
  }
  return finish_key(ctx_);
}

Result<std::string> IncomingPicture::bytes() {
  stop_helper();
  if (memory_) return data_;
  if (!write_error_.empty()) return Err{write_error_};
  std::string out(size_, '\0');
  for (std::size_t got = 0; got < size_;) {
    ssize_t n = pread(fd_, out.data() + got, size_ - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err{os_error_text(n < 0 ? errno : EIO)};
    got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string IncomingPicture::take_bytes() {
  if (memory_) return std::move(data_);
  auto b = bytes();
  return b ? std::move(*b) : std::string();
}

std::variant<std::string, SaveError> IncomingPicture::save(const std::string& base) {
  stop_helper();
  if (!write_error_.empty()) return SaveError{base, write_error_};
  if (memory_) return save_under_free_name(folder_, base, data_);
  int fd = std::exchange(fd_, -1);
  return link_unnamed(folder_.fd(), fd, base);
}

std::string tweak_jpeg(std::string body, const uint8_t random4[4]) {
  if (body.size() < 2 || static_cast<unsigned char>(body[0]) != 0xFF ||
      static_cast<unsigned char>(body[1]) != 0xD8)
    return body;
  std::string out;
  out.reserve(body.size() + 8);
  out.append("\xFF\xD8\xFF\xFE\x00\x06", 6);
  out.append(reinterpret_cast<const char*>(random4), 4);
  out.append(body, 2, std::string::npos);
  return out;
}

bool is_safe_ext(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 9 || ext[0] != '.') return false;
  for (char ch : ext.substr(1))
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
      return false;
  return true;
}

}  // namespace tavo::download
