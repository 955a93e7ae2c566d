// Joins the webview shell to the program: page commands go to the router,
// events go to the window's queue.
#pragma once

#include "platform/gui/shell.h"
#include "src-native/download/events.h"

namespace tavo {

// Routes every page command through the global command table.
gui::CommandHandler page_command_handler();

// An event sink that queues each event on the window, in emission order.
events::Sink window_event_sink(gui::App& app);

}  // namespace tavo
