#include "launcher/launch/core/device_bridge.h"

#include <gtest/gtest.h>

#include "launcher/platform/fake/fake_native.h"
#include "launcher/platform/fake/fake_sdk.h"

namespace launcher::launch {
namespace {

using platform::TargetPlatform;
using Side = platform::FakeSdkBridge::Side;

class DeviceBridgeTest : public ::testing::Test {
 protected:
  DeviceBridgeTest() {
    globals.set("BundleID", "com.example.pkg");
    globals.set("AppVersion", "1.0.7");
  }
  // The target has to be written before the bridge is built. All bridges of one test share these
  // three fakes, so a second call also changes the target in the object the first bridge was
  // given.
  DeviceBridge make(TargetPlatform target) {
    native.target = target;
    return DeviceBridge(native, sdk, globals);
  }
  platform::FakeNative native;
  platform::FakeSdkBridge sdk;
  platform::Globals globals;
};

TEST_F(DeviceBridgeTest, PlatformAndModelFollowTheTargetCode) {
  struct Case {
    int code;
    std::optional<std::string> platform, model;
  };
  // Codes 4 and 5 share the platform ios and differ in the model alone. For 1, 6 and -1 the
  // platform is absent, which is nullopt and not an empty text.
  const std::vector<Case> cases = {
      {0, "windows", std::nullopt}, {1, std::nullopt, std::nullopt}, {2, "mac", std::nullopt},
      {3, "android", std::nullopt}, {4, "ios", "iphone"},            {5, "ios", "ipad"},
      {6, std::nullopt, std::nullopt}, {-1, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("target code " + std::to_string(c.code));
    DeviceBridge bridge = make(static_cast<TargetPlatform>(c.code));
    EXPECT_EQ(bridge.platform(), c.platform);
    EXPECT_EQ(bridge.model(), c.model);
  }
}

TEST_F(DeviceBridgeTest, DesktopsAnswerFromThePackageSettingsWithoutTheBridge) {
  for (TargetPlatform t : {TargetPlatform::Windows, TargetPlatform::Mac, TargetPlatform::Linux}) {
    SCOPED_TRACE("target code " + std::to_string(static_cast<int>(t)));
    DeviceBridge bridge = make(t);
    EXPECT_EQ(bridge.getBundleID(), "com.example.pkg");
    EXPECT_EQ(bridge.getAppVersion(), "1.0.7");
    EXPECT_EQ(bridge.callSdkMethod("getChannel"), "1.0.7");  // any other name falls back to AppVersion
  }
  EXPECT_TRUE(sdk.calls.empty());
}

TEST_F(DeviceBridgeTest, BundleIdFallsBackToAppVersionWhenItsSettingIsAbsent) {
  // A null value makes the setting absent. The bundle query then returns a version text, 1.0.7,
  // instead of nothing.
  globals.set("BundleID", nullptr);
  DeviceBridge bridge = make(TargetPlatform::Windows);
  EXPECT_EQ(bridge.getBundleID(), "1.0.7");
}

TEST_F(DeviceBridgeTest, AndroidAsksTheNativeClassWithTheTag) {
  sdk.answer("getBundleID", "com.example.native");
  sdk.answer("getAppVersion", "2.0.0");
  DeviceBridge bridge = make(TargetPlatform::Android);
  EXPECT_EQ(bridge.getBundleID(), "com.example.native");
  EXPECT_EQ(bridge.getAppVersion(), "2.0.0");
  ASSERT_EQ(sdk.calls.size(), 2u);
  for (const auto& call : sdk.calls) {
    EXPECT_EQ(call.side, Side::Android);
    EXPECT_EQ(call.className, DeviceBridge::kAndroidClass);
    EXPECT_EQ(call.tag, DeviceBridge::kAndroidTag);
    EXPECT_EQ(call.callbackHandle, DeviceBridge::kNoCallback);
  }
  EXPECT_EQ(sdk.calls[0].method, "getBundleID");
  EXPECT_EQ(sdk.calls[1].method, "getAppVersion");
  // Compares the part after the last slash. If there were no slash, rfind would give npos, npos +
  // 1 would wrap to 0, and the whole name would be compared.
  EXPECT_EQ(std::string(DeviceBridge::kAndroidClass).substr(std::string(DeviceBridge::kAndroidClass).rfind('/') + 1),
            "AllInOneSdk");
}

TEST_F(DeviceBridgeTest, IosDevicesAskTheIosClass) {
  for (TargetPlatform t : {TargetPlatform::IPhone, TargetPlatform::IPad}) {
    SCOPED_TRACE("target code " + std::to_string(static_cast<int>(t)));
    // The fake keeps its record across the loop, so without this the iPad pass would count two
    // calls. The bridge is new in each pass because a cached answer would hide the call.
    sdk.calls.clear();
    sdk.answer("getAppVersion", "3.1");
    DeviceBridge bridge = make(t);
    EXPECT_EQ(bridge.getAppVersion(), "3.1");
    ASSERT_EQ(sdk.calls.size(), 1u);
    EXPECT_EQ(sdk.calls[0].side, Side::Ios);
    EXPECT_EQ(sdk.calls[0].className, "AllInOneSDK");
    EXPECT_EQ(sdk.calls[0].method, "getAppVersion");
  }
}

TEST_F(DeviceBridgeTest, AnswersAreCachedAndSettingChangesComeTooLate) {
  sdk.answer("getBundleID", "");  // an empty answer is an answer
  DeviceBridge bridge = make(TargetPlatform::Android);
  EXPECT_EQ(bridge.getBundleID(), "");
  sdk.answer("getBundleID", "later");
  EXPECT_EQ(bridge.getBundleID(), "");
  EXPECT_EQ(sdk.calls.size(), 1u);

  // A call the bridge could not make takes the fallback, which is cached like an answer.
  EXPECT_EQ(bridge.getAppVersion(), "1.0.7");
  globals.set("AppVersion", "9.9.9");
  sdk.answer("getAppVersion", "native");
  EXPECT_EQ(bridge.getAppVersion(), "1.0.7");
  // The call that found no answer was recorded too: one for getBundleID, one for getAppVersion.
  // The repeated getAppVersion added none, although the SDK could answer by then.
  EXPECT_EQ(sdk.calls.size(), 2u);

  // callSdkMethod itself keeps nothing.
  EXPECT_EQ(bridge.callSdkMethod("getAppVersion"), "native");
  EXPECT_EQ(sdk.calls.size(), 3u);
}

TEST_F(DeviceBridgeTest, AnAbsentResultIsAskedAgain) {
  // Both settings have to go. With AppVersion left in place, getBundleID would fall back to 1.0.7
  // instead of finding nothing.
  globals.set("BundleID", nullptr);
  globals.set("AppVersion", nullptr);
  DeviceBridge bridge = make(TargetPlatform::Linux);
  EXPECT_EQ(bridge.getBundleID(), std::nullopt);
  EXPECT_EQ(bridge.getAppVersion(), std::nullopt);
  globals.set("BundleID", "com.example.late");
  globals.set("AppVersion", "1.1");
  EXPECT_EQ(bridge.getBundleID(), "com.example.late");
  EXPECT_EQ(bridge.getAppVersion(), "1.1");
}

TEST_F(DeviceBridgeTest, AFreshBridgeStartsWithEmptyCaches) {
  DeviceBridge first = make(TargetPlatform::Windows);
  EXPECT_EQ(first.getBundleID(), "com.example.pkg");
  // The cache belongs to one bridge, not to the settings: the first keeps the value it has read,
  // and the second, built on the same settings, reads the new one.
  globals.set("BundleID", "com.example.new");
  DeviceBridge second = make(TargetPlatform::Windows);
  EXPECT_EQ(first.getBundleID(), "com.example.pkg");
  EXPECT_EQ(second.getBundleID(), "com.example.new");
}

}  // namespace
}  // namespace launcher::launch
