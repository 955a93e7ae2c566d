#include "src-native/update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/api.h"
#include "core/core_client.h"
#include "core/http.h"
#include "core/text.h"
#include "core/user_error.h"
#include "platform/sys/env.h"
#include "platform/sys/process.h"
#include "src-native/router.h"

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

// Characters that cannot stand in a file name (or would leave the folder).
std::string without_unsafe(std::string_view s) {
  std::string out;
  for (char c : s)
    if (std::string_view("\\/:*?<>|\"").find(c) == std::string_view::npos) out += c;
  return out;
}

std::string version_tag(std::string_view version) {
  std::string tag = trim(version);
  for (char& c : tag)
    if (c == '/' || c == '\\' || c == ':') c = '_';
  return tag.empty() ? "new" : tag;
}

std::string display(const fs::path& p) {
  return utf8_lossy(p.string());
}

// The client of this download: 10 s to connect, 30 s without a byte ends it,
// no overall limit, no header of its own.
Result<std::shared_ptr<http::Client>> package_client() {
  http::Options o;
  o.connect_timeout = std::chrono::seconds(10);
  o.stall_timeout = std::chrono::seconds(30);
  o.max_body = kPackageCap;
  return http::Client::create(o);
}

Status write_whole(const fs::path& path, const std::string& bytes) {
  // Executable, as the start view runs the package once it is saved.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return Err{platform::os_error_text(errno)};
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Err{platform::os_error_text(e)};
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Err{platform::os_error_text(errno)};
  return {};
}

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
  if (name.empty() || name == ".")
    // The version comes from the changelog: it must not reach outside the
    // folder either.
    name = trim(core_settings().soft_id) + "_" + without_unsafe(trim(version)) + ".exe";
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
  UpdatePaths p{dir / name, dir / (name + ".part")};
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
  auto body = fetch_package(url);
  if (!body) return Err{body.error()};
  if (auto w = write_whole(paths.part, *body); !w)
    return Err{"写入 " + display(paths.part) + " 失败：" + w.error()};
  std::error_code ec;
  fs::rename(paths.part, paths.target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(paths.part, ignored);
    return Err{"保存更新包失败：" + platform::os_error_text(ec.value())};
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
