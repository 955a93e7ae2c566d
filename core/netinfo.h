// Network information: the caller's public IP address (from the IP-echo
// service, or from one named by a DNS TXT record read with nslookup) and the
// visit counter's count for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/jsonx.h"
#include "core/methods.h"
#include "core/result.h"

namespace tavo {

struct NetInfo {
  std::string ip;
  int64_t visit_count = 0;
  // "ip_url", "txt:<domain>" or empty; the dispatcher shortens "txt:...".
  std::string ip_source;
  std::string error;  // sanitised step errors joined by "；"
};

inline constexpr std::chrono::milliseconds kNslookupDeadline{6000};
inline constexpr std::chrono::seconds kVisitCountLimit{6};

// Never fails: what went wrong is told in `error`.
NetInfo core_net_info(const CoreContext& ctx);

// The answer's object, keys in byte order; `ip_source` as the method has it.
json net_info_json(const NetInfo& info);

Result<std::string> fetch_ip(const std::string& target);
std::string normalize_ip_target(std::string_view target);
std::optional<std::string> pick_ip(std::string_view body);
bool is_ip_text(std::string_view text);

Result<std::string> lookup_txt_ip_domain(const CoreContext& ctx);
// nslookup's output for the domain's TXT record; killed at the deadline.
Result<std::string> run_nslookup_txt(const std::string& domain, const std::string& server,
                                     std::chrono::milliseconds deadline = kNslookupDeadline);
std::optional<std::string> parse_txt_output(std::string_view output);
std::optional<std::string> txt_domain_candidate(std::string_view text);

std::optional<int64_t> parse_visit_count(std::string_view body);

// Words joined by single blanks, at most 160 characters and then "…".
std::string text_preview(std::string_view text);

}  // namespace tavo
