#pragma once
// The launcher controller: sequences the update scene, the server configuration request, the
// version gate, the update run and the hand-over to the game client.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/trust/server_config.h"
#include "launcher/launch/trust/signed_source.h"

namespace launcher::launch {

class ModuleRegistry;
class UpdateScene;
class VersionGate;

// What the controller module holds at module level; made afresh whenever the module loads.
struct UpdateAppModule {
  int archiveWidth = 32;
  int attemptCounter = 1;
};

// The native alert: buttons in order; `callback` gets the 1-based index of the pressed button.
using AlertCallback = std::function<void(int buttonIndex)>;
void showAlert(Services& services, const std::string& title, const std::string& message,
               const std::vector<std::string>& buttons, AlertCallback callback);

// The script archives of the hand-over for an archive width.
std::vector<std::string> scriptArchivesFor(int archiveWidth);

// True on an iPhone or iPad whose native long is 8 bytes or wider.
bool isSixtyFourBitDevice(const platform::Native& native);

class UpdateApp {
 public:
  // Registers the controller as the script global `name`.
  UpdateApp(ModuleRegistry& launcher, Services& services, std::string name);
  ~UpdateApp();

  void run();
  void runUpdateScene(std::function<void()> listener);
  void runRootScene();
  void enterScene(std::shared_ptr<engine::Scene> scene);
  void exit();
  void updateSelf(const std::string& archivePath);
  void initAreaList();
  void checkUpdate();

  const std::string& name() const { return name_; }
  const std::shared_ptr<UpdateScene>& us() const { return us_; }
  bool inited() const { return inited_; }

  // The server configuration response is small; anything larger is a failed attempt.
  static constexpr int64_t kMaxServerConfigurationBytes = launch::kMaxServerConfigurationBytes;

 private:
  // Arms the "decision" report when the studio asked for countable reports.
  void armDecisionReport(std::optional<double> rolloutShare);
  void registerGlobal();
  void copyPackagedConfig();
  void scheduleAreaListRetry();
  // One attempt's end: the document applied, or the next host 1/30 s later.
  void onConfiguration(const SignedResult& result, platform::HttpRequest* last, bool badKey,
                       const std::string& envelopeUrl);
  // Applies a parsed document and hands over or starts the gate; false when it is unusable (the
  // caller retries).
  bool applyAndDecide(const std::string& document);
  void startGame();

  ModuleRegistry& launcher_;
  Services& services_;
  std::string name_;
  std::shared_ptr<UpdateScene> us_;
  bool inited_ = false;
  std::unique_ptr<VersionGate> gate_;
  // Server configuration requests in flight, cancelled when the app goes.
  RequestGroup requests_{services_.http};
  // The configuration and its envelope, and the key chains asked for this launch.
  SignedSource configurations_{services_, requests_};
};

}  // namespace launcher::launch
