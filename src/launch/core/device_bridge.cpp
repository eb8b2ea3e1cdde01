/*
 * Answers questions about the device from the native SDK layer, or from the package settings when
 * no native call was made. The constructor fixes the platform names; later calls pass from the
 * cached getters through callSdkMethod to the fallback.
 */
#include "launcher/launch/core/device_bridge.h"

namespace launcher::launch {

using platform::TargetPlatform;

DeviceBridge::DeviceBridge(platform::Native& native, platform::SdkBridge& sdk, platform::Globals& globals)
    : native_(native), sdk_(sdk), globals_(globals) {
  switch (native_.targetPlatform()) {
    case TargetPlatform::Windows: platform_ = "windows"; break;
    case TargetPlatform::Mac: platform_ = "mac"; break;
    case TargetPlatform::Android: platform_ = "android"; break;
    case TargetPlatform::IPhone: platform_ = "ios"; model_ = "iphone"; break;
    case TargetPlatform::IPad: platform_ = "ios"; model_ = "ipad"; break;
    default: break;  // Linux and anything unknown have no name
  }
}

std::optional<std::string> DeviceBridge::callSdkMethod(const std::string& name) {
  platform::SdkAnswer answer;
  switch (native_.targetPlatform()) {
    case TargetPlatform::Android:
      answer = sdk_.callAndroid(kAndroidClass, name, kAndroidTag, kNoCallback);
      break;
    case TargetPlatform::IPhone:
    case TargetPlatform::IPad:
      answer = sdk_.callIos(kIosClass, name, kNoCallback);
      break;
    default:
      break;
  }
  // `made` decides, not the text: a call that went through but returned nothing useful is still
  // the answer, and the settings are not consulted.
  if (answer.made) return answer.result;
  return fallback(name);
}

// Any name can end at AppVersion: with no BundleID setting and AppVersion "1.2", even
// "getBundleID" yields "1.2".
std::optional<std::string> DeviceBridge::fallback(const std::string& name) const {
  if (name == "getBundleID" && globals_.has("BundleID")) return globals_.text("BundleID");
  if (globals_.has("AppVersion")) return globals_.text("AppVersion");
  return std::nullopt;
}

// `cache` refers to the member itself, so the assignment persists. A fallback value or an empty
// text is kept too, and later changes to the settings then go unnoticed.
std::optional<std::string> DeviceBridge::cached(std::optional<std::string>& cache, const char* method) {
  if (!cache) cache = callSdkMethod(method);
  return cache;
}

std::optional<std::string> DeviceBridge::getBundleID() { return cached(bundleId_, "getBundleID"); }

std::optional<std::string> DeviceBridge::getAppVersion() { return cached(appVersion_, "getAppVersion"); }

}  // namespace launcher::launch
