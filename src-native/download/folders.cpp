// The download module's desktop commands: show a folder in the file
// browser, and let the user pick one.
#include <filesystem>

#include "core/text.h"
#include "platform/sys/process.h"
#include "src-native/host.h"
#include "src-native/router.h"

namespace tavo {
namespace {
namespace fs = std::filesystem;

// Trims the path, rejects it if it is blank or fails check_path_text, creates it when it is not
// already a directory, then starts xdg-open detached on it and answers null.
CmdResult open_folder(const std::string& raw) {
  std::string path = trim(raw);
  if (path.empty()) return CmdResult::fail("请先设置保存目录");
  if (auto s = check_path_text(path); !s) return CmdResult::fail(s.error());
  std::error_code ec;
  if (!fs::is_directory(path, ec)) {
    ec.clear();
    fs::create_directories(path, ec);
    // Both the error code and a fresh is_directory check are tested; when no error code was set,
    // ENOTDIR supplies the message text.
    if (ec || !fs::is_directory(path))
      return CmdResult::fail("创建目录失败：" + platform::os_error_text(ec ? ec.value() : ENOTDIR));
  }
  if (auto s = platform::spawn_detached("xdg-open", {path}); !s)
    return CmdResult::fail("打开文件夹失败：" + s.error());
  return CmdResult::null();
}

CmdResult pick_folder(const std::optional<std::string>& title) {
  std::string t = trim(title.value_or(""));
  // A blank or absent title is passed on as nullopt rather than as an empty string.
  auto chosen = host::pick_folder(t.empty() ? std::nullopt : std::optional<std::string>(t));
  // No chosen folder gives null, not a failure.
  return chosen ? CmdResult::of(*chosen) : CmdResult::null();
}

TAVO_COMMAND({"open_folder",
              CmdKind::PoolTask,
              {{"path", ArgType::Text}},
              [](const Args& a) { return open_folder(a.text(0)); },
              "打开文件夹失败：后台任务没有完成"});
TAVO_COMMAND({"pick_folder",
              CmdKind::PoolTask,
              {{"title", ArgType::OptText}},
              [](const Args& a) { return pick_folder(a.opt_text(0)); },
              "打开目录选择失败：后台任务没有完成"});

}  // namespace
}  // namespace tavo
