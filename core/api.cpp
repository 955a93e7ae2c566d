/*
 * Supplies the built-in settings and small shared helpers. core_settings copies the file's
 * constants into a new record on each call, and logo_url answers one of those constants on its
 * own. Two byte sniffers tell picture types: picture_format accepts only listed raster signatures,
 * while image_mime always yields some type for data URLs. version_cmp turns each version into its
 * digit runs through version_parts and compares them run by run.
 */
#include "core/api.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/text.h"
#include "platform/sys/env.h"

namespace tavo {
namespace {

// Hosts under the reserved .invalid domain never resolve: the real addresses
// of these services are configuration that is not known here.
constexpr const char* kServerUrl1 = "https://names1.tavo-velmo.invalid:443";
constexpr const char* kServerUrl2 = "https://names2.tavo-velmo.invalid:443";
// https only: the changelog names the package that the user will run.
constexpr const char* kUpdateBase = "https://update.tavo-velmo.invalid";
constexpr const char* kLogoUrl = "https://update.tavo-velmo.invalid/1/logo.png";
constexpr const char* kHelpBase = "https://help.tavo-velmo.invalid";
constexpr const char* kIpUrl = "https://ip.tavo-velmo.invalid/";
constexpr const char* kIpTxtDomain = "ipecho.tavo-velmo.invalid";
constexpr const char* kTxtDnsServer = "127.0.0.1";
constexpr const char* kVisitUrl = "http://visit.tavo-velmo.invalid/getfangkeip.php";

// Collects every run of ASCII digits, skipping other bytes: "v5.10-rc2" gives {5, 10, 2}. A run
// that overflows 64 bits is dropped whole, so later runs move up a place:
// "1.99999999999999999999.3" gives {1, 3}.
std::vector<uint64_t> version_parts(std::string_view s) {
  std::vector<uint64_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      auto d = static_cast<uint64_t>(s[i] - '0');
      // Tested before multiplying: v * 10 + d exceeds the maximum exactly when v is above (max -
      // d) / 10, so the test itself never overflows.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) v = v * 10 + d;
    }
    if (!overflow) out.push_back(v);
  }
  return out;
}

}  // namespace

CoreSettings core_settings() {
  CoreSettings s;
  s.server_urls = {kServerUrl1, kServerUrl2};
  s.soft_id = "";
  s.soft_name = "";
  s.version = "5.5";
  s.update_base_url = kUpdateBase;
  s.help_url_base = kHelpBase;
  s.ip_url = kIpUrl;
  s.ip_txt_domain = kIpTxtDomain;
  s.txt_dns_server = kTxtDnsServer;
  s.visit_url = kVisitUrl;
  return s;
}

std::string logo_url() {
  return kLogoUrl;
}

namespace {

// Checks run in order of the bytes they need; anything too short or unmatched, including an empty
// body, is labelled PNG. Here two bytes suffice for JPEG, and SVG text is accepted.
std::string image_mime(std::string_view b) {
  auto starts = [&b](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (b.size() >= 8 && starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.size() < 2) return "image/png";
  if (starts("\xff\xd8")) return "image/jpeg";
  if (b.size() >= 6 && (starts("GIF87a") || starts("GIF89a"))) return "image/gif";
  if (b.size() < 4) return "image/png";
  if (starts("RIFF") && b.size() >= 12 && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("<svg")) return "image/svg+xml";
  if (b.size() >= 5 && starts("<?xml")) return "image/svg+xml";
  return "image/png";
}

}  // namespace

std::optional<PictureFormat> picture_format(std::string_view head) {
  auto starts = [head](std::string_view sig) { return head.starts_with(sig); };
  if (starts("\xFF\xD8\xFF")) return PictureFormat{".jpg", "image/jpeg"};
  if (starts({"\x89PNG\r\n\x1A\n", 8})) return PictureFormat{".png", "image/png"};
  if (starts("GIF87a") || starts("GIF89a")) return PictureFormat{".gif", "image/gif"};
  if (starts("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP")
    return PictureFormat{".webp", "image/webp"};
  if (starts({"II*\0", 4}) || starts({"MM\0*", 4})) return PictureFormat{".tif", "image/tiff"};
  // "BM" alone begins too much text; the size of the header that follows the
  // file header is one of the few that BMP files have.
  if (starts("BM") && head.size() >= 18) {
    uint32_t info = 0;
    // Reads a little-endian 32-bit size at offsets 14 to 17: bytes 28 00 00 00 give 40, one of the
    // accepted sizes.
    for (int i = 3; i >= 0; --i) info = (info << 8) | static_cast<unsigned char>(head[14 + i]);
    switch (info) {
      case 12:
      case 40:
      case 52:
      case 56:
      case 64:
      case 108:
      case 124:
        return PictureFormat{".bmp", "image/bmp"};
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string image_data_url(std::string_view bytes) {
  return "data:" + image_mime(bytes) + ";base64," + base64(bytes);
}

std::filesystem::path exe_dir() {
  auto exe = platform::self_exe();
  // A path with no folder part, or no path at all, gives ".".
  if (!exe || !exe->has_parent_path()) return ".";
  auto dir = exe->parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::string exe_dir_text() {
  return utf8_lossy(exe_dir().string());
}

int version_cmp(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  // Missing runs count as 0, so "5.5" equals "5.5.0", and runs compare as numbers, so "5.10" is
  // newer than "5.9".
  for (std::size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa.size() ? pa[i] : 0;
    uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace tavo
