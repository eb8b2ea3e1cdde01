#pragma once
// The native SDK bridge for tests: scripted answers per method name, and a record of each call.

#include <map>
#include <string>
#include <vector>

#include "launcher/platform/sdk.h"

namespace launcher::platform {

class FakeSdkBridge : public SdkBridge {
 public:
  enum class Side { Android, Ios };
  struct Call {
    Side side;
    std::string className;
    std::string method;
    std::string tag;  // Android only
    int callbackHandle;
  };

  // The answer to `method` on either side; a method without one is a call that could not be made.
  void answer(const std::string& method, SdkAnswer a) { answers_[method] = std::move(a); }
  void answer(const std::string& method, std::string result) { answer(method, SdkAnswer{true, std::move(result)}); }

  SdkAnswer callAndroid(const std::string& className, const std::string& method, const std::string& tag,
                        int callbackHandle) override;
  SdkAnswer callIos(const std::string& className, const std::string& methodName, int callbackHandle) override;

  std::vector<Call> calls;

 private:
  SdkAnswer lookup(const std::string& method) const;
  std::map<std::string, SdkAnswer> answers_;
};

}  // namespace launcher::platform
