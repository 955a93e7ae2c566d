// Placeholder until the HTTP clients land; replaced by their owner.
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {
namespace {
const char* kNotBuilt = "网络请求失败，请检查网络后重试";
}
Result<Bytes> get_bytes(const std::string&, const Headers&) { return Err{kNotBuilt}; }
Result<std::string> get_text(const std::string&, const Headers&) { return Err{kNotBuilt}; }
Result<json> get_json(const std::string&, const Headers&) { return Err{kNotBuilt}; }
Result<Bytes> get_bytes_via_proxy(const std::string&, const Headers&) { return Err{kNotBuilt}; }
Result<json> get_json_via_proxy(const std::string&, const Headers&) { return Err{kNotBuilt}; }
std::optional<std::string> resolve_proxy() { return std::nullopt; }
std::optional<std::string> normalize_proxy(const std::string&) { return std::nullopt; }
std::pair<std::string, std::string> referer_for(const std::string&) { return {"Referer", ""}; }
std::string url_encode(const std::string& text) { return text; }
}  // namespace tavo::imgdl
