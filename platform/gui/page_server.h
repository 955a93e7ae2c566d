// Serving the embedded pages: one request path in, the page's bytes and the
// headers it is sent with out. Kept apart from the webview so it can be
// checked without a display.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/app_config.h"

namespace tavo::gui {

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string content_policy;  // the Content-Security-Policy header
  std::string body;
};

// The policy every page is sent with; the document ("/index.html") also
// names its two scripts by hash.
std::string content_policy_for(const PageMap& pages, std::string_view path);

std::string content_type_for(std::string_view path);

// Looks `path` up (exactly) and decompresses it; 404 when absent, 500 when the
// stored stream is damaged.
PageResponse serve_page(const PageMap& pages, std::string_view path);

}  // namespace tavo::gui
