/*
 * Both entry points log the call, then answer from one map keyed by method name alone, so a
 * scripted answer serves either side whatever the class name.
 */
#include "launcher/platform/fake/fake_sdk.h"

namespace launcher::platform {

SdkAnswer FakeSdkBridge::lookup(const std::string& method) const {
  auto it = answers_.find(method);
  return it == answers_.end() ? SdkAnswer{} : it->second;
}

SdkAnswer FakeSdkBridge::callAndroid(const std::string& className, const std::string& method, const std::string& tag,
                                     int callbackHandle) {
  // Logged before the lookup, so a call with no scripted answer is still recorded.
  calls.push_back({Side::Android, className, method, tag, callbackHandle});
  return lookup(method);
}

SdkAnswer FakeSdkBridge::callIos(const std::string& className, const std::string& methodName, int callbackHandle) {
  calls.push_back({Side::Ios, className, methodName, "", callbackHandle});
  return lookup(methodName);
}

}  // namespace launcher::platform
