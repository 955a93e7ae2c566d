#include "core/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>

#include "core/http_target.h"
#include "core/text.h"

namespace tavo::http {

using Clock = std::chrono::steady_clock;

namespace testing {
namespace {
std::mutex seam_mu;
// Whether a seam other than the default is set: without one, a request takes
// the default without the lock.
std::atomic<bool> seam_set{false};
std::shared_ptr<const Seam>& seam_cell() {
  static std::shared_ptr<const Seam> s = std::make_shared<const Seam>();
  return s;
}
const std::shared_ptr<const Seam>& no_seam() {
  static const std::shared_ptr<const Seam> s = std::make_shared<const Seam>();
  return s;
}
// The seam as it is now; a later set_seam does not change it. A set seam is
// held in `hold`; the default is not copied, so that requests from many
// threads do not all count on one shared count.
const std::shared_ptr<const Seam>& current_seam(std::shared_ptr<const Seam>& hold) {
  if (!seam_set.load(std::memory_order_acquire)) return no_seam();
  std::lock_guard lock(seam_mu);
  hold = seam_cell();
  return hold;
}
}  // namespace
void set_seam(Seam s) {
  bool set = !s.connect_to.empty() || !s.cainfo.empty() || s.time_scale != 1.0;
  auto snapshot = std::make_shared<const Seam>(std::move(s));
  std::lock_guard lock(seam_mu);
  seam_cell() = std::move(snapshot);
  seam_set.store(set, std::memory_order_release);
}
Seam seam() {
  std::shared_ptr<const Seam> hold;
  return *current_seam(hold);
}
}  // namespace testing

namespace {

constexpr std::size_t kMaxIdleSlots = 16;
// A redirect's own body is read (so the connection stays usable) but not kept.
constexpr std::size_t kMaxRedirectBody = 1 << 20;

bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string strip_ws(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n'))
    --e;
  return std::string(s.substr(b, e - b));
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// Header names must be tokens; values may not break the request apart.
bool valid_header(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!is_token_char(c)) return false;
  for (char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

using detail::parse_target;
using detail::Target;
using detail::Url;

// The scheme of an address that can be fetched ("http"/"https"), else "".
std::string fetchable_scheme(const std::string& url) {
  return parse_target(url).scheme;
}

// Names under the reserved top-level domain "invalid" never resolve; asking
// the system's resolver would only send them off the machine.
bool reserved_name_host(const Target& t, const std::vector<std::string>& connect_to) {
  std::string host = ascii_lower(t.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host != "invalid" && !(host.size() > 8 && host.ends_with(".invalid"))) return false;
  // A test route for this host and port connects to loopback instead.
  std::string port = t.port;
  if (port.empty()) port = t.scheme == "https" ? "443" : "80";
  std::string prefix = ascii_lower(t.host) + ":" + port + ":";
  for (const auto& row : connect_to)
    if (ascii_lower(row).starts_with(prefix)) return false;
  return true;
}

// Location resolved against the address that answered; "" when unusable.
std::string resolve_location(const std::string& base, const std::string& location) {
  Url u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return {};
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {};
  return u.get(CURLUPART_URL);
}

long scaled(Millis ms, double time_scale) {
  if (ms.count() <= 0) return 0;
  double v = static_cast<double>(ms.count()) * time_scale;
  return std::max(1L, static_cast<long>(v));
}

struct SList {
  curl_slist* p = nullptr;
  SList() = default;
  SList(const SList&) = delete;
  SList& operator=(const SList&) = delete;
  ~SList() { curl_slist_free_all(p); }
  bool add(const std::string& s) {
    curl_slist* n = curl_slist_append(p, s.c_str());
    if (!n) return false;
    p = n;
    return true;
  }
  void clear() {
    curl_slist_free_all(p);
    p = nullptr;
  }
};

// The options of a handle that stay the same from one request to the next.
struct Setup {
  // The same seam, not an equal one; the slot holds it while it is set up
  // with it, so its address is not reused meanwhile.
  const testing::Seam* seam = nullptr;
  bool user_agent = false;          // the client's User-Agent is set
  std::string_view proxy, noproxy;  // text held by the client

  bool operator==(const Setup&) const = default;
};

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // What `easy` is configured with; none before its first request.
  std::optional<Setup> setup;
  std::shared_ptr<const testing::Seam> seam;  // the one `setup` names
  SList connect_to;                           // the handle's CURLOPT_CONNECT_TO
  // The header lines of the last request and what they were made from.
  SList header_lines;
  bool have_header_lines = false;
  Headers header_key;
  std::string accept_key;

  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  // The handle goes first: it may point at the lists.
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

// The request's header lines, built again only when they differ from the last
// request's on this slot. nullptr when out of memory.
curl_slist* header_lines(Slot& s, const Headers& headers, const std::string& accept,
                         bool has_accept) {
  if (s.have_header_lines && s.header_key == headers && s.accept_key == accept)
    return s.header_lines.p;
  s.have_header_lines = false;
  SList list;
  if (!has_accept && !list.add("Accept: " + accept)) return nullptr;
  for (auto& [name, value] : headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    if (!list.add(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  // The handle still points at the old lines, but reads them only during a
  // transfer, and every transfer sets the new ones first.
  std::swap(s.header_lines.p, list.p);
  s.header_key = headers;
  s.accept_key = accept;
  s.have_header_lines = true;
  return s.header_lines.p;
}

// Large bodies arrive in pieces of up to this size: with libcurl's 16 KiB a
// picture of a megabyte took a third longer, in reads, writes and callbacks.
constexpr long kReceiveBuffer = 256L << 10;

// A declared length is only a claim: at most this much is reserved before
// the bytes arrive; beyond it the body grows with what actually comes.
constexpr std::size_t kMaxReserve = 64u << 10;

// What the callbacks learn during one hop.
struct Hop {
  bool follow = true;
  std::size_t max_body = 0;
  long status = 0;
  Headers headers;
  std::string location;
  bool head_done = false;  // a final (non-1xx) head is complete
  bool redirect = false;
  bool status_abort = false;
  bool head_only = false;
  bool ended_at_head = false;       // head_only cut the transfer off: not a failure
  std::size_t status_body_max = 0;  // a status failure's body is read up to this
  bool too_large = false;
  Clock::time_point head_at;
  std::string body;
  BodySink* sink = nullptr;
  std::size_t received = 0;  // body bytes handed to the sink
  std::size_t discarded = 0;
  const char* fault = nullptr;  // a callback failed; the transfer's error
};

bool is_redirect_status(long s) {
  return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

size_t on_header(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  std::string_view line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    hop->status = 0;
    hop->headers.clear();
    hop->location.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos)
      hop->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return len;
  }
  if (line.empty()) {
    if (hop->status >= 100 && hop->status < 200) return len;  // interim answer
    hop->head_done = true;
    if (hop->follow && is_redirect_status(hop->status) && !hop->location.empty()) {
      hop->redirect = true;
      if (!hop->head_only) return len;
      hop->ended_at_head = true;
      return 0;
    }
    hop->head_at = Clock::now();
    if (hop->status < 200 || hop->status > 299) {
      hop->status_abort = true;
      if (!hop->status_body_max) return 0;
      // The error answer's body, read under its own cap and never into the
      // sink, which takes only a successful answer's body.
      hop->max_body = hop->status_body_max;
      hop->sink = nullptr;
    } else if (hop->head_only) {
      hop->ended_at_head = true;
      return 0;
    }
    for (auto& [k, v] : hop->headers) {
      if (!ascii_iequals(k, "content-length")) continue;
      char* end = nullptr;
      unsigned long long declared = std::strtoull(v.c_str(), &end, 10);
      if (!end || *end != '\0' || v.empty() || v[0] == '-') continue;
      if (hop->max_body && declared > hop->max_body) {
        hop->too_large = true;
        return 0;
      }
      if (!hop->sink) hop->body.reserve(std::min<unsigned long long>(declared, kMaxReserve));
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  std::string value = strip_ws(line.substr(colon + 1));
  if (ascii_iequals(name, "location")) hop->location = value;
  hop->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t on_body(char* buf, size_t size, size_t n, void* ud) {
  auto* hop = static_cast<Hop*>(ud);
  size_t len = size * n;
  if (hop->redirect) {
    hop->discarded += len;
    return hop->discarded > kMaxRedirectBody ? 0 : len;
  }
  std::size_t had = hop->sink ? hop->received : hop->body.size();
  if (hop->max_body && had + len > hop->max_body) {
    hop->too_large = true;
    return 0;
  }
  if (hop->sink) {
    hop->received += len;
    if (!hop->sink->put(std::string_view(buf, len))) {
      hop->fault = "writing the response failed";
      return 0;
    }
    return len;
  }
  hop->body.append(buf, len);
  return len;
}

// No exception may cross libcurl's C frames: a failure inside a callback
// ends the transfer and becomes its error text.
template <size_t (*Callback)(char*, size_t, size_t, void*)>
size_t no_throw(char* buf, size_t size, size_t n, void* ud) noexcept {
  try {
    return Callback(buf, size, n, ud);
  } catch (const std::bad_alloc&) {
    static_cast<Hop*>(ud)->fault = "out of memory while reading the response";
  } catch (...) {
    static_cast<Hop*>(ud)->fault = "reading the response failed";
  }
  return 0;
}

}  // namespace

struct Client::Impl {
  Options opts;
  EnvProxy env;
  // The environment's proxy by scheme, worked out once.
  std::string env_http, env_https;
  CURLSH* share = nullptr;
  // Each lock on its own cache line: every request of every thread takes the
  // DNS lock and the pool's.
  struct alignas(64) Lock {
    std::mutex mu;
  };
  std::array<Lock, CURL_LOCK_DATA_LAST> locks;
  alignas(64) std::mutex pool_mu;
  // Who used each idle slot last, beside it: the search for the thread's own
  // slot then reads one array, not every slot.
  struct Idle {
    std::thread::id user;
    std::unique_ptr<Slot> slot;
  };
  std::vector<Idle> idle;

  ~Impl() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Impl*>(ud)->locks[data].mu.lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* ud) {
    static_cast<Impl*>(ud)->locks[data].mu.unlock();
  }

  // A thread gets back the slot it used last when it is idle: the handle's
  // buffers then stay with the thread (and its allocator arena), and so does
  // its connection.
  std::unique_ptr<Slot> acquire() {
    const auto me = std::this_thread::get_id();
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto it =
            std::find_if(idle.rbegin(), idle.rend(), [me](const Idle& s) { return s.user == me; });
        auto pick = it == idle.rend() ? std::prev(idle.end()) : std::prev(it.base());
        auto s = std::move(pick->slot);
        idle.erase(pick);
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 8L);
    return s;
  }

  void release(std::unique_ptr<Slot> s) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleSlots) idle.push_back(Idle{std::this_thread::get_id(), std::move(s)});
  }

  std::string_view proxy_for_scheme(const std::string& scheme) const {
    switch (opts.proxy_mode) {
      case ProxyMode::Explicit:
        return opts.proxy;
      case ProxyMode::Environment:
        return scheme == "https" ? env_https : env_http;
      case ProxyMode::None:
        break;
    }
    return {};
  }

  std::string_view noproxy() const {
    return opts.proxy_mode == ProxyMode::Environment ? std::string_view(env.no_proxy)
                                                     : std::string_view();
  }

  // Gives the slot's handle the options of `want` and those of the client.
  // A handle set up the same way keeps them; any change starts again from
  // libcurl's defaults, so nothing of an earlier request stays behind.
  void prepare(Slot& s, const Setup& want,
               const std::shared_ptr<const testing::Seam>& seam_ptr) const {
    if (s.setup && *s.setup == want) return;
    s.setup.reset();
    s.seam = seam_ptr;
    CURL* e = s.easy;
    curl_easy_reset(e);
    s.connect_to.clear();
    const testing::Seam& seam = *want.seam;
    curl_easy_setopt(e, CURLOPT_SHARE, share);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (want.user_agent) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
    // Always set, so that libcurl never reads the proxy variables by its own rules.
    curl_easy_setopt(e, CURLOPT_PROXY, std::string(want.proxy).c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, std::string(want.noproxy).c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &no_throw<on_header>);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &no_throw<on_body>);
    if (long ms = scaled(opts.connect_timeout, seam.time_scale))
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
    if (long ms = scaled(opts.stall_timeout, seam.time_scale)) {
      // Less than one byte a second over the whole span: nothing arrived. A
      // larger stall_min_bytes is counted by run_hop.
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, ms / 1000));
    }
    for (auto& row : seam.connect_to) s.connect_to.add(row);
    if (s.connect_to.p) curl_easy_setopt(e, CURLOPT_CONNECT_TO, s.connect_to.p);
    if (!seam.cainfo.empty()) {
      curl_easy_setopt(e, CURLOPT_CAINFO, seam.cainfo.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    s.setup = want;
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::shared_ptr<Client>> Client::create(Options opts) {
  if (!global_init()) return Err{"libcurl could not be initialised"};
  auto impl = std::make_unique<Impl>();
  if (opts.proxy_mode == ProxyMode::Explicit) {
    auto p = parse_proxy(opts.proxy);
    if (!p) return Err{p.error()};
    opts.proxy = *p;
  }
  impl->opts = std::move(opts);
  if (impl->opts.proxy_mode == ProxyMode::Environment) {
    impl->env = EnvProxy::from_environment();
    impl->env_http = impl->env.proxy_for("http://host/");
    impl->env_https = impl->env.proxy_for("https://host/");
  }
  impl->share = curl_share_init();
  if (!impl->share) return Err{"libcurl share could not be created"};
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  if (curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return Err{"libcurl share could not be set up"};
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

namespace {

struct Deadlines {
  Clock::time_point start;
  long head_ms = 0, body_ms = 0, overall_ms = 0;
  // Fewer than stall_min_bytes of the body within stall_ms is a stall; only
  // counted here above one byte (libcurl's own check sees a silent transfer).
  long stall_ms = 0;
  std::size_t stall_min_bytes = 0;
  const std::atomic<bool>* cancel = nullptr;
};

enum class Timeout { None, Head, Body };

// How long a cancellable transfer may sit in one wait: the flag is read after
// every round of libcurl's work (which never blocks), so this bounds the
// reaction to a cancel.
constexpr long kCancelPollMs = 100;

// Runs one hop on the slot, watching the time limits; the transfer is cut
// off (and its connection dropped) when one passes.
CURLcode run_hop(Slot& slot, Hop& hop, const Deadlines& d, Timeout& timeout) {
  timeout = Timeout::None;
  curl_multi_add_handle(slot.multi, slot.easy);
  CURLcode result = CURLE_OK;
  bool finished = false;
  // The body's progress: when the last stall_min_bytes were complete.
  const bool count_stall = d.stall_ms && d.stall_min_bytes > 1;
  bool marked = false;
  Clock::time_point mark_at;
  std::size_t mark_bytes = 0;
  while (!finished) {
    int running = 0;
    if (curl_multi_perform(slot.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot.multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (d.cancel && d.cancel->load()) break;
    auto now = Clock::now();
    long wait = d.cancel ? kCancelPollMs : 1000;
    auto check = [&](Clock::time_point at, Timeout kind) {
      auto rest = std::chrono::duration_cast<Millis>(at - now).count();
      if (rest <= 0) {
        timeout = kind;
        return true;
      }
      wait = std::min(wait, static_cast<long>(rest));
      return false;
    };
    bool final_head = hop.head_done && !hop.redirect;
    if (d.overall_ms &&
        check(d.start + Millis(d.overall_ms), final_head ? Timeout::Body : Timeout::Head))
      break;
    if (!final_head && d.head_ms && check(d.start + Millis(d.head_ms), Timeout::Head)) break;
    if (final_head && d.body_ms && check(hop.head_at + Millis(d.body_ms), Timeout::Body)) break;
    if (final_head && count_stall) {
      std::size_t bytes = hop.sink ? hop.received : hop.body.size();
      if (!marked || bytes - mark_bytes >= d.stall_min_bytes) {
        mark_at = marked ? now : hop.head_at;
        mark_bytes = bytes;
        marked = true;
      }
      if (check(mark_at + Millis(d.stall_ms), Timeout::Body)) break;
    }
    curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(std::max(1L, wait)), nullptr);
  }
  curl_multi_remove_handle(slot.multi, slot.easy);
  return result;
}

}  // namespace

Response Client::get(const std::string& url, const Headers& headers,
                     const RequestOptions& ro) const {
  const Options& o = impl_->opts;
  Response r;
  r.url = url;
  auto fail = [&r](Failure f, std::string why) {
    r.failure = f;
    r.error = std::move(why);
    r.body.clear();
    return r;
  };

  bool has_ua = false, has_accept = false;
  for (auto& [name, value] : headers) {
    if (!valid_header(name, value)) return fail(Failure::BeforeHead, "invalid header value");
    if (ascii_iequals(name, "user-agent")) has_ua = true;
    if (ascii_iequals(name, "accept")) has_accept = true;
  }

  std::shared_ptr<const testing::Seam> seam_hold;
  const std::shared_ptr<const testing::Seam>& seam_now = testing::current_seam(seam_hold);
  const testing::Seam& seam = *seam_now;

  Deadlines d;
  d.start = Clock::now();
  d.head_ms = scaled(o.head_timeout, seam.time_scale);
  d.body_ms = scaled(o.body_timeout, seam.time_scale);
  d.overall_ms = scaled(ro.overall_timeout.count() > 0 ? ro.overall_timeout : o.overall_timeout,
                        seam.time_scale);
  d.stall_ms = scaled(o.stall_timeout, seam.time_scale);
  d.stall_min_bytes = o.stall_min_bytes;
  d.cancel = ro.cancel;
  auto cancelled = [&d] { return d.cancel && d.cancel->load(); };

  std::string current = url;
  for (int hops = 0;; ++hops) {
    if (cancelled()) return fail(Failure::Cancelled, "cancelled");
    const Target target = parse_target(current);
    if (target.scheme.empty() || (ro.https_only && target.scheme != "https"))
      return fail(Failure::BeforeHead, "unsupported or malformed URL: " + clip_text(current));

    std::string_view proxy = impl_->proxy_for_scheme(target.scheme);
    if (proxy.empty() && reserved_name_host(target, seam.connect_to))
      return fail(Failure::BeforeHead,
                  "Could not resolve host: reserved name: " + clip_text(current));

    auto slot = impl_->acquire();
    if (!slot) return fail(Failure::BeforeHead, "libcurl handle could not be created");
    curl_slist* lines = header_lines(*slot, headers, o.accept, has_accept);
    if (!lines) {
      impl_->release(std::move(slot));
      return fail(Failure::BeforeHead, "out of memory");
    }
    CURL* e = slot->easy;
    impl_->prepare(*slot,
                   Setup{seam_now.get(), !has_ua && !o.user_agent.empty(), proxy, impl_->noproxy()},
                   seam_now);
    Hop hop;
    hop.follow = o.max_redirects >= 0;
    hop.max_body = ro.max_body > 0 ? ro.max_body : o.max_body;
    hop.sink = ro.sink;
    hop.head_only = ro.head_only;
    hop.status_body_max = ro.head_only ? 0 : ro.status_body_max;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // Only what changes from one request to the next.
    curl_easy_setopt(e, CURLOPT_URL, current.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

    Timeout timeout;
    CURLcode rc = run_hop(*slot, hop, d, timeout);
    char* eff = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
    r.final_url = eff ? eff : current;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    impl_->release(std::move(slot));

    if (cancelled()) return fail(Failure::Cancelled, "cancelled");
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (timeout == Timeout::Head)
      return fail(Failure::BeforeHead, "timed out waiting for the response: " + clip_text(current));
    if (hop.status_abort) {
      r.status = hop.status;
      r.headers = std::move(hop.headers);
      fail(Failure::Status, "HTTP status " + std::to_string(hop.status));
      if (hop.status_body_max && rc == CURLE_OK && !hop.too_large && !hop.fault &&
          timeout == Timeout::None)
        r.body = std::move(hop.body);
      return r;
    }
    // The transfer was ended on purpose once its head was in.
    if (hop.ended_at_head) rc = CURLE_OK;
    if (hop.head_done && !hop.redirect) {
      r.status = hop.status;
      r.headers = std::move(hop.headers);
    }
    if (hop.fault) return fail(hop.head_done ? Failure::Body : Failure::BeforeHead, hop.fault);
    if (hop.too_large) return fail(Failure::TooLarge, "response body too large");
    if (timeout == Timeout::Body) return fail(Failure::Body, "timed out reading the response body");
    if (rc != CURLE_OK)
      return fail(hop.head_done && !hop.redirect ? Failure::Body : Failure::BeforeHead, why);
    if (!hop.head_done) return fail(Failure::BeforeHead, "no response head");

    if (hop.redirect) {
      std::string next = resolve_location(current, hop.location);
      if (next.empty()) {
        // A Location that cannot be used: the redirect is the answer.
        r.status = hop.status;
        r.headers = std::move(hop.headers);
        return fail(Failure::Status, "HTTP status " + std::to_string(hop.status));
      }
      if (hops + 1 > o.max_redirects) return fail(Failure::BeforeHead, "too many redirects");
      current = std::move(next);
      continue;
    }
    r.body = std::move(hop.body);
    return r;
  }
}

bool unreachable_reserved_name(const std::string& url) {
  std::shared_ptr<const testing::Seam> hold;
  return reserved_name_host(parse_target(url), testing::current_seam(hold)->connect_to);
}

Result<std::string> parse_proxy(const std::string& text) {
  if (!global_init()) return Err{"libcurl could not be initialised"};
  auto attempt = [](const std::string& t) -> Result<std::string> {
    Url u;
    if (!u.h) return Err{"out of memory"};
    if (curl_url_set(u.h, CURLUPART_URL, t.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return Err{"not an address"};
    std::string scheme = ascii_lower(u.get(CURLUPART_SCHEME));
    static const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find_if(std::begin(kSchemes), std::end(kSchemes),
                     [&](const char* s) { return scheme == s; }) == std::end(kSchemes))
      return Err{"unsupported proxy scheme"};
    if (u.get(CURLUPART_HOST).empty()) return Err{"no host"};
    if (u.get(CURLUPART_PORT).empty()) {
      const char* port = scheme == "http" ? "80" : scheme == "https" ? "443" : "1080";
      curl_url_set(u.h, CURLUPART_PORT, port, 0);
    }
    curl_url_set(u.h, CURLUPART_PATH, "", 0);
    curl_url_set(u.h, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.h, CURLUPART_FRAGMENT, nullptr, 0);
    std::string out = u.get(CURLUPART_URL);
    if (out.empty()) return Err{"not an address"};
    return out;
  };
  // Only a text without any scheme is taken as an http proxy.
  return attempt(text.find("://") == std::string::npos ? "http://" + text : text);
}

EnvProxy EnvProxy::from_environment() {
  auto read = [](const char* upper, const char* lower) -> std::string {
    const char* v = std::getenv(upper);
    if (!v) v = std::getenv(lower);
    return v ? std::string(v) : std::string();
  };
  EnvProxy e;
  e.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  e.http = read("HTTP_PROXY", "http_proxy");
  e.https = read("HTTPS_PROXY", "https_proxy");
  e.all = read("ALL_PROXY", "all_proxy");
  e.no_proxy = read("NO_PROXY", "no_proxy");
  return e;
}

std::string EnvProxy::proxy_for(const std::string& url) const {
  if (cgi) return {};
  auto usable = [](const std::string& v) -> std::string {
    std::string t = strip_ws(v);
    if (t.empty()) return {};
    auto p = parse_proxy(t);
    return p ? *p : std::string();
  };
  std::string scheme = fetchable_scheme(url);
  std::string own = scheme == "https" ? usable(https) : scheme == "http" ? usable(http) : "";
  return own.empty() ? usable(all) : own;
}

}  // namespace tavo::http
