#pragma once
// What the launcher knows of the device: the platform name, fixed when the object is made, and a
// bridge into the app's native SDK layer for the bundle identifier and the app version. Where
// the native layer cannot answer, the package settings BundleID and AppVersion answer instead.
// Main thread only. A fresh object starts with empty caches, as a freshly loaded module would.

#include <optional>
#include <string>

#include "launcher/platform/globals.h"
#include "launcher/platform/native.h"
#include "launcher/platform/sdk.h"

namespace launcher::launch {

class DeviceBridge {
 public:
  // The native layer's class on each side and the tag that marks a call as coming from the
  // launcher; the app's native code registers the same names.
  static constexpr const char* kAndroidClass = "org/launcher/sdk/AllInOneSdk";
  static constexpr const char* kAndroidTag = "launcher";
  static constexpr const char* kIosClass = "AllInOneSDK";
  // The handle of the callback passed with every call; the answer is the return value, so the
  // callback does nothing and the native side is told so by this handle.
  static constexpr int kNoCallback = 0;

  DeviceBridge(platform::Native& native, platform::SdkBridge& sdk, platform::Globals& globals);

  // "windows", "mac", "android" or "ios"; nullopt on Linux and on unknown targets.
  const std::optional<std::string>& platform() const { return platform_; }
  // "iphone" or "ipad" on the two iOS device families; nullopt elsewhere.
  const std::optional<std::string>& model() const { return model_; }

  // The native SDK method's answer, unchanged (an empty text included), on Android and iOS when
  // the bridge could make the call. Otherwise the fallback read now: the setting BundleID for
  // "getBundleID" when it is present, else the setting AppVersion; nullopt when that is absent.
  std::optional<std::string> callSdkMethod(const std::string& name);

  // callSdkMethod("getBundleID") / ("getAppVersion"), asked once: the first present result is
  // kept and returned from then on; an absent result is not kept, so the next call asks again.
  std::optional<std::string> getBundleID();
  std::optional<std::string> getAppVersion();
  // What getBundleID() / getAppVersion() keep, without asking; nullopt before a present answer.
  const std::optional<std::string>& cachedBundleID() const { return bundleId_; }
  const std::optional<std::string>& cachedAppVersion() const { return appVersion_; }

 private:
  std::optional<std::string> cached(std::optional<std::string>& cache, const char* method);
  std::optional<std::string> fallback(const std::string& name) const;

  platform::Native& native_;
  platform::SdkBridge& sdk_;
  platform::Globals& globals_;
  std::optional<std::string> platform_;
  std::optional<std::string> model_;
  std::optional<std::string> bundleId_;
  std::optional<std::string> appVersion_;
};

}  // namespace launcher::launch
