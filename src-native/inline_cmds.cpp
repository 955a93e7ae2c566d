// Commands answered on the event-loop thread: built-in data, or the start of
// another process checked beforehand. None of them waits for a process.
#include "src-native/inline_cmds.h"

#include <sys/stat.h>

#include <filesystem>

#include "core/api.h"
#include "core/text.h"
#include "platform/sys/exit.h"
#include "platform/sys/process.h"
#include "src-native/router.h"

namespace tavo::inline_cmds {
namespace fs = std::filesystem;
namespace {

// Passed through normalize_document before it is shown, which handles its leading bytes and
// converts its CR LF line ends.
const char* const kLegalNotice =
    "\xEF\xBB\xBF"
    "法律说明\r\n"
    "\r\n"
    "本软件仅为用户检索、浏览和保存互联网上公开的图片提供技术工具，不提供、不存储任何图片内容。"
    "用户通过本软件获取的图片，其著作权及相关权利归原作者或权利人所有。\r\n"
    "\r\n"
    "《中华人民共和国著作权法》规定，著作权人享有复制权、信息网络传播权等权利；"
    "未经著作权人许可，复制、发行、通过信息网络向公众传播其作品的，"
    "应当根据情况承担停止侵害、消除影响、赔礼道歉、赔偿损失等民事责任；"
    "同时损害公共利益的，可以由著作权行政管理部门责令停止侵权行为、没收违法所得、"
    "没收或销毁侵权复制品，并可处以罚款；构成犯罪的，依法追究刑事责任。\r\n"
    "\r\n"
    "《中华人民共和国刑法》第二百一十七条规定，以营利为目的，未经著作权人许可，"
    "复制发行、通过信息网络向公众传播其文字作品、音乐、美术、视听作品、计算机软件及法律、"
    "行政法规规定的其他作品，违法所得数额较大或者有其他严重情节的，依法处以有期徒刑或者拘役，"
    "并处或者单处罚金。\r\n"
    "\r\n"
    "《信息网络传播权保护条例》规定，为个人学习、研究或者欣赏，在合理范围内使用他人作品的，"
    "可以不经著作权人许可，不向其支付报酬，但应当指明作者姓名、作品名称，"
    "并且不得侵犯著作权人依法享有的其他权利。\r\n"
    "\r\n"
    "请仅在个人学习、研究或欣赏的合理范围内使用所下载的图片。"
    "如需用于商业用途或公开传播，请事先取得权利人的授权。"
    "因用户使用不当引起的一切法律责任，由用户自行承担。\r\n";

// Ends with a lone CR, which normalize_document turns into LF and then trims away.
const char* const kUserAgreement =
    "用户协议\r\n"
    "\r\n"
    "欢迎使用本软件。安装、运行或以其他方式使用本软件，即表示您已阅读并同意本协议的全部内容。\r\n"
    "\r\n"
    "一、软件用途。本软件是按关键词检索公开图片并批量保存到本地的工具。"
    "图片来自第三方网站，本软件不对其内容的合法性、准确性和可用性作任何保证。\r\n"
    "\r\n"
    "二、用户义务。您应遵守所在地的法律法规和各图片网站的服务条款，"
    "不得利用本软件从事侵犯他人著作权、肖像权、隐私权等合法权益的活动，"
    "不得对第三方网站造成过度访问压力。\r\n"
    "\r\n"
    "三、个人信息。本软件的设置仅保存在您的电脑上；"
    "为显示网络状态，软件会查询您的公网地址及其访问次数，不收集其他个人信息。\r\n"
    "\r\n"
    "四、免责声明。本软件按现状提供，不附带任何明示或默示的担保。"
    "因使用或无法使用本软件造成的任何直接或间接损失，开发者不承担责任。\r\n"
    "\r\n"
    "五、协议变更。开发者可以随新版本更新本协议，更新后的协议随软件一并发布。"
    "如您不同意本协议，请停止使用并删除本软件。\r";

bool starts_with(std::string_view s, std::string_view p) {
  // substr clamps to the string's length, so an s shorter than p simply compares unequal.
  return s.substr(0, p.size()) == p;
}

// Letters, digits and the URI reserved and unreserved punctuation; a space, a double quote, a
// backslash or any byte from 0x80 up is refused.
bool allowed_link_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Whether the components of `dir` lead the components of `path`.
bool inside(const fs::path& path, const fs::path& dir) {
  // Walks both component lists side by side, and the path may be longer than dir. Because whole
  // components are compared, "/opt/app2" is not inside "/opt/app", unlike with a plain prefix
  // test.
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A folder written with a trailing slash ends in an empty component, which is skipped so that
    // "/opt/app/" still leads "/opt/app/x.exe".
    if (d->empty() && std::next(d) == dir.end()) break;  // trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

CmdResult launch_file(const std::string& raw) {
  std::string path = trim(raw);
  if (path.empty()) return CmdResult::fail("路径为空");
  if (auto s = check_path_text(path); !s) return CmdResult::fail(s.error());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return CmdResult::fail("文件不存在：" + clip_text(path));

  std::string folder = exe_dir_text();
  std::error_code ec;
  // Canonicalised when possible so it compares with the canonical target; on failure the text is
  // used as it stands.
  if (auto canon = fs::canonical(folder, ec); !ec) folder = canon.string();

  auto ext = fs::path(path).extension().string();
  // Only the letters after the dot are compared, case-insensitively, so "Tool.EXE" passes while no
  // extension, or a bare ".", fails.
  if (ext.size() < 2 || ascii_lower(ext.substr(1)) != "exe" || !is_valid_utf8(ext))
    return CmdResult::fail("只允许启动程序文件（.exe），收到的是：" + clip_text(path));

  // Resolving links and ".." before the folder test means a link inside the folder is judged by
  // where it leads.
  fs::path target = fs::canonical(path, ec);
  if (ec) return CmdResult::fail("路径无法解析：" + platform::os_error_text(ec.value()));
  if (!inside(target, fs::path(folder)))
    return CmdResult::fail("只允许启动本程序目录下的文件：" + folder);

  // Started detached with no arguments, and not waited for.
  if (auto s = platform::spawn_detached(target.string(), {}); !s)
    return CmdResult::fail("启动失败：" + s.error());
  return CmdResult::null();
}

// The file manager's D-Bus call runs in a child process, so the event loop
// never waits for the bus; when the call fails, the parent folder is opened.
CmdResult reveal_file(const std::string& raw) {
  std::string path = trim(raw);
  if (path.empty()) return CmdResult::fail("路径为空");
  if (auto s = check_path_text(path); !s) return CmdResult::fail(s.error());
  // Made absolute and normalised lexically without touching the disk, so a path that no longer
  // exists still yields a parent; the root's parent is "/".
  fs::path abs = fs::absolute(fs::path(path)).lexically_normal();
  std::string parent = abs.has_parent_path() ? abs.parent_path().string() : "/";
  if (parent.empty()) parent = "/";

  // Captures parent by value because it may run from the child-exit callback after reveal_file has
  // returned.
  auto open_parent = [parent] { return platform::spawn_detached("xdg-open", {parent}); };
  // ShowItems takes an array of file URIs and a startup id, written here in GVariant text form for
  // gdbus.
  auto shown = platform::spawn_detached(
      "gdbus",
      {"call", "--session", "--timeout", "10", "--dest", "org.freedesktop.FileManager1",
       "--object-path", "/org/freedesktop/FileManager1", "--method",
       "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(abs.string()) + "']", "''"},
      [open_parent](int code) {
        if (code != 0) (void)open_parent();
      });
  if (shown) return CmdResult::null();
  // Reached only when gdbus could not be started; the parent folder is opened at once, and only
  // that failure is reported.
  if (auto s = open_parent(); !s) return CmdResult::fail("打开资源管理器失败：" + s.error());
  return CmdResult::null();
}

CmdResult open_external(const std::string& raw) {
  std::string url = trim(raw);
  if (url.empty()) return CmdResult::fail("该链接未内置（要在 settings 里配置后重新编译）");
  // Only these exact lower-case scheme spellings are accepted.
  if (!starts_with(url, "http://") && !starts_with(url, "https://"))
    return CmdResult::fail("只允许打开 http/https 链接");
  std::string host = link_host(url);
  bool listed = false;
  // An empty host never matches, so an empty entry in the list, such as one from an unset help
  // address, allows nothing.
  for (const auto& h : external_link_hosts()) listed = listed || (!host.empty() && host == h);
  if (!listed) return CmdResult::fail("该链接不允许打开");
  // Every byte of the link, path and query included, must be in the allowed set before xdg-open
  // receives it.
  for (unsigned char c : url)
    if (!allowed_link_char(c)) return CmdResult::fail("链接包含不支持的字符");
  if (auto s = platform::spawn_detached("xdg-open", {url}); !s)
    return CmdResult::fail("打开浏览器失败：" + s.error());
  return CmdResult::null();
}

CmdResult legal_text(const std::string& raw) {
  std::string kind = trim(raw);
  const char* title;
  const char* text;
  // Each document answers to three spellings of its kind; anything else fails.
  if (kind == "falv" || kind == "legal" || kind == "法律说明") {
    title = "法律说明";
    text = kLegalNotice;
  } else if (kind == "xieyi" || kind == "agreement" || kind == "用户协议") {
    title = "用户协议";
    text = kUserAgreement;
  } else {
    return CmdResult::fail("未知的文档类型");
  }
  ordered_json v;
  v["title"] = title;
  v["text"] = normalize_document(text);
  return CmdResult::of(std::move(v));
}

// Each registration gives the name, the kind, the typed arguments in order and the handler;
// a.text(0) reads the first declared argument.
TAVO_COMMAND({"exe_dir", CmdKind::Inline, {}, [](const Args&) {
                return CmdResult::of(exe_dir_text());
              }});
TAVO_COMMAND({"version_cmp",
              CmdKind::Inline,
              {{"a", ArgType::Text}, {"b", ArgType::Text}},
              [](const Args& a) { return CmdResult::of(version_cmp(a.text(0), a.text(1))); }});
TAVO_COMMAND({"legal_text", CmdKind::Inline, {{"kind", ArgType::Text}}, [](const Args& a) {
                return legal_text(a.text(0));
              }});
TAVO_COMMAND({"launch_file", CmdKind::Inline, {{"path", ArgType::Text}}, [](const Args& a) {
                return launch_file(a.text(0));
              }});
TAVO_COMMAND({"reveal_file", CmdKind::Inline, {{"path", ArgType::Text}}, [](const Args& a) {
                return reveal_file(a.text(0));
              }});
TAVO_COMMAND({"open_external", CmdKind::Inline, {{"url", ArgType::Text}}, [](const Args& a) {
                return open_external(a.text(0));
              }});
// exit_now ends the process with status 0; the return only satisfies the handler's declared type.
TAVO_COMMAND({"hard_exit", CmdKind::Inline, {}, [](const Args&) -> CmdResult {
                platform::exit_now(0);
                return CmdResult::null();
              }});

}  // namespace

const std::vector<std::string>& external_link_hosts() {
  // Built once on the first call, so the third entry reflects the help address as it was then;
  // later changes to that setting are not seen here.
  static const std::vector<std::string> hosts = {
      "tavo-velmo.invalid",
      "www.tavo-velmo.invalid",
      link_host(core_settings().help_url_base),
  };
  return hosts;
}

std::string link_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find(':'));
  return ascii_lower(std::string(rest));
}

std::string normalize_document(std::string_view text) {
  while (starts_with(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // CR LF becomes one LF, and a lone CR becomes LF as well.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return trim(out);
}

std::string file_uri(const std::string& abs_path) {
  return "file://" + percent_encode(abs_path, "/");
}

}  // namespace tavo::inline_cmds
