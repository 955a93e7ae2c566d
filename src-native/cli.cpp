/*
 * Runs a command-line mode chosen by the first argument, before any window exists. The
 * desktop-shortcut mode creates the shortcut on the runtime's thread and blocks on a promise for
 * the resulting path. The four info modes each call a shell_host bridge and print its JSON. Any
 * failure goes to stderr and ends the process with exit code 2.
 */
#include "src-native/cli.h"

#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "core/jsonx.h"
#include "core/text.h"
#include "platform/sys/exit.h"
#include "src-native/identity.h"
#include "src-native/runtime.h"
#include "src-native/shell_host.h"
#include "src-native/shortcut.h"

namespace tavo::cli {
namespace {

void write_out(FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

[[noreturn]] void fail(const std::string& text) {
  write_out(stderr, text + "\n");
  platform::exit_now(2);
}

// Pretty JSON, two spaces, keys in byte order, UTF-8 as is, a final newline.
void print_core_result(const std::function<Result<json>()>& op) {
  auto r = op();
  if (!r) fail(r.error());
  // fail never returns, so r holds a value here; the replace handler substitutes invalid UTF-8
  // instead of throwing.
  write_out(stdout, r->dump(2, ' ', false, json::error_handler_t::replace) + "\n");
}

Result<std::string> shortcut_on_runtime(const std::string& name) {
  // Shared so the spawned task keeps the promise alive; an exception inside it becomes an Err
  // instead of leaving the future unset.
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  bool started = runtime::spawn([done, name] {
    try {
      done->set_value(shortcut::create_desktop_shortcut(name));
    } catch (const std::exception& e) {
      done->set_value(Err{e.what()});
    }
  });
  // A task that never started would leave get() waiting forever.
  if (!started) return Err{runtime::kNoThreadText};
  return answer.get();
}

void desktop_shortcut(int argc, char** argv) {
  std::string name = app_identity().soft_name;
  // A blank or whitespace-only name, e.g. "  ", keeps the default.
  if (argc > 2 && argv[2] && !trim(argv[2]).empty()) name = argv[2];
  auto path = shortcut_on_runtime(name);
  if (!path) fail(path.error());
  write_out(stdout, "已创建/覆盖桌面快捷方式：" + *path + "\n");
}

}  // namespace

bool run_cli_mode(int argc, char** argv) {
  if (argc < 2 || !argv || !argv[1]) return false;
  std::string_view mode = argv[1];
  if (mode == "--desktop-shortcut") {
    desktop_shortcut(argc, argv);
    return true;
  }
  std::function<Result<json>()> op;
  if (mode == "--app-info")
    op = shell_host::bridge_app_info;
  else if (mode == "--soft-info")
    op = shell_host::bridge_soft_info;
  else if (mode == "--net-info")
    op = shell_host::bridge_net_info;
  else if (mode == "--changelog")
    op = shell_host::bridge_fetch_changelog;
  else
    return false;
  print_core_result(op);
  return true;
}

}  // namespace tavo::cli
