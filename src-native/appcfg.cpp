/*
 * Loads, checks, normalizes and saves the application's settings file, and registers the
 * appcfg_load and appcfg_save commands. Reading goes from read_file to parse_config, which checks
 * UTF-8 and parses with StrictSax, refusing a repeated known key. decode then starts from defaults
 * and applies the app_fields and channel_fields tables in object or array form, and load_config
 * clamps the result with normalize. Saving normalizes, serializes in table order, writes a
 * temporary file, keeps an unparsable old file as a .bad copy, and renames the temporary over the
 * target under a process-wide mutex. The field tables also supply StrictSax's known names and
 * array positions.
 */
#include "src-native/appcfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "core/text.h"
#include "platform/sys/env.h"
#include "platform/sys/process.h"
#include "src-native/imgdl/channel.h"
#include "src-native/router.h"
#include "src-native/safe_write.h"

namespace tavo::appcfg {
namespace fs = std::filesystem;
namespace {

// Folder and file name placed under the base that config_folder chooses.
constexpr const char* kFolder = "TavoImageDownloader";
constexpr const char* kFile = "配置.json";

// ---- decoding -------------------------------------------------------------

template <class T, class R>
Status assign(T& dst, Result<R> r) {
  if (!r) return Err{r.error()};
  dst = std::move(r.value());
  return {};
}

// One named reader per record member; a table's order also fixes each member's position in the
// array form.
template <class Rec>
struct Field {
  const char* name;
  std::function<Status(Rec&, const json&)> read;
};

// Error text for an array form holding more elements than its record has fields.
std::string too_long(std::size_t n) {
  return "invalid length " + std::to_string(n) + ", expected fewer elements in array";
}

// Object or array form of a record; unknown keys are skipped, missing ones
// keep the value already in `out`.
template <class Rec>
Status decode_record(const json& v, const std::vector<Field<Rec>>& fields, const char* what,
                     Rec& out) {
  // Fields are applied in table order and the first failure stops the loop, leaving the earlier
  // fields already written into `out`.
  if (v.is_object()) {
    for (const auto& f : fields) {
      auto it = v.find(f.name);
      if (it == v.end()) continue;
      if (auto s = f.read(out, *it); !s) return s;
    }
    return {};
  }
  if (v.is_array()) {
    // Positional: element i goes to fields[i], and a shorter array leaves the later fields alone;
    // for a channel, ["cat", 50] sets only kw and max.
    if (v.size() > fields.size()) return Err{too_long(v.size())};
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto s = fields[i].read(out, v[i]); !s) return s;
    return {};
  }
  // Anything but an object or array is refused, with `what` naming the expected record.
  return Err{invalid_type(v, what)};
}

// Order kw, max, conc, preview, tweak; this is the channel array form and the order to_json
// writes.
const std::vector<Field<ChannelCfg>>& channel_fields() {
  static const std::vector<Field<ChannelCfg>> f = {
      {"kw", [](ChannelCfg& c, const json& v) { return assign(c.kw, read_string(v)); }},
      {"max", [](ChannelCfg& c, const json& v) { return assign(c.max, read_u32(v)); }},
      {"conc", [](ChannelCfg& c, const json& v) { return assign(c.conc, read_u32(v)); }},
      {"preview", [](ChannelCfg& c, const json& v) { return assign(c.preview, read_opt_bool(v)); }},
      {"tweak", [](ChannelCfg& c, const json& v) { return assign(c.tweak, read_opt_bool(v)); }},
  };
  return f;
}

// The map is replaced only when every entry decodes, so a failure leaves `out` unchanged; each
// channel starts from a fresh ChannelCfg.
Status read_channels(std::map<std::string, ChannelCfg>& out, const json& v) {
  if (!v.is_object()) return Err{invalid_type(v, "a map")};
  std::map<std::string, ChannelCfg> m;
  for (auto it = v.begin(); it != v.end(); ++it) {
    ChannelCfg c;
    if (auto s = decode_record(it.value(), channel_fields(), "struct ChannelCfg", c); !s) return s;
    m[it.key()] = std::move(c);
  }
  out = std::move(m);
  return {};
}

// channels sits at index 13, the position StrictSax::child_role assumes for the array form; moving
// an entry here shifts it.
const std::vector<Field<AppCfg>>& app_fields() {
  static const std::vector<Field<AppCfg>> f = {
      {"save_dir", [](AppCfg& c, const json& v) { return assign(c.save_dir, read_string(v)); }},
      {"max_per_kw", [](AppCfg& c, const json& v) { return assign(c.max_per_kw, read_u32(v)); }},
      {"concurrency", [](AppCfg& c, const json& v) { return assign(c.concurrency, read_u32(v)); }},
      {"interval_ms", [](AppCfg& c, const json& v) { return assign(c.interval_ms, read_u64(v)); }},
      {"page_size", [](AppCfg& c, const json& v) { return assign(c.page_size, read_u32(v)); }},
      {"preview", [](AppCfg& c, const json& v) { return assign(c.preview, read_bool(v)); }},
      {"tweak", [](AppCfg& c, const json& v) { return assign(c.tweak, read_bool(v)); }},
      {"theme", [](AppCfg& c, const json& v) { return assign(c.theme, read_string(v)); }},
      {"sidebar_collapsed",
       [](AppCfg& c, const json& v) { return assign(c.sidebar_collapsed, read_bool(v)); }},
      {"random_kw_count",
       [](AppCfg& c, const json& v) { return assign(c.random_kw_count, read_u32(v)); }},
      {"proxy_url", [](AppCfg& c, const json& v) { return assign(c.proxy_url, read_string(v)); }},
      {"google_api_key",
       [](AppCfg& c, const json& v) { return assign(c.google_api_key, read_string(v)); }},
      {"google_cx", [](AppCfg& c, const json& v) { return assign(c.google_cx, read_string(v)); }},
      {"channels", [](AppCfg& c, const json& v) { return read_channels(c.channels, v); }},
  };
  return f;
}

// Linear search over a few names per key.
bool is_known(const std::vector<std::string>& names, const std::string& k) {
  for (const auto& n : names)
    if (n == k) return true;
  return false;
}

template <class Rec>
std::vector<std::string> names_of(const std::vector<Field<Rec>>& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) out.push_back(f.name);
  return out;
}

