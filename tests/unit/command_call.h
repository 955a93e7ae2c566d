// Calls one command of the program's table in process and waits (bounded,
// generously) for its single answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "src-native/router.h"
#include "src-native/runtime.h"

namespace tavo::testing {

inline CmdResult call_command(const std::string& name, const json& args) {
  auto p = std::make_shared<std::promise<CmdResult>>();
  auto f = p->get_future();
  bool handled = command_router(CommandTable::global(), name, args,
                                [p](CmdResult r) { p->set_value(std::move(r)); });
  if (!handled) return CmdResult::fail(not_found_text(name));
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << name << " did not answer";
    return CmdResult::fail("no answer");
  }
  runtime::wait_idle();
  return f.get();
}

}  // namespace tavo::testing
