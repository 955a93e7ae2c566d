// Pieces of the inline commands that are worth checking on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavo::inline_cmds {

// Hosts that open_external may open, lower case.
const std::vector<std::string>& external_link_hosts();

// The host of an http(s) link: after "://", before the first "/", "?" or
// "#", after the last "@", before the first ":", ASCII lower-cased.
std::string link_host(std::string_view url);

// Leading byte-order marks removed, CR LF and lone CR turned into LF, trimmed.
std::string normalize_document(std::string_view text);

// file:// address of an absolute path, every byte outside the unreserved
// set and "/" percent-encoded.
std::string file_uri(const std::string& abs_path);

}  // namespace tavo::inline_cmds
