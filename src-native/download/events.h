// Events from the native side to the page (the dl-* events). Any thread may
// emit; the sink (the window's queue, or the probe's printer) keeps order.
#pragma once

#include <functional>
#include <string>

#include "core/jsonx.h"

namespace tavo::events {

using Sink = std::function<void(const std::string& name, const json& payload)>;

// Replaces the sink; with none, events are dropped.
void set_sink(Sink sink);
void emit(const std::string& name, const json& payload);

}  // namespace tavo::events
