/*
 * Builds a freedesktop launcher for the running program and saves it in the user's desktop folder.
 * create_desktop_shortcut cleans the requested name, finds the program's own path and the desktop
 * folder, and installs the icon, which may fail without stopping the shortcut. It then renders the
 * launcher with launcher_text, which escapes each value through value_escape and quotes Exec
 * through exec_arg. The result is written through write_replace with mode 0755. The page reaches
 * all this through the create_desktop_shortcut command, whose one text argument is the name.
 */
#include "src-native/shortcut.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <span>

#include "core/text.h"
#include "platform/sys/env.h"
#include "platform/sys/process.h"
#include "src-native/router.h"
#include "src-native/safe_write.h"

namespace tavo::embedded {
// The PNG bytes that install_icon copies into the icon theme folder.
std::span<const unsigned char> launcher_icon();
}  // namespace tavo::embedded

namespace tavo::shortcut {
namespace fs = std::filesystem;
namespace {

// Serves as both the icon's file name without extension and the launcher's Icon= value, so the
// theme lookup finds the installed file.
constexpr const char* kIconName = "tavo-image-downloader";

// Escapes of a string value in a launcher file.
std::string value_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  // A leading space is written as \s so it is kept rather than dropped as whitespace before the
  // value; only the first character needs this.
  if (!out.empty() && out[0] == ' ') out.replace(0, 1, "\\s");
  return out;
}

// Writes `bytes` to `path` through a hidden sibling temporary file of its own
// (a link planted in the folder is never written through) and a rename.
Status write_replace(const fs::path& path, std::string_view bytes, mode_t mode) {
  // For /home/u/Desktop/App.desktop the temporary stem is /home/u/Desktop/.App.desktop, in the
  // same folder, so the rename stays on one file system.
  fs::path stem = path.parent_path() / ("." + path.filename().string());
  return safe_write::replace(path.string(), stem.string(), bytes, mode);
}

// The icon goes where icon themes look for it; a launcher without it still
// works, so a failure here is not the shortcut's failure.
void install_icon() {
  auto png = embedded::launcher_icon();
  // Fewer than 8 bytes cannot hold a PNG signature, so nothing is written.
  if (png.size() < 8) return;
  fs::path base;
  // XDG_DATA_HOME counts only when it starts with a slash; otherwise ~/.local/share is used, and
  // with no home folder the icon is skipped.
  if (auto x = platform::env_text("XDG_DATA_HOME"); x && (*x)[0] == '/')
    base = *x;
  else if (auto h = platform::home_dir())
    base = *h / ".local" / "share";
  else
    return;
  fs::path dir = base / "icons" / "hicolor" / "128x128" / "apps";
  std::error_code ec;
  // A folder that already exists is not an error; any other failure leaves the icon uninstalled.
  fs::create_directories(dir, ec);
  if (ec) return;
  (void)write_replace(dir / (std::string(kIconName) + ".png"),
                      std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                      0644);
}

std::optional<fs::path> desktop_dir() {
  // GLib's XDG desktop folder, falling back to ~/Desktop when it is unset or empty.
  const char* d = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
  if (d && *d) return fs::path(d);
  if (auto h = platform::home_dir()) return *h / "Desktop";
  return std::nullopt;
}

}  // namespace

std::string clean_name(std::string_view name) {
  std::string t = trim(name);
  std::string out;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    // Control characters and DEL are dropped, as are the quote and the characters reserved in file
    // names on common systems.
    if (u < 0x20 || u == 0x7F) continue;
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) continue;
    out += c;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return trim(out);
}

std::string exec_arg(std::string_view arg) {
  std::string q = "\"";
  for (char c : arg) {
    // Inside the quotes, the quote, backtick, dollar and backslash each take a backslash, and a
    // percent sign is doubled so it is not read as a field code. The quoted text then gets value
    // escaping, which doubles each backslash again: a"b becomes "a\"b" and then "a\\"b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  return value_escape(q);
}

std::string launcher_text(const std::string& name, const std::string& exe, const std::string& dir,
                          const std::string& icon) {
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Version=1.0\n";
  t += "Name=" + value_escape(name) + "\n";
  // Comment repeats the name; Path makes the program start in its own folder.
  t += "Comment=" + value_escape(name) + "\n";
  t += "Exec=" + exec_arg(exe) + "\n";
  t += "Path=" + value_escape(dir) + "\n";
  t += "Icon=" + value_escape(icon) + "\n";
  t += "Terminal=false\n";
  return t;
}

Result<std::string> create_desktop_shortcut(const std::string& name) {
  std::string clean = clean_name(name);
  // A name that cleans to nothing, such as only dots or reserved characters, is refused before any
  // file is touched.
  if (clean.empty()) return Err{"快捷方式名字为空（软件名没取到）"};

  int err = 0;
  auto exe = platform::self_exe(&err);
  if (!exe) return Err{"取自身路径失败：" + platform::os_error_text(err)};
  // The program's folder becomes the launcher's working folder.
  if (!exe->has_parent_path()) return Err{"取自身所在目录失败"};
  fs::path dir = exe->parent_path();

  auto desk = desktop_dir();
  if (!desk) return Err{"取到的桌面目录为空"};
  std::string desk_text = utf8_lossy(desk->string());
  if (desk_text.empty()) return Err{"取到的桌面目录为空"};
  // The desktop path must exist and be a directory before anything is written; a plain file there
  // is reported as ENOTDIR.
  struct stat st;
  if (::stat(desk->c_str(), &st) != 0)
    return Err{"取桌面目录失败：" + platform::os_error_text(errno)};
  if (!S_ISDIR(st.st_mode)) return Err{"取桌面目录失败：" + platform::os_error_text(ENOTDIR)};

  fs::path file = *desk / (clean + ".desktop");
  // The icon goes in before the launcher, and a failure there does not stop the shortcut.
  install_icon();
  std::string text =
      launcher_text(clean, utf8_lossy(exe->string()), utf8_lossy(dir.string()), kIconName);
  // Mode 0755 makes the launcher executable; an existing launcher of the same name is replaced.
  if (auto s = write_replace(file, text, 0755); !s) return Err{"保存快捷方式失败：" + s.error()};
  // The answer is the launcher's path as UTF-8 text.
  return utf8_lossy(file.string());
}

namespace {
// Registers the command for the page; a failure answers its error text.
TAVO_COMMAND(
    {"create_desktop_shortcut", CmdKind::Task, {{"name", ArgType::Text}}, [](const Args& a) {
       auto r = create_desktop_shortcut(a.text(0));
       return r ? CmdResult::of(*r) : CmdResult::fail(r.error());
     }});
}  // namespace

}  // namespace tavo::shortcut
