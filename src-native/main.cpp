// The program's entry: a command-line mode, or the window.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "platform/gui/folder_dialog.h"
#include "platform/gui/shell.h"
#include "platform/sys/exit.h"
#include "src-native/app_context.h"
#include "src-native/cli.h"
#include "src-native/download/events.h"
#include "src-native/host.h"
#include "src-native/window_bridge.h"

namespace {

// 8 MiB, set as the stack size of the thread that builds the context.
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

struct ContextJob {
  std::optional<tavo::gui::AppConfig> config;
  std::string error;
};

// Every exception is caught here, because one escaping a pthread start routine would end the
// process; the message goes back to main through the job.
void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->config = tavo::app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

[[noreturn]] void context_failed(const std::string& why) {
  std::fprintf(stderr, "tavo-image-downloader: cannot build the application context: %s\n",
               why.c_str());
  // Status 101 separates this failure from the start-failure path, which exits with 0.
  tavo::platform::exit_now(101);
}

// The context is built on its own thread with a large stack; main waits.
tavo::gui::AppConfig context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) context_failed(std::string("cannot start the context thread: ") + std::strerror(rc));
  // The job lives on main's stack, and the join keeps main waiting until the thread is done with
  // it; a missing config afterwards means the thread recorded an error.
  pthread_join(thread, nullptr);
  if (!job.config) context_failed(job.error);
  return std::move(*job.config);
}

std::string start_failure_text(const std::string& error) {
  return "客户端启动失败：\n\n" + error +
         "\n\n如果上面提到 WebKit / WebView，请先安装系统的\n"
         "“WebKitGTK 4.1”（libwebkit2gtk-4.1-0）再重新打开本软件。";
}

}  // namespace

int main(int argc, char** argv) {
  // When a command-line mode handled the arguments, the program ends before any window is built.
  if (tavo::cli::run_cli_mode(argc, argv)) return 0;

  tavo::gui::Builder builder;
  builder.invoke_handler(tavo::page_command_handler());
  tavo::gui::AppConfig config = context_on_thread();

  auto app = builder.build(config);
  if (!app) {
    tavo::gui::show_start_failure("塔沃图片下载器", start_failure_text(app.error()));
    // The failure has already been shown in a dialog, so the process ends with status 0.
    tavo::platform::exit_now(0);
  }
  // Lives until the process ends.
  tavo::gui::App* window = app.value().release();
  // Download events and the folder picker are wired to this window before run starts.
  tavo::events::set_sink(tavo::window_event_sink(*window));
  tavo::host::set_pick_folder(tavo::gui::pick_folder_dialog);
  window->run();
}
