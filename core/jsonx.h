// Strict readers for JSON values. nlohmann's own conversions wrap -1 into a
// large unsigned and truncate 20.0; these refuse both and describe the
// mismatch the way a strict JSON reader would ("invalid type: ..., expected ...").
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"

namespace tavo {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// "string \"x\"", "integer `-1`", "floating point `1.5`", "boolean `true`",
// "null", "sequence", "map".
std::string describe_json(const json& v);

// "invalid type: <found>, expected <what>"
std::string invalid_type(const json& v, const std::string& what);

Result<uint32_t> read_u32(const json& v);
Result<uint64_t> read_u64(const json& v);
Result<bool> read_bool(const json& v);
Result<std::string> read_string(const json& v);
// null means none.
Result<std::optional<std::string>> read_opt_string(const json& v);
Result<std::optional<bool>> read_opt_bool(const json& v);

}  // namespace tavo
