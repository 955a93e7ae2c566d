// Text helpers shared by both builds of the core library and the executable.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tavo {

// Removes leading and trailing Unicode white space (the White_Space property,
// U+3000 included; U+FEFF and U+200B are not white space).
std::string trim(std::string_view s);

// ASCII letters lower-cased; every other byte stays as it is.
std::string ascii_lower(std::string_view s);
// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view s);

// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);

// Percent-encodes every byte but the unreserved ASCII characters (letters,
// digits, "-._~") and those in `also_plain`; hex digits in upper case.
std::string percent_encode(std::string_view s, std::string_view also_plain = {});

// The words between runs of Unicode white space; empty words dropped.
std::vector<std::string> split_white_space(std::string_view s);

// The first `chars` characters (an invalid byte counts as one); `cut` tells
// whether anything was left over.
std::string utf8_prefix(std::string_view s, std::size_t chars, bool* cut = nullptr);

// At most `max_bytes` bytes of `s`, not cutting a character in two.
std::string_view utf8_head_bytes(std::string_view s, std::size_t max_bytes);

// An outside value quoted in an error text: at most `max_bytes` bytes, cut on
// a character boundary and marked with "…".
std::string clip_text(std::string_view s, std::size_t max_bytes = 200);

// Standard Base64 (the alphabet with "+" and "/", padded with "=").
std::string base64(std::string_view bytes);

// Refuses a path this system cannot name: a NUL byte would cut it short, and
// the kernel refuses one over PATH_MAX bytes or with a name over NAME_MAX.
Status check_path_text(std::string_view path);

}  // namespace tavo
