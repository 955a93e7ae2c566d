// The desktop's own proxy setting, standing in for the Windows Internet
// settings' ProxyEnable and ProxyServer values.
#pragma once

#include <optional>
#include <string>

namespace tavo::platform {

// The ProxyServer text of an enabled system proxy ("https=h:p;http=h:p"),
// or none when the desktop sets no manual proxy or its settings cannot be
// read. Read afresh at every call.
std::optional<std::string> system_proxy_server();

}  // namespace tavo::platform
