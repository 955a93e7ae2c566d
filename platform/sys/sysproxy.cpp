#include "platform/sys/sysproxy.h"

#include <dlfcn.h>
#include <gio/gio.h>

namespace tavo::platform {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

// GIO and the libraries it pulls in are loaded on the first read, not at
// start: a process that never reads the system proxy (the benchmark's runner,
// the probe, most tests) does not pay for loading them, and the window has
// them through GTK already. Only the headers' types are used here, so nothing
// binds to GIO at link time.
struct Gio {
  decltype(&g_settings_schema_source_get_default) source_default = nullptr;
  decltype(&g_settings_schema_source_lookup) source_lookup = nullptr;
  decltype(&g_settings_schema_has_key) has_key = nullptr;
  decltype(&g_settings_schema_unref) schema_unref = nullptr;
  decltype(&g_settings_new_full) settings_new = nullptr;
  decltype(&g_settings_get_string) get_string = nullptr;
  decltype(&g_settings_get_int) get_int = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_free) free = nullptr;
};

template <typename F>
bool bind(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// Null when GIO cannot be loaded: the desktop's settings are then unreadable.
const Gio* gio() {
  static const Gio* const loaded = []() -> const Gio* {
    // Never closed: GSettings keeps threads and types of its own alive.
    void* lib = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    static Gio g;
    bool ok = bind(lib, "g_settings_schema_source_get_default", g.source_default) &&
              bind(lib, "g_settings_schema_source_lookup", g.source_lookup) &&
              bind(lib, "g_settings_schema_has_key", g.has_key) &&
              bind(lib, "g_settings_schema_unref", g.schema_unref) &&
              bind(lib, "g_settings_new_full", g.settings_new) &&
              bind(lib, "g_settings_get_string", g.get_string) &&
              bind(lib, "g_settings_get_int", g.get_int) &&
              bind(lib, "g_object_unref", g.object_unref) && bind(lib, "g_free", g.free);
    return ok ? &g : nullptr;
  }();
  return loaded;
}

// GSettings aborts on a schema that is not installed, so look it up first.
GSettings* open_settings(const Gio& g, const char* id) {
  GSettingsSchemaSource* src = g.source_default();
  if (!src) return nullptr;
  GSettingsSchema* schema = g.source_lookup(src, id, TRUE);
  if (!schema) return nullptr;
  bool ok = g.has_key(schema, "host") || g.has_key(schema, "mode");
  GSettings* s = ok ? g.settings_new(schema, nullptr, nullptr) : nullptr;
  g.schema_unref(schema);
  return s;
}

std::string get_string(const Gio& g, GSettings* s, const char* key) {
  gchar* v = g.get_string(s, key);
  std::string out = v ? v : "";
  g.free(v);
  return out;
}

// "host:port" of one protocol's proxy, "" when it names no host.
std::string host_port(const Gio& g, const char* id) {
  GSettings* s = open_settings(g, id);
  if (!s) return {};
  std::string host = get_string(g, s, "host");
  int port = g.get_int(s, "port");
  g.object_unref(s);
  if (host.empty()) return {};
  return port > 0 ? host + ":" + std::to_string(port) : host;
}

}  // namespace

std::optional<std::string> system_proxy_server() {
  const Gio* g = gio();
  if (!g) return std::nullopt;
  GSettings* s = open_settings(*g, kSchema);
  if (!s) return std::nullopt;
  std::string mode = get_string(*g, s, "mode");
  g->object_unref(s);
  if (mode != "manual") return std::nullopt;
  std::string text;
  for (const char* proto : {"https", "http"}) {
    std::string hp = host_port(*g, (std::string(kSchema) + "." + proto).c_str());
    if (hp.empty()) continue;
    if (!text.empty()) text += ";";
    text += std::string(proto) + "=" + hp;
  }
  return text;
}

}  // namespace tavo::platform
