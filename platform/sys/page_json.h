// JSON text from the page, looked at before any parser sees it.
#pragma once

#include <cstddef>
#include <string>

namespace tavo::platform {

// The deepest nesting of arrays and objects a page message may have: the
// JSON library copies and writes a value by recursing once per level.
inline constexpr std::size_t kPageJsonDepth = 128;
inline constexpr const char* kPageJsonTooDeep = "参数嵌套超过 128 层，已拒绝";

// Rewrites each lone UTF-16 surrogate escape (JSON.stringify writes half an
// emoji as "\ud800") as "\ufffd" in place, so the text parses; answers the
// deepest nesting of arrays and objects outside strings.
std::size_t mend_page_json(std::string& text);

}  // namespace tavo::platform
