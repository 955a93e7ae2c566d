// The shared client's environment proxy and the desktop's proxy setting, in a
// process of their own: the variables are set before the client is built.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sys/sysproxy.h"
#include "src-native/imgdl/http.h"
#include "tests/unit/loopback.h"

namespace tavo::imgdl {
namespace {

using testutil::RawServer;
using testutil::send_all;
using testutil::simple_response;

TEST(EnvProxy, SharedClientUsesTheVariablesByScheme) {
  // REQUEST_METHOD and every proxy variable, in both cases, are cleared so that only the values
  // set below reach the client this process builds.
  for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                        "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
    unsetenv(v);
  RawServer proxy(
      [](int fd, const std::string&) { return send_all(fd, simple_response(200, "proxied")); });
  RawServer direct(
      [](int fd, const std::string&) { return send_all(fd, simple_response(200, "direct")); });
  // Upper case first: the lower-case variable is not read when the upper one is set.
  setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  // A request sent to port 1 would not reach `proxy`, so the "proxied" answer shows that
  // HTTP_PROXY was used and http_proxy was not.
  setenv("http_proxy", "127.0.0.1:1", 1);
  // The seam maps skip.tavo.invalid:80 to the `direct` server, so a "direct" answer for that host
  // shows that NO_PROXY sent it around the proxy.
  setenv("NO_PROXY", "skip.tavo.invalid", 1);
  http::testing::set_seam(
      {{"skip.tavo.invalid:80:127.0.0.1:" + std::to_string(direct.port())}, "", 1.0});

  auto r = get_bytes("http://img.tavo.invalid/p.jpg", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "proxied");
  // A proxy receives the absolute URL as the request target, while a direct request would carry
  // only the path.
  EXPECT_EQ(testutil::request_target(proxy.last_head()), "http://img.tavo.invalid/p.jpg");

  r = get_bytes("http://skip.tavo.invalid/p.jpg", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "direct");

  // Read once, when the client was built.
  unsetenv("HTTP_PROXY");
  // HTTP_PROXY is gone by now, yet the answer is still "proxied", so the client kept the value it
  // read when it was built.
  r = get_bytes("http://img.tavo.invalid/q.jpg", {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "proxied");
  unsetenv("http_proxy");
  unsetenv("NO_PROXY");
  // Clearing the seam drops the skip.tavo.invalid route so that it cannot outlast this test.
  http::testing::set_seam({});
}

// GSettings with the in-memory backend stands in for the desktop's settings.
TEST(EnvProxy, SystemProxyFromDesktopSettings) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
  // The test is skipped rather than failed when the schema is missing, because g_settings_new
  // aborts on an unknown schema.
  if (!schema) GTEST_SKIP() << "the desktop proxy schema is not installed";
  g_settings_schema_unref(schema);
  // The memory backend is chosen before any GSettings is created, so the writes below never touch
  // the real desktop settings; APPDATA points at a folder that does not exist, so no settings file
  // of the app's own can outrank the desktop value.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  setenv("APPDATA", "/nonexistent-tavo-test", 1);

  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  GSettings* https = g_settings_new("org.gnome.system.proxy.https");
  struct Case {
    const char* mode;
    const char* http_host;
    int http_port;
    const char* https_host;
    int https_port;
    const char* server;  // "<none>" = no proxy
    const char* resolved;
  };
  // In "none" and "auto" modes the hosts are ignored. With both hosts set, https is listed first
  // and wins; a host left empty is dropped; with no host at all, the result is an empty text, not
  // an absent one, and it resolves to no proxy.
  const Case cases[] = {
      {"none", "a", 1, "b", 2, "<none>", ""},
      {"auto", "a", 1, "b", 2, "<none>", ""},
      {"manual", "a", 1, "b", 2, "https=b:2;http=a:1", "http://b:2"},
      {"manual", "a", 1, "", 0, "http=a:1", "http://a:1"},
      {"manual", "", 0, "", 0, "", ""},
  };
  for (const auto& k : cases) {
    g_settings_set_string(root, "mode", k.mode);
    g_settings_set_string(http, "host", k.http_host);
    g_settings_set_int(http, "port", k.http_port);
    g_settings_set_string(https, "host", k.https_host);
    g_settings_set_int(https, "port", k.https_port);
    EXPECT_EQ(platform::system_proxy_server().value_or("<none>"), k.server) << k.mode;
    EXPECT_EQ(resolve_proxy().value_or(""), k.resolved) << k.mode;
  }
  g_object_unref(root);
  g_object_unref(http);
  g_object_unref(https);
}

}  // namespace
}  // namespace tavo::imgdl
