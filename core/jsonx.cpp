/*
 * Builds strict readers over nlohmann::json and the error texts they return. Each reader checks
 * the value's exact JSON kind before converting it. Every mismatch goes through invalid_type,
 * which names the value found via describe_json.
 */
#include "core/jsonx.h"

#include <cmath>
#include <limits>

#include "core/text.h"

namespace tavo {
namespace {

std::string float_text(double d) {
  // Formats through nlohmann's own number output, so 20.0 gives "20.0" rather than "20".
  json j = d;
  return j.dump();
}

template <class U>
Result<U> read_unsigned(const json& v, const char* expected) {
  // nlohmann also reports unsigned values as integers, so the unsigned case has to come first.
  // Example for u32: 4294967296 and -1 both give "invalid value: integer ..., expected u32". 20.0
  // is neither kind and gives "invalid type: floating point `20.0`, expected u32".
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max())
      return Err{"invalid value: integer `" + std::to_string(n) + "`, expected " + expected};
    return static_cast<U>(n);
  }
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<U>::max())
      return Err{"invalid value: integer `" + std::to_string(n) + "`, expected " + expected};
    return static_cast<U>(n);
  }
  return Err{invalid_type(v, expected)};
}

}  // namespace

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      // The clipped text is re-encoded as a quoted JSON string. The replace handler substitutes
      // invalid UTF-8 instead of throwing.
      return "string " + json(clip_text(v.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Covers the remaining kinds, such as binary values.
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, const std::string& what) {
  return "invalid type: " + describe_json(v) + ", expected " + what;
}

Result<uint32_t> read_u32(const json& v) {
  return read_unsigned<uint32_t>(v, "u32");
}
Result<uint64_t> read_u64(const json& v) {
  return read_unsigned<uint64_t>(v, "u64");
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
  return v.get<bool>();
}

Result<std::string> read_string(const json& v) {
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_opt_string(const json& v) {
  // Only null counts as none; any other non-string value is a type error.
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return Err{invalid_type(v, "a string")};
  return std::optional<std::string>{v.get<std::string>()};
}

Result<std::optional<bool>> read_opt_bool(const json& v) {
  if (v.is_null()) return std::optional<bool>{};
  if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
  return std::optional<bool>{v.get<bool>()};
}

}  // namespace tavo
