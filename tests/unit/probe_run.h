// Helpers for end-to-end tests: a private temporary folder, small file
// helpers, and running tavo-probe with a controlled environment.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavo::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // Not temp_directory_path(): tests point TEMP at folders of their own.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavo-test-XXXXXX";
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& s) const { return path_ / fs::u8path(s); }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Waits (bounded, generously) until `p` exists and is not empty.
inline bool wait_for_file(const fs::path& p,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A program on PATH that appends its arguments, one per line, to `log`.
inline void write_stub(const fs::path& dir, const std::string& name, const fs::path& log,
                       int exit_code = 0) {
  fs::create_directories(dir);
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '"
                   << log.string() << "'\nexit " << exit_code << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

struct ProbeEnv {
  // Variables to set (after the folder defaults) and to unset.
  std::map<std::string, std::string> set;
  std::vector<std::string> unset;
  std::optional<std::string> path_prefix;  // folder put first on PATH
  std::optional<std::string> path_only;    // PATH exactly this
  std::string probe = TAVO_PROBE;
};

struct ProbeOut {
  std::vector<nlohmann::ordered_json> answers;  // by id order of appearance
  std::string raw;
  int status = -1;

  // The answer line with this id (1-based input line).
  nlohmann::ordered_json answer(int id) const {
    for (const auto& a : answers)
      if (a.contains("id") && a["id"] == id) return a;
    return nullptr;
  }
};

inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Folders of the user all under `home`, so nothing touches the real ones.
inline ProbeEnv isolated_env(const fs::path& home) {
  ProbeEnv e;
  e.set = {{"HOME", (home / "home").string()},
           {"XDG_CONFIG_HOME", (home / "xdg-config").string()},
           {"XDG_CACHE_HOME", (home / "xdg-cache").string()},
           {"XDG_DATA_HOME", (home / "xdg-data").string()},
           {"APPDATA", (home / "appdata").string()},
           {"USERPROFILE", (home / "profile").string()},
           {"TEMP", (home / "temp").string()}};
  e.unset = {"http_proxy",
             "https_proxy",
             "HTTP_PROXY",
             "HTTPS_PROXY",
             "ALL_PROXY",
             "all_proxy",
             "DBUS_SESSION_BUS_ADDRESS",
             "DISPLAY",
             "WAYLAND_DISPLAY",
             "XDG_RUNTIME_DIR"};
  fs::create_directories(home / "home");
  return e;
}

inline ProbeOut run_probe(const fs::path& work, const ProbeEnv& env,
                          const std::vector<std::string>& lines) {
  fs::create_directories(work);
  auto in = work / "probe-in.txt", out = work / "probe-out.txt", err = work / "probe-err.txt";
  {
    std::ofstream f(in);
    for (const auto& l : lines) f << l << "\n";
  }
  std::string cmd = "env";
  for (const auto& u : env.unset) cmd += " -u " + u;
  std::map<std::string, std::string> vars = env.set;
  for (const auto& u : env.unset) vars.erase(u);
  if (env.path_only)
    vars["PATH"] = *env.path_only;
  else if (env.path_prefix)
    vars["PATH"] = *env.path_prefix + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  for (const auto& [k, v] : vars) cmd += " " + k + "=" + sh_quote(v);
  cmd += " " + sh_quote(env.probe) + " < " + sh_quote(in.string()) + " > " +
         sh_quote(out.string()) + " 2> " + sh_quote(err.string());
  ProbeOut r;
  r.status = std::system(cmd.c_str());
  r.raw = read_file(out);
  std::istringstream ss(r.raw);
  std::string line;
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    r.answers.push_back(nlohmann::ordered_json::parse(line, nullptr, false));
  }
  return r;
}

}  // namespace tavo::testing
