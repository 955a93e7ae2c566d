// Built-in settings of the core library and the small utilities shared by the
// executable and both builds of the library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo {

struct CoreSettings {
  std::vector<std::string> server_urls;  // software-name service, scheme://host:port
  std::string soft_id;                   // empty: the default code applies
  std::string soft_name;                 // empty: the built-in title applies
  std::string version;
  std::string update_base_url;  // https, scheme and host
  std::string help_url_base;    // https, scheme and host
  std::string ip_url;           // https, path "/"
  std::string ip_txt_domain;
  std::string txt_dns_server;
  std::string visit_url;  // http, path "/getfangkeip.php"
};

// A fresh record of the built-in values on every call.
CoreSettings core_settings();

// The start view's logo on the update service's host (not part of the
// settings record).
std::string logo_url();

// "data:<type>;base64,<bytes>", the type told by the first bytes (PNG when
// nothing matches).
std::string image_data_url(std::string_view bytes);

// A picture format told by the body's first bytes.
struct PictureFormat {
  std::string_view ext;   // ".jpg", ".png", ...
  std::string_view mime;  // "image/jpeg", "image/png", ...
};
// The bytes a format is told by: no signature is longer.
constexpr std::size_t kFormatHeadBytes = 32;
// JPEG, PNG, GIF, WebP, BMP and TIFF; none for anything else (pages,
// documents, SVG, which is text that can carry script).
std::optional<PictureFormat> picture_format(std::string_view head);

// The folder of the running program file; "." when it cannot be told.
std::filesystem::path exe_dir();
// exe_dir as display text (bytes that are not UTF-8 become U+FFFD).
std::string exe_dir_text();

// 1 when `a` is the newer version, -1 when older, 0 when equal. Versions are
// compared by their runs of ASCII digits as unsigned 64-bit numbers; a run
// too large for 64 bits is dropped.
int version_cmp(std::string_view a, std::string_view b);

}  // namespace tavo
