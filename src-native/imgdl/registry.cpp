// The registry of the nine image channels, in the order the automatic mode
// tries them. The framework itself knows no channel.
#include "src-native/imgdl/channel.h"
#include "src-native/imgdl/wp36.h"

namespace tavo::imgdl {

namespace {

// A channel whose service is not wired up yet; it answers one fixed error.
class PendingChannel : public ImageChannel {
 public:
  PendingChannel(const char* id, const char* name, bool proxy)
      : id_(id), name_(name), proxy_(proxy) {}
  std::string id() const override { return id_; }
  std::string name() const override { return name_; }
  Result<SearchPage> search(const std::string&, uint32_t, uint32_t) const override {
    return Err{"该渠道尚未开放"};
  }
  bool needs_proxy() const override { return proxy_; }

 private:
  const char* id_;
  const char* name_;
  bool proxy_;
};

}  // namespace

std::vector<std::unique_ptr<ImageChannel>> channels() {
  std::vector<std::unique_ptr<ImageChannel>> out;
  out.push_back(std::make_unique<PendingChannel>("shanhu", "山湖", false));
  out.push_back(std::make_unique<PendingChannel>("so36img", "36图片", false));
  out.push_back(std::make_unique<PendingChannel>("bd", "bd图片", false));
  out.push_back(std::make_unique<PendingChannel>("by", "by图片", false));
  out.push_back(std::make_unique<PendingChannel>("sg", "sg图片", false));
  out.push_back(make_wp36_channel());
  out.push_back(std::make_unique<PendingChannel>("wh", "wh壁纸", true));
  out.push_back(std::make_unique<PendingChannel>("wm", "wm图库", false));
  out.push_back(std::make_unique<PendingChannel>("gg", "gg图片", true));
  return out;
}

}  // namespace tavo::imgdl
