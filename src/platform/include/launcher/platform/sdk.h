#pragma once
// The platform's static-method bridge into the app's native SDK layer.

#include <string>

namespace launcher::platform {

struct SdkAnswer {
  bool made = false;   // whether the call could be made at all
  std::string result;  // the method's answer when made
};

class SdkBridge {
 public:
  virtual ~SdkBridge() = default;
  // Android: static `callSdkMethod(method, tag, callbackHandle)` of `className`.
  virtual SdkAnswer callAndroid(const std::string& className, const std::string& method, const std::string& tag,
                                int callbackHandle) = 0;
  // iOS: static `callSdkMethod({methodname, callback})` of `className`.
  virtual SdkAnswer callIos(const std::string& className, const std::string& methodName, int callbackHandle) = 0;
};

}  // namespace launcher::platform
