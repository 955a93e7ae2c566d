/*
 * Turns a request path into a response for the embedded pages. serve_page finds the exact path in
 * the page map, decompresses its brotli stream to the recorded size and sets the content type from
 * the extension. Every response, including 404 and 500, carries a Content-Security-Policy. Only
 * "/index.html" adds a script-src naming its two scripts by hash.
 */
#include "platform/gui/page_server.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace tavo::gui {
namespace {

constexpr std::string_view kBasePolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'none'";

bool decompress(std::span<const unsigned char> in, std::size_t size, std::string& out) {
  // The buffer is sized to the recorded length, so a stream that decodes to fewer bytes also fails
  // the size check below.
  out.assign(size, '\0');
  std::size_t out_size = size;
  // One extra byte of room would hide a stream longer than recorded; the
  // exact size must match.
  auto r = BrotliDecoderDecompress(in.size(), in.data(), &out_size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return false;
  return true;
}

std::string lower_extension(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/a.b/readme" has no extension;
  // "/js/App.JS" gives "js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static const struct {
    std::string_view ext, type;
  } kTypes[] = {
      {"html", "text/html"},      {"htm", "text/html"},   {"js", "text/javascript"},
      {"mjs", "text/javascript"}, {"css", "text/css"},    {"json", "application/json"},
      {"png", "image/png"},       {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},       {"webp", "image/webp"}, {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},    {"woff", "font/woff"},  {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},        {"txt", "text/plain"},
  };
  auto ext = lower_extension(path);
  for (const auto& t : kTypes)
    if (t.ext == ext) return std::string(t.type);
  // Unknown or missing extensions fall back to this generic type.
  return "application/octet-stream";
}

std::string content_policy_for(const PageMap& pages, std::string_view path) {
  std::string csp(kBasePolicy);
  if (path == "/index.html") {
    // Other paths get no script-src, so default-src 'self' governs their scripts. With both hashes
    // empty, the document gets "script-src 'self'" alone.
    csp += "; script-src 'self'";
    for (const auto* h : {&pages.main_js_hash, &pages.app_js_hash})
      if (!h->empty()) csp += " " + *h;
  }
  return csp;
}

PageResponse serve_page(const PageMap& pages, std::string_view path) {
  PageResponse r;
  // The policy is set before the lookup so that error responses carry it too.
  r.content_policy = content_policy_for(pages, path);
  for (const auto& f : pages.files) {
    if (f.path != path) continue;
    if (!decompress(f.brotli, f.size, r.body)) {
      r.status = 500;
      r.content_type = "text/plain";
      r.body = "damaged page";
      return r;
    }
    r.content_type = content_type_for(path);
    return r;
  }
  r.status = 404;
  r.content_type = "text/plain";
  r.body = "not found";
  return r;
}

}  // namespace tavo::gui
