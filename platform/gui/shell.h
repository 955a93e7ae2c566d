// The webview application shell: one window showing the embedded pages, a
// command bridge from the page to the native side, and native events to the
// page. The interface is toolkit-free; shell_gtk.cpp is the GTK/WebKit
// backend.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "platform/gui/app_config.h"

namespace tavo::gui {

// Answers one page command: the value as JSON text, or the error text.
// Callable from any thread, once.
using CommandReply = std::function<void(bool ok, std::string text)>;
// Handles one page command (on the main thread): its name, its arguments as
// JSON text (an object unless the page sent something else).
using CommandHandler =
    std::function<void(const std::string& cmd, const std::string& args_json, CommandReply reply)>;

class App {
 public:
  virtual ~App() = default;
  // Any thread. Events are queued and reach the page in this order.
  virtual void post_event(const std::string& name, const std::string& payload_json) = 0;
  // Shows the window and runs the event loop on the calling (main) thread;
  // when the window closes the process ends with exit code 0.
  [[noreturn]] virtual void run() = 0;
};

class Builder {
 public:
  Builder& invoke_handler(CommandHandler h) {
    handler_ = std::move(h);
    return *this;
  }
  // Creates the window and its webview; the error text says what failed.
  Result<std::unique_ptr<App>> build(const AppConfig& config);

 private:
  CommandHandler handler_;
};

// The start-failure message: a modal error dialog kept above other windows,
// or, with no display, the same text on standard error. Returns when closed.
void show_start_failure(const std::string& caption, const std::string& text);

}  // namespace tavo::gui
