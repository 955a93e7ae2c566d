/*
 * Builds the application's fixed configuration record. It holds the identity strings and a single
 * resizable, centered main window that opens index.html at 1100 by 720, with a 960 by 640 minimum.
 * The page map and icon come from the embedded functions declared above.
 */
#include "src-native/app_context.h"

#include <span>

// Generated at build time from src/ (see tools/embed_pages.cpp).
namespace tavo::embedded {
const gui::PageMap& pages();
std::span<const unsigned char> window_icon();
}  // namespace tavo::embedded

namespace tavo {

gui::AppConfig app_context() {
  gui::AppConfig c;
  c.product_name = "tavo-image-downloader";
  c.version = "5.5.0";
  c.identifier = "com.merun.tavo-image-downloader";
  c.author = "merun";
  c.description = "塔沃图片下载器：按关键词从多个图片站批量搜索并下载图片";
  c.window.label = "main";
  c.window.title = "岚栖馆";
  c.window.start_page = "index.html";
  c.window.width = 1100;
  c.window.height = 720;
  c.window.min_width = 960;
  c.window.min_height = 640;
  c.window.resizable = true;
  c.window.centered = true;
  c.pages = embedded::pages();
  c.icon_rgba = embedded::window_icon();
  return c;
}

}  // namespace tavo