// Builds the document like nlohmann's own parser, but refuses a known key
// that appears twice in the same record (the plain parser keeps the last).
// Which objects are records follows from where they stand: the top value,
// and each value of its `channels` map.
class StrictSax : public nlohmann::json_sax<json> {
 public:
  // The finished document; place sets it when the first value arrives with no frame open.
  json root;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  // Returning false from any callback makes sax_parse stop and answer false.
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Only frames in the App or Channel role check duplicates, and only for table names, so an
  // unknown key may repeat and its last value wins; {"max":1,"max":2} in a channel fails here.
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    const std::vector<std::string>* known = f.role == Role::App       ? &app_names_
                                            : f.role == Role::Channel ? &channel_names_
                                                                      : nullptr;
    if (known && is_known(*known, k) && !f.seen.insert(k).second) return false;
    f.key = k;
    // A null placeholder is inserted now, and place writes the value into it when it arrives;
    // objects are key-ordered maps, so this pointer stays valid.
    slot_ = &((*f.value)[k] = nullptr);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // App is the top record, Channels its channels map, Channel each value of that map; Other frames
  // are never checked.
  enum class Role { App, Channels, Channel, Other };
  struct Frame {
    json* value;
    Role role;
    std::set<std::string> seen;
    std::string key;
    // Elements placed so far in an array frame, which child_role reads as the next element's
    // position.
    std::size_t index = 0;
  };

  // Decides the role of a container about to open from the frame around it: the top value is App,
  // the object under key "channels" or the 14th element of an App array is Channels, and each
  // object inside Channels is Channel.
  Role child_role() const {
    if (stack_.empty()) return Role::App;
    const Frame& f = stack_.back();
    switch (f.role) {
      case Role::App:
        if (f.value->is_object()) return f.key == "channels" ? Role::Channels : Role::Other;
        return f.index == 13 ? Role::Channels : Role::Other;
      case Role::Channels:
        return f.value->is_object() ? Role::Channel : Role::Other;
      default:
        return Role::Other;
    }
  }

