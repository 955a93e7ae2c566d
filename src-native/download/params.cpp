// Strict reading of download_start's record, with the wording of a strict
// JSON reader ("missing field `x`", "invalid length N, expected ...").
#include <array>
#include <string>

#include "src-native/download/download.h"

namespace tavo::download {
namespace {

// Named in the error text when the record is neither an array nor an object, or when an array has
// too few elements.
constexpr const char* kStruct = "struct DownloadParams";
// The position of each name here is the case number in read_field, so an array element at index i
// and an object key equal to kFields[i] both go to the same field; only the last one, fixed_items,
// may be absent.
constexpr std::array<const char*, 10> kFields = {
    "keywords",    "channel", "save_dir", "max_per_kw", "concurrency",
    "interval_ms", "preview", "tweak",    "page_size",  "fixed_items"};

// Any element that is not a string ends the read with that element's error, so no partial list is
// ever returned.
Result<std::vector<std::string>> read_texts(const json& v) {
  if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return Err{s.error()};
    out.push_back(std::move(*s));
  }
  return out;
}

// A null gives an empty optional, while an empty array gives an optional holding an empty vector;
// callers can tell the two apart.
Result<std::optional<std::vector<imgdl::ImageItem>>> read_items(const json& v) {
  using Out = std::optional<std::vector<imgdl::ImageItem>>;
  if (v.is_null()) return Out{};
  if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
  std::vector<imgdl::ImageItem> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    auto it = imgdl::image_item_from_json(e);
    if (!it) return Err{it.error()};
    items.push_back(std::move(*it));
  }
  return Out{std::move(items)};
}

// Moves the value into dst only on success; on error dst keeps whatever it held before.
template <class T>
Status put(Result<T> r, T& dst) {
  if (!r) return Err{r.error()};
  dst = std::move(*r);
  return {};
}

// Reads field number i of the record from v.
Status read_field(std::size_t i, const json& v, DownloadParams& p) {
  // The default arm also takes any index above 9, but both callers only pass indices below
  // kFields.size().
  switch (i) {
    case 0:
      return put(read_texts(v), p.keywords);
    case 1:
      return put(read_string(v), p.channel);
    case 2:
      return put(read_string(v), p.save_dir);
    case 3:
      return put(read_u32(v), p.max_per_kw);
    case 4:
      return put(read_u32(v), p.concurrency);
    case 5:
      return put(read_u64(v), p.interval_ms);
    case 6:
      return put(read_bool(v), p.preview);
    case 7:
      return put(read_bool(v), p.tweak);
    case 8:
      return put(read_u32(v), p.page_size);
    default:
      return put(read_items(v), p.fixed_items);
  }
}

}  // namespace

Result<DownloadParams> download_params_from_json(const json& v) {
  DownloadParams p;
  if (v.is_array()) {
    // The tenth value (fixed_items) may be left out.
    if (v.size() < 9)
      return Err{"invalid length " + std::to_string(v.size()) + ", expected " + kStruct +
                 " with 10 elements"};
    // For example, 11 elements gives "invalid length 11, expected fewer elements in array".
    if (v.size() > 10)
      return Err{"invalid length " + std::to_string(v.size()) +
                 ", expected fewer elements in array"};
    // Fields are read in order and the first bad one ends the read, so the reported error is for
    // the lowest failing index.
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto st = read_field(i, v[i], p);
      if (!st) return Err{st.error()};
    }
    return p;
  }
  // A string or a number here, for example, fails with invalid_type naming kStruct.
  if (!v.is_object()) return Err{invalid_type(v, kStruct)};
  std::array<bool, kFields.size()> seen{};
  // Keys that match no name in kFields are skipped without error.
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (it.key() != kFields[i]) continue;
      auto st = read_field(i, it.value(), p);
      if (!st) return Err{st.error()};
      // A field counts as present only after its value was read successfully.
      seen[i] = true;
    }
  }
  // fixed_items alone is optional.
  for (std::size_t i = 0; i + 1 < kFields.size(); ++i)
    if (!seen[i]) return Err{std::string("missing field `") + kFields[i] + "`"};
  return p;
}

}  // namespace tavo::download
