// Build-time tool: compresses the web pages with brotli and writes a C++
// source holding them as a page map, with the SHA-256 hash sources of the
// two scripts the document loads. Also embeds raw files (the window icon).
//
//   tavo-embed-pages --out FILE.cpp --pages NAME ROOT [--exclude DIR]...
//                    [--blob NAME FILE]...
//
// NAME becomes tavo::embedded::NAME(); pages keep their path under ROOT with
// a leading slash.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "tavo-embed-pages: %s\n", msg.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string brotli(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli compression failed");
  out.resize(size);
  return out;
}

std::string hash_source(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A C++ string literal that is safe for any text (no trigraphs, no escapes
// that could run into the next character).
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void write_array(std::ostringstream& o, const std::string& name, const std::string& bytes) {
  o << "const unsigned char " << name << "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) o << "\n   ";
    o << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  if (bytes.empty()) o << " 0";
  o << "\n};\n";
}

struct PagesArg {
  std::string name;
  fs::path root;
  std::vector<std::string> exclude;
};

void emit_pages(std::ostringstream& o, const PagesArg& a, int index) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(a.root)) {
    if (!e.is_regular_file()) continue;
    auto rel = fs::relative(e.path(), a.root).generic_string();
    bool skip = false;
    for (const auto& x : a.exclude)
      if (rel == x || rel.rfind(x + "/", 0) == 0) skip = true;
    if (!skip) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  std::string main_hash, app_hash;
  std::ostringstream entries;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto rel = "/" + fs::relative(files[i], a.root).generic_string();
    auto data = read_file(files[i]);
    if (rel == "/main.js") main_hash = hash_source(data);
    if (rel == "/app.js") app_hash = hash_source(data);
    auto arr = "k" + std::to_string(index) + "_" + std::to_string(i);
    write_array(o, arr, brotli(data));
    entries << "    {" << literal(rel) << ", {" << arr << ", sizeof " << arr << "}, " << data.size()
            << "u},\n";
  }
  o << "const gui::PageFile kFiles" << index << "[] = {\n" << entries.str();
  if (files.empty()) o << "    {},\n";
  o << "};\n}  // namespace\n\n";
  o << "const gui::PageMap& " << a.name << "() {\n"
    << "  static const gui::PageMap m{std::span<const gui::PageFile>(kFiles" << index << ", "
    << files.size() << "), " << literal(main_hash) << ", " << literal(app_hash) << "};\n"
    << "  return m;\n}\n\nnamespace {\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  std::vector<PagesArg> pages;
  std::vector<std::pair<std::string, fs::path>> blobs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto need = [&](int n) {
      if (i + n >= argc) die("missing value after " + a);
    };
    if (a == "--out") {
      need(1);
      out = argv[++i];
    } else if (a == "--pages") {
      need(2);
      pages.push_back({argv[i + 1], argv[i + 2], {}});
      i += 2;
    } else if (a == "--exclude") {
      need(1);
      if (pages.empty()) die("--exclude before --pages");
      pages.back().exclude.push_back(argv[++i]);
    } else if (a == "--blob") {
      need(2);
      blobs.emplace_back(argv[i + 1], argv[i + 2]);
      i += 2;
    } else {
      die("unknown argument " + a);
    }
  }
  if (out.empty()) die("no --out");

  std::ostringstream o;
  o << "// Generated by tavo-embed-pages; do not edit.\n"
    << "#include <span>\n\n#include \"platform/gui/app_config.h\"\n\n"
    << "namespace tavo::embedded {\nnamespace {\n";
  for (std::size_t i = 0; i < pages.size(); ++i) emit_pages(o, pages[i], static_cast<int>(i));
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    auto arr = "kBlob" + std::to_string(i);
    write_array(o, arr, read_file(blobs[i].second));
    o << "}  // namespace\n\nstd::span<const unsigned char> " << blobs[i].first << "() {\n"
      << "  return {" << arr << ", sizeof " << arr << "};\n}\n\nnamespace {\n";
  }
  o << "}  // namespace\n}  // namespace tavo::embedded\n";

  auto text = o.str();
  // Leave an unchanged file alone so that nothing downstream rebuilds.
  if (fs::exists(out) && read_file(out) == text) return 0;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  if (!f || !(f << text)) die("cannot write " + out);
  return 0;
}
