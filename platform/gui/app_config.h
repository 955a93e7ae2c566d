// What the webview shell needs before it opens anything: identity, the one
// window, the pages held in memory and the default icon. Plain data, free of
// any GUI toolkit, so the program can build it without linking one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tavo::gui {

// One embedded page: its path ("/index.html") and one brotli stream.
struct PageFile {
  std::string_view path;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // bytes once decompressed
};

struct PageMap {
  std::span<const PageFile> files;
  // Quoted hash sources ("'sha256-...'") of the two scripts the document
  // loads; empty when the script is not in the map.
  std::string main_js_hash;
  std::string app_js_hash;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string start_page;  // a path inside the page map, without the leading slash
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool centered = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string author;
  std::string description;
  WindowConfig window;
  PageMap pages;
  // 16 x 16 pixels, 4 bytes each, row by row.
  std::span<const unsigned char> icon_rgba;
};

}  // namespace tavo::gui
