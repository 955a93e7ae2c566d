/*
 * Finds the user's folders from the environment, with POSIX fallbacks. A Windows-style variable is
 * used when it is set. Otherwise an XDG variable is used, then a path under the home folder, which
 * comes from HOME or the password database. Values read through env_text must be non-empty and
 * strictly valid UTF-8, and XDG values must also be absolute.
 */
#include "platform/sys/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavo::platform {
namespace fs = std::filesystem;
namespace {

// A local check: this half of the platform layer does not link the core.
bool valid_utf8(const std::string& s) {
  // Rejects overlong forms, UTF-16 surrogates and anything above U+10FFFF by narrowing the second
  // byte's range after E0, ED, F0 and F4; lead bytes C0, C1 and F5 upward fail at once.
  std::size_t i = 0, n = s.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    unsigned char c = at(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80)
      len = 1;
    else if (c >= 0xC2 && c <= 0xDF)
      len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else
      return false;
    // A sequence cut off by the end of the string makes the whole value invalid.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char t = at(i + k);
      if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

// XDG base folders count only when absolute.
std::optional<fs::path> xdg_dir(const char* name) {
  auto v = env_text(name);
  // A relative value such as "cfg" counts as unset, so the caller moves on to its next fallback;
  // env_text never returns an empty string, so indexing [0] is in range.
  if (!v || (*v)[0] != '/') return std::nullopt;
  return fs::path(*v);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<fs::path> home_dir() {
  // HOME is taken raw through getenv, without the UTF-8 check env_text applies.
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit; a 16384-byte buffer is used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  // Any nonzero return, no entry, or an empty home field gives none.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

std::optional<fs::path> appdata_dir() {
  if (auto v = env_text("APPDATA")) return fs::path(*v);
  if (auto x = xdg_dir("XDG_CONFIG_HOME")) return x;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<fs::path> userprofile_dir() {
  if (auto v = env_text("USERPROFILE")) return fs::path(*v);
  return home_dir();
}

fs::path temp_dir() {
  if (auto v = env_text("TEMP")) return fs::path(*v);
  if (auto x = xdg_dir("XDG_CACHE_HOME")) return *x;
  if (auto h = home_dir()) return *h / ".cache";
  // temp_dir never answers empty: /tmp is the last resort.
  return fs::path("/tmp");
}

std::optional<fs::path> self_exe(int* err) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) {
    // `err` is left untouched on success; a link that reads as empty reports ENOENT.
    if (err) *err = ec ? ec.value() : ENOENT;
    return std::nullopt;
  }
  return p;
}

}  // namespace tavo::platform
