// Turns error texts of network work into one of three fixed sentences when
// they show an address, a host, a path or protocol details; any other text
// passes unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tavo {

std::string user_error(std::string_view text);

// The host part of an address, lower-cased; none when it comes out empty.
std::optional<std::string> host_of(std::string_view address);

// True when the dotted quad starting at byte `k` follows a version word
// ("版本 5.5.0.1"), so it is a version and not an address.
bool ipv4_literal_at(std::string_view text, std::size_t k);

}  // namespace tavo
