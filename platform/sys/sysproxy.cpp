#include "platform/sys/sysproxy.h"

#include <gio/gio.h>

namespace tavo::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// GSettings aborts on a schema that is not installed, so look it up first.
GSettings* open_settings(const char* id) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  if (!src) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(src, id, TRUE);
  if (!schema) return nullptr;
  bool ok = g_settings_schema_has_key(schema, "host") || g_settings_schema_has_key(schema, "mode");
  GSettings* s = ok ? g_settings_new_full(schema, nullptr, nullptr) : nullptr;
  g_settings_schema_unref(schema);
  return s;
}

std::string get_string(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v ? v : "";
  g_free(v);
  return out;
}

// "host:port" of one protocol's proxy, "" when it names no host.
std::string host_port(const char* id) {
  GSettings* s = open_settings(id);
  if (!s) return {};
  std::string host = get_string(s, "host");
  int port = g_settings_get_int(s, "port");
  g_object_unref(s);
  if (host.empty()) return {};
  return port > 0 ? host + ":" + std::to_string(port) : host;
}

}  // namespace

std::optional<std::string> system_proxy_server() {
  GSettings* s = open_settings(kSchema);
  if (!s) return std::nullopt;
  std::string mode = get_string(s, "mode");
  g_object_unref(s);
  if (mode != "manual") return std::nullopt;
  std::string text;
  for (const char* proto : {"https", "http"}) {
    std::string hp = host_port((std::string(kSchema) + "." + proto).c_str());
    if (hp.empty()) continue;
    if (!text.empty()) text += ";";
    text += std::string(proto) + "=" + hp;
  }
  return text;
}

}  // namespace tavo::platform
