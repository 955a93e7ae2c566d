// Placeholder until the channel framework lands; replaced by its owner.
#include "src-native/imgdl/channel.h"

namespace tavo::imgdl {
SearchPage SearchPage::empty(const std::string& source) {
  SearchPage p;
  p.source = source;
  p.end = true;
  return p;
}
std::vector<std::unique_ptr<ImageChannel>> channels() { return {}; }
SearchPage search(const std::string&, uint32_t, uint32_t, const std::string& channel) {
  return SearchPage::empty(channel);
}
ordered_json to_json(const ImageItem&) { return {}; }
ordered_json to_json(const SearchPage&) { return {}; }
ordered_json to_json(const ChannelInfo&) { return {}; }
Result<ImageItem> image_item_from_json(const json&) { return Err{"not built"}; }
}  // namespace tavo::imgdl
