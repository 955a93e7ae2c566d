#include "src-native/update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>

#include "core/api.h"
#include "core/core_client.h"
#include "core/http.h"
#include "core/text.h"
#include "core/user_error.h"
#include "platform/sys/env.h"
#include "platform/sys/process.h"
#include "src-native/router.h"
#include "src-native/safe_write.h"

namespace tavo::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTooLarge = "下载内容异常地大，已中止";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Characters that cannot stand in a file name, or would end it early or leave
// the folder: the separators and wildcards, and every control character (a NUL
// would cut the path at the system's door).
bool unsafe_in_name(char c) {
  return static_cast<unsigned char>(c) < 0x20 ||
         std::string_view("\\/:*?<>|\"").find(c) != std::string_view::npos;
}

std::string without_unsafe(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!unsafe_in_name(c)) out += c;
  return out;
}

std::string version_tag(std::string_view version) {
  std::string tag = trim(version);
  for (char& c : tag)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  tag = trim(without_unsafe(tag));
  return tag.empty() ? "new" : tag;
}

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kUniqueTag = ".XXXXXX";

std::string display(const fs::path& p) {
  return utf8_lossy(p.string());
}

// The client of this download: 10 s to connect, less than 1 KiB in 30 s ends
// it (a package that trickles would otherwise hold the download for ever), no
// overall limit, no header of its own.
Result<std::shared_ptr<http::Client>> package_client() {
  http::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.stall_timeout = std::chrono::seconds(30);
  o.stall_min_bytes = 1024;
  o.max_body = kPackageCap;
  return http::Client::create(o);
}

// One update download at a time per program folder, across processes too:
// two downloads of the same name would otherwise each answer a file that the
// other's rename has replaced. Held until the package is in place.
class FolderLock {
 public:
  // False when another download holds the folder. Where the folder cannot be
  // locked at all the download goes on unlocked; its own steps report.
  bool acquire(const fs::path& dir) {
    fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return true;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno != EWOULDBLOCK;
    }
    return true;
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

Result<std::string> fetch_package(const std::string& url) {
  auto client = package_client();
  if (!client) return Err{"下载失败：" + client.error()};
  http::RequestOptions ro;
  ro.https_only = true;
  http::Response r = (*client)->get(url, {}, ro);
  switch (r.failure) {
    case http::Failure::None:
      break;
    case http::Failure::BeforeHead:
    case http::Failure::Cancelled:  // never asked for here
      return Err{"下载失败：" + url + "：" + r.error};
    case http::Failure::Status:
      return Err{"下载失败：HTTP " + std::to_string(r.status)};
    case http::Failure::TooLarge:
      return Err{kTooLarge};
    case http::Failure::Body:
      return Err{"下载内容读取失败：" + url + "：" + r.error};
  }
  if (r.body.size() < kPackageFloor)
    return Err{"下载内容只有 " + std::to_string(r.body.size()) +
               " 字节（不足 1MB），看起来不是完整的程序文件"};
  return std::move(r.body);
}

}  // namespace

std::string package_name(std::string_view url, std::string_view version) {
  std::string_view addr = url;
  addr = addr.substr(0, addr.find_first_of("?#"));
  std::size_t slash = addr.rfind('/');
  std::string_view segment = slash == std::string_view::npos ? addr : addr.substr(slash + 1);
  std::string name = trim(without_unsafe(utf8_lossy(percent_decode(segment))));
  if (name.find("..") != std::string::npos) name.clear();
  // Nothing before ".exe" would make a hidden file with no name of its own.
  if (name.empty() || name == "." || ascii_lower(name) == ".exe")
    // The version comes from the changelog: it must not reach outside the
    // folder, nor cut the name, either.
    name = trim(without_unsafe(core_settings().soft_id)) + "_" + trim(without_unsafe(version)) +
           ".exe";
  else if (!ascii_lower(name).ends_with(".exe"))
    name += ".exe";
  return name;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (ascii_lower(utf8_lossy(a.string())) == ascii_lower(utf8_lossy(b.string()))) return true;
  std::error_code ea, eb;
  fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

UpdatePaths update_paths(const fs::path& dir, const std::string& name, std::string_view version,
                         const std::optional<fs::path>& self_exe) {
  // The part file's name always fits, however long the package's name.
  std::string part_stem(utf8_head_bytes(name, NAME_MAX - kUniqueTag.size() - kPartSuffix.size()));
  UpdatePaths p{dir / name, dir / (part_stem + std::string(kUniqueTag) + std::string(kPartSuffix))};
  if (self_exe && same_file(p.target, *self_exe)) {
    fs::path n(name);
    std::string stem = n.stem().string();
    if (stem.empty() || !is_valid_utf8(stem)) stem = "update";
    std::string ext = n.extension().string();
    ext = ext.size() > 1 ? ext.substr(1) : "exe";
    p.target = dir / (stem + "_" + version_tag(version) + "." + ext);
  }
  return p;
}

Result<std::string> download_update_into(const std::string& raw_url, const std::string& version,
                                         const fs::path& dir,
                                         const std::optional<fs::path>& self_exe) {
  std::string url = trim(raw_url);
  // The package is code that the user will run: https only.
  if (!url.starts_with("https://")) return Err{"下载地址必须以 https:// 开头"};
  UpdatePaths paths = update_paths(dir, package_name(url, version), version, self_exe);
  if (std::size_t n = paths.target.filename().string().size(); n > NAME_MAX)
    return Err{"更新包的文件名太长（" + std::to_string(n) + " 字节，系统最多允许 " +
               std::to_string(NAME_MAX) + " 字节），无法保存"};
  FolderLock lock;
  if (!lock.acquire(dir)) return Err{"另一个更新包正在下载，请等它结束后再试"};
  auto body = fetch_package(url);
  if (!body) return Err{body.error()};
  // A part file of its own, so that no other download shares it and no link
  // planted in the folder is written through; executable, as the start view
  // runs the package once it is saved.
  std::string part_template = paths.part.string();
  auto part = safe_write::write_unique(
      part_template.substr(0, part_template.size() - kUniqueTag.size() - kPartSuffix.size()), *body,
      0755, kPartSuffix);
  if (!part) return Err{"写入 " + display(paths.part) + " 失败：" + part.error()};
  if (::rename(part->c_str(), paths.target.c_str()) != 0) {
    int e = errno;
    ::unlink(part->c_str());
    return Err{"保存更新包失败：" + platform::os_error_text(e)};
  }
  return display(paths.target);
}

Result<std::string> download_update(const std::string& url, const std::string& version) {
  auto r = download_update_into(url, version, exe_dir(), platform::self_exe());
  if (!r) return Err{user_error(r.error())};
  return r;
}

namespace {

TAVO_COMMAND({"download_update",
              CmdKind::Task,
              {{"url", ArgType::Text}, {"version", ArgType::Text}},
              [](const Args& a) {
                auto r = download_update(a.text(0), a.text(1));
                return r ? CmdResult::of(*r) : CmdResult::fail(r.error());
              }});

}  // namespace

}  // namespace tavo::update