  // Frames only point at open containers, and an append moves only the innermost container's
  // elements, none of which is open, so the stack's pointers stay valid.
  json* place(json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    if (f.value->is_array()) {
      f.value->push_back(std::move(v));
      ++f.index;
      return &f.value->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  bool put(json v) {
    place(std::move(v));
    return true;
  }

  bool open(json empty) {
    // The role is read before place, because place increments the index; the 14th element still
    // sees index 13.
    Role role = child_role();
    json* p = place(std::move(empty));
    stack_.push_back(Frame{p, role, {}, {}, 0});
    return true;
  }

  // The frame's seen set goes with it, so duplicate checks never cross records.
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  json* slot_ = nullptr;
  std::vector<std::string> app_names_ = names_of(app_fields());
  std::vector<std::string> channel_names_ = names_of(channel_fields());
};

Result<json> parse_strict(const std::string& text) {
  // nlohmann skips a byte-order mark; this file format has none.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return Err{"byte-order mark"};
  // nlohmann takes a NUL byte for the end of input and ignores what follows;
  // JSON has no place for one, in a string or between values.
  if (text.find('\0') != std::string::npos) return Err{"NUL byte"};
  // With strict true, content after the top value fails the parse; with the last argument false,
  // comments are not accepted.
  StrictSax sax;
  bool ok = false;
  try {
    ok = json::sax_parse(text, &sax, json::input_format_t::json, true, false);
  } catch (const std::exception& e) {
    return Err{e.what()};
  }
  // A malformed text, a duplicate key and a binary value all end here with one message.
  if (!ok) return Err{"malformed JSON or a repeated field"};
  return std::move(sax.root);
}

// ---- files ----------------------------------------------------------------

enum class FileState { Missing, Read, Unreadable };

// `err` is the errno of the failure; `bytes` is filled only in the Read state.
struct FileBytes {
  FileState state = FileState::Missing;
  std::string bytes;
  int err = 0;
};

FileBytes read_file(const std::string& path) {
  FileBytes r;
  // O_NONBLOCK keeps the open of a FIFO from blocking before fstat can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.err = errno;
    r.state = errno == ENOENT ? FileState::Missing : FileState::Unreadable;
    return r;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Every non-regular file, and a failed fstat, are reported as EISDIR.
    r.err = EISDIR;
    r.state = FileState::Unreadable;
    ::close(fd);
    return r;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.err = errno;
      r.state = FileState::Unreadable;
      ::close(fd);
      return r;
    }
  }
  ::close(fd);
  r.state = FileState::Read;
  return r;
}

Result<AppCfg> parse_config(const std::string& bytes) {
  // UTF-8 is checked before parsing, so decode only sees valid text.
  if (!is_valid_utf8(bytes)) return Err{"not UTF-8"};
  auto doc = parse_strict(bytes);
  if (!doc) return Err{doc.error()};
  return decode(*doc);
}

// Function-local static: one lock shared by every save_config call in the process.
std::mutex& save_mutex() {
  static std::mutex mu;
  return mu;
}

fs::path config_folder() {
  auto base = platform::appdata_dir();
  // Without an appdata base, the settings folder sits under temp_dir.
  return (base ? *base : platform::temp_dir()) / kFolder;
}

}  // namespace

// Only save_dir is computed; every other member keeps its in-class initial value.
AppCfg AppCfg::defaults() {
  AppCfg c;
  c.save_dir = default_save_dir();
  return c;
}

std::string config_dir() {
  return config_folder().string();
}

std::string config_path() {
  return (config_folder() / kFile).string();
}

std::string default_save_dir() {
  auto base = platform::userprofile_dir();
  fs::path p = (base ? *base : platform::temp_dir()) / "Pictures" / "塔沃图片";
  // Passed through utf8_lossy because home_dir, unlike env_text, does not check that HOME is
  // UTF-8.
  return utf8_lossy(p.string());
}

// Brings every value into range. For example, concurrency 0 becomes 1 and 20 becomes 8,
// interval_ms 90000 becomes 60000, and " Dark " becomes "dark". A blank save_dir takes the
// default, and channels whose id is not among imgdl::channels are dropped. Both load and save run
// it.
void normalize(AppCfg& c) {
  // Generic clamp: `lo` and `hi` are passed in v's own type so the comparisons do not mix
  // signedness.
  auto cap = [](auto& v, auto lo, auto hi) {
    if (v < lo) v = lo;
    if (v > hi) v = hi;
  };
  c.save_dir = trim(c.save_dir);
  if (c.save_dir.empty()) c.save_dir = default_save_dir();
  cap(c.max_per_kw, 1u, 2000u);
  cap(c.concurrency, 1u, 8u);
  cap(c.interval_ms, uint64_t{0}, uint64_t{60000});
  cap(c.page_size, 1u, 100u);
  cap(c.random_kw_count, 1u, 1000u);
  c.theme = ascii_lower(trim(c.theme));
  // Any theme other than the two known names becomes "light".
  if (c.theme != "dark" && c.theme != "light") c.theme = "light";
  c.proxy_url = trim(c.proxy_url);
  c.google_api_key = trim(c.google_api_key);
  c.google_cx = trim(c.google_cx);

  std::set<std::string> ids;
  for (const auto& ch : imgdl::channels()) ids.insert(ch->id());
  for (auto it = c.channels.begin(); it != c.channels.end();) {
    if (!ids.count(it->first)) {
      // erase answers the next entry, so the loop neither skips nor revisits one.
      it = c.channels.erase(it);
      continue;
    }
    // Channel limits allow 0, unlike the app-wide minimum of 1.
    cap(it->second.max, 0u, 2000u);
    cap(it->second.conc, 0u, 8u);
    ++it;
  }
}

