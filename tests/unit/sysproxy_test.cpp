// The desktop's proxy setting read by a process that does not link GIO: the
// settings library is loaded on the first read and not before.
#include "platform/sys/sysproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tavo::platform {
namespace {

namespace fs = std::filesystem;

// Scans /proc/self/maps, which lists every file mapped into this process.
bool gio_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libgio-2.0.so") != std::string::npos;
}

TEST(SystemProxy, LoadsTheSettingsLibraryOnFirstReadAndReadsAKeyFile) {
  // GSettings cannot read the proxy keys without their schema, so the test is skipped.
  if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
    GTEST_SKIP() << "the desktop proxy schema is not installed";
  // A per-process folder serves as XDG_CONFIG_HOME, and the keyfile backend reads
  // glib-2.0/settings/keyfile inside it.
  fs::path home = fs::temp_directory_path() / ("tavo-sysproxy-" + std::to_string(::getpid()));
  fs::create_directories(home / "glib-2.0" / "settings");
  std::ofstream(home / "glib-2.0" / "settings" / "keyfile") << "[system/proxy]\n"
                                                               "mode='manual'\n"
                                                               "[system/proxy/http]\n"
                                                               "host='a.tavo.invalid'\n"
                                                               "port=8080\n"
                                                               "[system/proxy/https]\n"
                                                               "host='b.tavo.invalid'\n"
                                                               "port=0\n";
  // Set before the first read, which is when the settings library gets loaded.
  setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);

  // GIO must not be loaded yet, so the load can only come from the read below.
  EXPECT_FALSE(gio_loaded());
  // Manual mode gives scheme=host pairs with https first; port 0 leaves the port off, while 8080
  // is appended.
  EXPECT_EQ(system_proxy_server().value_or("<none>"),
            "https=b.tavo.invalid;http=a.tavo.invalid:8080");
  EXPECT_TRUE(gio_loaded());
  fs::remove_all(home);
}

}  // namespace
}  // namespace tavo::platform
