// The image side's HTTP helpers: every request of the channels, the workers
// and the previews goes through them. Errors are fixed sentences that carry no
// address.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/jsonx.h"
#include "core/result.h"

namespace tavo::imgdl {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::string;

Result<Bytes> get_bytes(const std::string& url, const Headers& headers);
Result<std::string> get_text(const std::string& url, const Headers& headers);
Result<json> get_json(const std::string& url, const Headers& headers);
Result<Bytes> get_bytes_via_proxy(const std::string& url, const Headers& headers);
Result<json> get_json_via_proxy(const std::string& url, const Headers& headers);

std::optional<std::string> resolve_proxy();
std::optional<std::string> normalize_proxy(const std::string& text);
std::pair<std::string, std::string> referer_for(const std::string& url);
std::string url_encode(const std::string& text);

}  // namespace tavo::imgdl