Result<AppCfg> decode(const json& v) {
  // Missing keys keep their default values; nothing is clamped here.
  AppCfg c = AppCfg::defaults();
  if (auto s = decode_record(v, app_fields(), "struct AppCfg", c); !s) return Err{s.error()};
  return c;
}

Result<AppCfg> read_config(const std::string& path) {
  auto f = read_file(path);
  // A missing file and an unreadable one both become an error; a non-regular file reports EISDIR.
  if (f.state != FileState::Read) return Err{platform::os_error_text(f.err)};
  return parse_config(f.bytes);
}

AppCfg load_config(const std::string& path) {
  auto r = read_config(path);
  // Any read or parse failure falls back to defaults without an error.
  AppCfg c = r ? std::move(r.value()) : AppCfg::defaults();
  normalize(c);
  return c;
}

// ordered_json keeps insertion order, so keys are written in table order; channels come out sorted
// by id because they are stored in a std::map.
ordered_json to_json(const AppCfg& c) {
  ordered_json j;
  j["save_dir"] = c.save_dir;
  j["max_per_kw"] = c.max_per_kw;
  j["concurrency"] = c.concurrency;
  j["interval_ms"] = c.interval_ms;
  j["page_size"] = c.page_size;
  j["preview"] = c.preview;
  j["tweak"] = c.tweak;
  j["theme"] = c.theme;
  j["sidebar_collapsed"] = c.sidebar_collapsed;
  j["random_kw_count"] = c.random_kw_count;
  j["proxy_url"] = c.proxy_url;
  j["google_api_key"] = c.google_api_key;
  j["google_cx"] = c.google_cx;
  ordered_json chans = ordered_json::object();
  for (const auto& [id, ch] : c.channels) {
    ordered_json e;
    e["kw"] = ch.kw;
    e["max"] = ch.max;
    e["conc"] = ch.conc;
    // An unset optional is written as null.
    e["preview"] = ch.preview ? ordered_json(*ch.preview) : ordered_json(nullptr);
    e["tweak"] = ch.tweak ? ordered_json(*ch.tweak) : ordered_json(nullptr);
    chans[id] = std::move(e);
  }
  j["channels"] = std::move(chans);
  return j;
}

std::string to_file_text(const AppCfg& c) {
  // Two-space indent, non-ASCII written as UTF-8 rather than escaped, and invalid UTF-8 replaced
  // instead of throwing.
  return to_json(c).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Takes `cfg` by value so normalize works on a copy.
Status save_config(const std::string& path, AppCfg cfg) {
  normalize(cfg);
  std::string text = to_file_text(cfg);
  fs::path target(path);
  // For "a/cfg.json" the stem is "a/cfg.json.tmp", beside the target, so the rename stays within
  // one folder.
  std::string stem = (fs::path(target).replace_extension(".json.tmp")).string();

  // Saves of this process keep their order; other processes write files of
  // their own and the last rename wins whole.
  std::lock_guard lock(save_mutex());
  if (target.has_parent_path()) {
    if (auto s = safe_write::ensure_private_folder(target.parent_path()); !s)
      return Err{"创建配置目录失败：" + s.error()};
  }
  auto tmp = safe_write::write_unique(stem, text);
  if (!tmp) return Err{"写配置失败：" + tmp.error()};

  // A file whose settings could not be read is kept once beside the new one,
  // so that a single bad value does not silently take every other setting.
  auto old = read_file(path);
  // Only a file that was read but fails to parse is copied to ".bad"; that copy's result is
  // ignored and the save goes on.
  if (old.state == FileState::Read && !parse_config(old.bytes))
    (void)safe_write::replace(path + ".bad", path + ".bad.tmp", old.bytes);

  // On a failed rename the temporary file is removed and the old file stays as it was.
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return Err{"保存配置失败：" + platform::os_error_text(e)};
  }
  return {};
}

namespace {

// Decodes without normalizing; save_config normalizes before writing.
Result<std::any> decode_arg(const json& v) {
  auto r = decode(v);
  if (!r) return Err{r.error()};
  return std::any(std::move(r.value()));
}

// No arguments; answers the normalized settings as JSON.
TAVO_COMMAND({"appcfg_load", CmdKind::Task, {}, [](const Args&) {
                return CmdResult::of(to_json(load_config(config_path())));
              }});

TAVO_COMMAND(
    {"appcfg_save", CmdKind::Task, {{"cfg", ArgType::Record, decode_arg}}, [](const Args& a) {
       // Argument 0 holds the AppCfg that decode_arg produced; the command answers null on
       // success, else the error text.
       auto s = save_config(config_path(), a.record<AppCfg>(0));
       return s ? CmdResult::null() : CmdResult::fail(s.error());
     }});

}  // namespace
}  // namespace tavo::appcfg
