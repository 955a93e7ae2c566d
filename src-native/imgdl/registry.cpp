// The registry of the nine image channels, in the order the automatic mode
// tries them. The framework itself knows no channel.
#include "src-native/imgdl/baidu.h"
#include "src-native/imgdl/bingimg.h"
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/google.h"
#include "src-native/imgdl/shanhu.h"
#include "src-native/imgdl/so360img.h"
#include "src-native/imgdl/sogou.h"
#include "src-native/imgdl/wallhaven.h"
#include "src-native/imgdl/wikimedia.h"
#include "src-native/imgdl/wp36.h"

namespace tavo::imgdl {

std::vector<std::unique_ptr<ImageChannel>> channels() {
  std::vector<std::unique_ptr<ImageChannel>> out;
  out.push_back(make_shanhu_channel());
  out.push_back(make_so360_image_channel());
  out.push_back(make_baidu_channel());
  out.push_back(make_bing_image_channel());
  out.push_back(make_sogou_channel());
  out.push_back(make_wp36_channel());
  out.push_back(make_wallhaven_channel());
  out.push_back(make_wikimedia_channel());
  out.push_back(make_google_channel());
  return out;
}

}  // namespace tavo::imgdl
