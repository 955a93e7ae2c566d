/*
 * Adapters between the webview shell and the program. Page commands are parsed and handed to
 * route_call, whose result goes back through the shell's reply, and events are serialised and
 * posted to the window.
 */
#include "src-native/window_bridge.h"

#include "src-native/router.h"

namespace tavo {

gui::CommandHandler page_command_handler() {
  return [](const std::string& cmd, const std::string& args_json, gui::CommandReply reply) {
    json args = json::parse(args_json, nullptr, false);
    // Malformed argument JSON becomes an empty object, so the command still reaches the router,
    // which checks its arguments.
    if (args.is_discarded()) args = json::object();
    route_call(cmd, args, [reply = std::move(reply)](CmdResult r) {
      // Invalid UTF-8 in a value is replaced during dump instead of throwing.
      if (r.ok)
        reply(true, r.value.dump(-1, ' ', false, json::error_handler_t::replace));
      else
        reply(false, r.error);
    });
  };
}

events::Sink window_event_sink(gui::App& app) {
  return [&app](const std::string& name, const json& payload) {
    app.post_event(name, payload.dump(-1, ' ', false, json::error_handler_t::replace));
  };
}

}  // namespace tavo
