// The core library's C interface: one JSON request in, one JSON answer
// envelope out. The shared build exports exactly these three functions.
#pragma once

#include <string>
#include <string_view>

#include "core/jsonx.h"

extern "C" {
// Answers one NUL-terminated request; the answer belongs to the library
// until handed to mr_free.
char* mr_call(const char* request);
// Gives back an answer of mr_call or mr_version; null is ignored.
void mr_free(char* text);
// {"data":{"dll_version":"5.5.0"},"ok":true}
char* mr_version();
}

namespace tavo::capi {

inline constexpr const char* kDllVersion = "5.5.0";

// Removes the keys that name the maker's services, at any depth.
json scrub_server_keys(json value);

// The textual test for "output": "ansi" anywhere in the request text.
bool wants_ansi_output(std::string_view text);

// Routes one parsed request to its method; answers the envelope value.
json dispatch_method(const json& request);

// What mr_call answers for the request bytes, before the C copy: the
// compact envelope in UTF-8, or in the ANSI code page when asked for.
std::string answer_request(std::string_view request_bytes);

}  // namespace tavo::capi
