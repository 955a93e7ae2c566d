/*
 * Puts the core shared library, held in the program between two linker symbols, on disk and loads
 * it. A file is accepted only when its bytes match the image, read through the same descriptor
 * that dlopen then uses. loaded_core_library keeps that outcome for the process. call_core_via
 * sends each request as JSON through mr_call and turns the answer into data, a BIZ record or an
 * error text. The finish_* helpers adjust some answers, and four pool-task commands expose them to
 * the page.
 */
#include "src-native/shell_host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "core/api.h"
#include "core/core_client.h"
#include "core/text.h"
#include "platform/sys/env.h"
#include "src-native/identity.h"
#include "src-native/router.h"
#include "src-native/runtime.h"

extern "C" const char tavo_core_image_begin[];
extern "C" const char tavo_core_image_end[];

namespace tavo::shell_host {
namespace fs = std::filesystem;

namespace {

constexpr const char* kReleaseFailed =
    "数据组件释放失败：临时目录与程序目录都不可写，请关闭安全软件后重试";
constexpr const char* kLoadFailed = "加载数据组件失败：文件可能损坏或位数不对，请重新运行安装包";
constexpr const char* kJoinFailed = "后台调用 dll 失败：";
constexpr const char* kJoinDescription = "后台任务异常结束";
constexpr const char* kLibraryFile = "tavo_velmo.so";

// Move-only owner of a descriptor: reset closes the old one, and release hands it out without
// closing.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool read_full(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    // End of file before n bytes counts as failure, so a short file never matches.
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_full(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Opens the file and answers it only when its content is exactly the image;
// the descriptor is what gets loaded, so the checked file is the loaded one.
std::optional<Fd> open_if_current(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  // Only regular files pass, and the size check rejects a wrong-length file before any reading.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string_view image = core_image();
  if (static_cast<uint64_t>(st.st_size) != image.size()) return std::nullopt;
  std::string buf(1 << 16, '\0');
  // Compared in 64 KiB chunks: a 150000-byte image reads 65536, 65536, then 18928 bytes.
  for (std::size_t off = 0; off < image.size();) {
    std::size_t n = std::min(buf.size(), image.size() - off);
    if (!read_full(fd.get(), buf.data(), n)) return std::nullopt;
    if (std::memcmp(buf.data(), image.data() + off, n) != 0) return std::nullopt;
    off += n;
  }
  char extra;
  // One more read must hit end of file, so a file that grew after fstat is rejected.
  if (::read(fd.get(), &extra, 1) != 0) return std::nullopt;
  return fd;
}

// Writes the image beside the target under a unique name and renames it into
// place: a library another process has mapped is never rewritten, and two
// first starts never write into the same file.
bool write_image(const fs::path& file) {
  // The temporary sits in the target's folder so the rename stays on one filesystem.
  std::string tmpl = (file.parent_path() / (file.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  std::string_view image = core_image();
  bool ok = write_full(fd.get(), image.data(), image.size()) && ::fsync(fd.get()) == 0;
  // close runs even after a failed write, and its failure also fails the whole write.
  ok = (::close(fd.release()) == 0) && ok;
  if (ok) ok = ::rename(tmpl.c_str(), file.c_str()) == 0;
  // On any failure the temporary is removed and the target, if present, is untouched.
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

Result<LoadedCoreLibrary> load_from(Fd fd) {
  // The descriptor stays open: the library is never unloaded, and its own
  // path lookups go through the descriptor's name.
  std::string name = "/proc/self/fd/" + std::to_string(fd.get());
  // Loading through /proc/self/fd opens the verified file, not whatever now sits at its path.
  void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return Err{kLoadFailed};
  // Released only after a successful dlopen; on failure Fd's destructor closes it.
  fd.release();
  auto call = lookup_core_export(module, "mr_call");
  if (!call) return Err{call.error()};
  auto free_fn = lookup_core_export(module, "mr_free");
  if (!free_fn) return Err{free_fn.error()};
  LoadedCoreLibrary lib;
  lib.mr_call = reinterpret_cast<McCall>(*call);
  lib.mr_free = reinterpret_cast<McFree>(*free_fn);
  return lib;
}

fs::path program_dir() {
  auto exe = platform::self_exe();
  if (!exe || !exe->has_parent_path()) return ".";
  return exe->parent_path();
}

std::string exe_path_text() {
  auto exe = platform::self_exe();
  return exe ? utf8_lossy(exe->string()) : std::string();
}

Result<json> parse_answer(const std::string& text) {
  auto doc = parse_network_json(text);
  if (!doc) return Err{std::string("dll 返回的不是合法 JSON：") + doc.error()};
  return std::move(*doc);
}

int64_t biz_code_of(const json& answer) {
  auto it = answer.find("biz_code");
  // Missing keys, non-integers and unsigned values above INT64_MAX all give -1; e.g.
  // 18446744073709551615 gives -1.
  if (it == answer.end()) return -1;
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return -1;
}

CmdResult to_cmd(Result<json> r) {
  if (!r) return CmdResult::fail(r.error());
  return CmdResult::of(ordered_json(*r));
}

}  // namespace

std::string_view core_image() {
  return std::string_view(tavo_core_image_begin,
                          static_cast<std::size_t>(tavo_core_image_end - tavo_core_image_begin));
}

std::string version_folder_name(std::string_view version) {
  std::string v = trim(version);
  if (v.empty()) return "unknown";
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    // c != 0 keeps strchr from matching the string's terminator. Example: "1.2/beta" becomes
    // "1.2_beta".
    bool unsafe = c < 0x20 || c == 0x7F || (c != 0 && std::strchr("/\\:*?<>|\" ", c) != nullptr);
    if (unsafe) {
      out.push_back('_');
    } else if (c == 0xC2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(v[i + 1]) <= 0x9F) {
      // C2 followed by 80 to 9F is one two-byte character, so both bytes become a single "_" and i
      // skips the second.
      out.push_back('_');  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

fs::path release_file(const fs::path& temp_base, std::string_view version) {
  return temp_base / "tavo-velmo" / version_folder_name(version) / kLibraryFile;
}

ReleasePlaces default_places() {
  return ReleasePlaces{platform::temp_dir(), program_dir(), core_settings().version};
}

Result<void*> lookup_core_export(void* module, const char* name) {
  // A null module gives the same missing-export text as an absent symbol.
  void* sym = module ? ::dlsym(module, name) : nullptr;
  if (!sym)
    return Err{std::string("数据组件缺少导出函数 ") + name +
               "：版本与程序不匹配，请重新运行安装包"};
  return sym;
}

Result<LoadedCoreLibrary> load_core_library(const ReleasePlaces& places) {
  fs::path release = release_file(places.temp_base, places.version);
  fs::path beside = places.program_dir / kLibraryFile;

  // The temp file is used as it is when its bytes already match; otherwise it is written there and
  // checked, and only when that fails is the program folder written.
  std::optional<Fd> chosen = open_if_current(release);
  if (!chosen) {
    std::error_code ec;
    // A folder that cannot be made skips the temp write and goes on to the program folder.
    fs::create_directories(release.parent_path(), ec);
    if (!ec && write_image(release)) chosen = open_if_current(release);
  }
  if (!chosen && write_image(beside)) chosen = open_if_current(beside);
  // Another process may have released it meanwhile.
  if (!chosen) chosen = open_if_current(release);
  if (!chosen) chosen = open_if_current(beside);
  if (!chosen) return Err{kReleaseFailed};
  return load_from(std::move(*chosen));
}

Result<LoadedCoreLibrary> loaded_core_library() {
  // A function-local static, so concurrent first calls load once; it is never destroyed, and a
  // failed load is kept like a success.
  static const auto* outcome = new Result<LoadedCoreLibrary>(load_core_library(default_places()));
  return *outcome;
}

Result<json> call_core_via(const LoadedCoreLibrary& lib, const std::string& op,
                           const json& params) {
  if (!params.is_object()) return Err{"内部错误：请求参数必须是对象"};
  json request = params;
  // method and soft_id overwrite any keys of the same name in params.
  request["method"] = op;
  request["soft_id"] = default_soft_id();
  // The replace handler swaps invalid UTF-8 for the replacement character instead of throwing.
  std::string text = request.dump(-1, ' ', false, json::error_handler_t::replace);
  // mr_call takes a C string, so a NUL inside would cut the request short.
  if (text.find('\0') != std::string::npos) return Err{"请求里带了 NUL 字节"};
  char* raw = lib.mr_call(text.c_str());
  if (!raw) return Err{"dll 没有返回结果（内部错误，请重试）"};
  std::string copy;
  // If copying throws, the buffer is still handed back to mr_free before the exception is
  // rethrown.
  try {
    copy = raw;
  } catch (...) {
    lib.mr_free(raw);
    throw;
  }
  lib.mr_free(raw);

  auto parsed = parse_answer(copy);
  if (!parsed) return Err{parsed.error()};
  const json& answer = *parsed;
  if (answer.is_object()) {
    auto ok = answer.find("ok");
    // Only a boolean true ok counts as success; its data, or null when data is absent, is the
    // value.
    if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
      auto data = answer.find("data");
      return data == answer.end() ? json() : *data;
    }
  }
  std::string code = "FAILED";
  std::string msg = "调用失败，请重试";
  if (answer.is_object()) {
    if (auto c = answer.find("code"); c != answer.end() && c->is_string()) code = *c;
    if (auto m = answer.find("msg"); m != answer.end() && m->is_string()) msg = *m;
  }
  // A BIZ failure becomes a success carrying code, msg and data; e.g.
  // {"code":"BIZ","biz_code":7,"msg":"x"} gives code 7, msg x and data null. Any other failure
  // keeps only msg, with a default when it is missing.
  if (code == "BIZ") {
    json biz = json::object();
    biz["code"] = biz_code_of(answer);
    biz["msg"] = msg;
    auto data = answer.find("data");
    biz["data"] = data == answer.end() ? json() : *data;
    return biz;
  }
  return Err{msg};
}

Result<json> call_core(const std::string& op, const json& params) {
  // Checked before loading, so a malformed request never triggers the release of the library.
  if (!params.is_object()) return Err{"内部错误：请求参数必须是对象"};
  auto lib = loaded_core_library();
  if (!lib) return Err{lib.error()};
  return call_core_via(*lib, op, params);
}

Result<json> finish_app_info(Result<json> answer) {
  // Errors and non-object answers pass through unchanged.
  if (!answer || !answer->is_object()) return answer;
  json& v = *answer;
  v["exe_dir"] = exe_dir_text();
  if (auto path = exe_path_text(); !path.empty()) v["exe_path"] = path;
  v["soft_name"] = app_identity().soft_name;
  return answer;
}

Result<json> finish_soft_info(Result<json> answer) {
  if (!answer || !answer->is_object()) return answer;
  json& v = *answer;
  auto from = v.find("from");
  // Only answers from config are touched; soft_name is filled when it is missing, not a string or
  // empty.
  if (from == v.end() || !from->is_string() || *from != "config") return answer;
  auto name = v.find("soft_name");
  if (name == v.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
    v["soft_name"] = app_identity().soft_name;
  return answer;
}

Result<json> finish_fetch_changelog(Result<json> answer) {
  // A failed fetch becomes a success describing no update, with both versions set to the client's
  // and the error text kept under error.
  if (answer) return answer;
  std::string version = core_settings().version;
  json fallback = json::object();
  fallback["current_version"] = version;
  fallback["download_url"] = "";
  fallback["entries"] = json::array();
  fallback["error"] = answer.error();
  fallback["has_update"] = false;
  fallback["latest_version"] = version;
  fallback["source"] = "";
  return fallback;
}

Result<json> app_info_blocking() {
  return finish_app_info(call_core("app_info", json::object()));
}
Result<json> soft_info_blocking() {
  return finish_soft_info(call_core("soft_info", json::object()));
}
Result<json> net_info_blocking() {
  return call_core("net_info", json::object());
}
Result<json> fetch_changelog_blocking() {
  return finish_fetch_changelog(call_core("fetch_changelog", json::object()));
}

Result<json> run_on_pool(std::function<Result<json>()> body) {
  // std::function needs a copyable callable and a promise is move-only, so the job holds it
  // through a shared pointer.
  auto done = std::make_shared<std::promise<Result<json>>>();
  auto answer = done->get_future();
  bool started = runtime::spawn_blocking([done, body = std::move(body)] {
    try {
      done->set_value(body());
    } catch (const std::exception& e) {
      done->set_value(Err{std::string(kJoinFailed) + e.what()});
    } catch (...) {
      done->set_value(Err{std::string(kJoinFailed) + kJoinDescription});
    }
  });
  if (!started) return Err{std::string(kJoinFailed) + runtime::kNoThreadText};
  return answer.get();
}

Result<json> bridge_app_info() {
  return run_on_pool(app_info_blocking);
}
Result<json> bridge_soft_info() {
  return run_on_pool(soft_info_blocking);
}
Result<json> bridge_net_info() {
  return run_on_pool(net_info_blocking);
}
Result<json> bridge_fetch_changelog() {
  return run_on_pool(fetch_changelog_blocking);
}

namespace {

// Given as join_error, so a body that throws answers with this text instead of the exception's.
const std::string kJoinError = std::string(kJoinFailed) + kJoinDescription;

// PoolTask: the router decodes the empty argument list on the task pool and runs the body on the
// blocking pool.
TAVO_COMMAND({"app_info",
              CmdKind::PoolTask,
              {},
              [](const Args&) { return to_cmd(app_info_blocking()); },
              kJoinError});
TAVO_COMMAND({"soft_info",
              CmdKind::PoolTask,
              {},
              [](const Args&) { return to_cmd(soft_info_blocking()); },
              kJoinError});
TAVO_COMMAND({"net_info",
              CmdKind::PoolTask,
              {},
              [](const Args&) { return to_cmd(net_info_blocking()); },
              kJoinError});
TAVO_COMMAND({"fetch_changelog",
              CmdKind::PoolTask,
              {},
              [](const Args&) { return to_cmd(fetch_changelog_blocking()); },
              kJoinError});

}  // namespace

}  // namespace tavo::shell_host
