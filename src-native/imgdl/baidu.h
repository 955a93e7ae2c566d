// The bd channel: Baidu image search through its JSON result endpoint, after
// a cookie warm-up on the HTML search page.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/jsonx.h"
#include "core/result.h"
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/http.h"

namespace tavo::imgdl {

std::unique_ptr<ImageChannel> make_baidu_channel();

// The pure halves of a search, for tests.
struct BaiduPaging {
  uint32_t page = 1;
  uint32_t size = 1;  // rn, 1..30
  uint64_t pn = 0;
};
BaiduPaging baidu_paging(uint32_t page, uint32_t page_size);
// The HTML search page: the warm-up address and the result request's Referer.
std::string baidu_index_url(const std::string& keyword);
std::string baidu_result_url(const std::string& keyword, const BaiduPaging& p);
Headers baidu_warmup_headers();
Headers baidu_result_headers(const std::string& index_url,
                             const std::optional<std::string>& cookie);
// The Cookie text from a warm-up answer's Set-Cookie values, none when it
// carries none of the wanted cookies.
std::optional<std::string> baidu_cookie_text(const std::vector<std::string>& set_cookies);
Result<SearchPage> baidu_read_page(const json& answer, const BaiduPaging& p);

}  // namespace tavo::imgdl
