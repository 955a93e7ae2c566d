// Text that may come in the system's ANSI code page (here GB18030).
#pragma once

#include <string>
#include <string_view>

namespace tavo {

// UTF-8 stays as it is; anything else is decoded from the ANSI code page,
// undecodable bytes becoming U+FFFD.
std::string decode_ansi(std::string_view bytes);

// UTF-8 to the ANSI code page; characters it cannot hold become "?".
std::string encode_ansi(std::string_view text);

// The code page in use ("GB18030" unless a test chose another, e.g. "CP1252").
std::string ansi_code_page();
void set_ansi_code_page(std::string iconv_name);

}  // namespace tavo
