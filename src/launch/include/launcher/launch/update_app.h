#pragma once
// The launcher controller: sequences the update scene, the server configuration request, the
// version gate, the update run and the hand-over to the game client.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/launch/core/request_group.h"
#include "launcher/launch/core/services.h"
#include "launcher/launch/core/xml_util.h"
#include "launcher/launch/trust/server_config.h"

namespace launcher::launch {

struct ExpectedDocument;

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
  static constexpr int64_t kMaxServerConfigurationBytes = 4 << 20;

 private:
  // Arms the "decision" report when the studio asked for countable reports.
  void armDecisionReport(std::optional<double> rolloutShare);
  void registerGlobal();
  void copyPackagedConfig();
  void scheduleAreaListRetry();
  void onAreaListEvent(const platform::HttpEvent& event, platform::HttpRequest& request, int* progressCount);
  void onAreaListCompleted(platform::HttpRequest& request);
  // Applies a parsed document and hands over or starts the gate; false when it is unusable (the
  // caller retries).
  bool applyAndDecide(const std::string& document);
  // With a public key: fetches the document's envelope (its URL with ".sig" before the query);
  // only a document it vouches for is applied, anything else is a failed attempt.
  void fetchConfigurationSignature(const std::string& documentUrl, std::string document, const std::string& key);
  static std::string signatureUrlOf(const std::string& documentUrl);
  // After a document whose envelope reads but verifies under no trusted key: fetches the key
  // chain beside it (key_rotation.h), follows it, and checks the envelope again under the keys
  // then trusted. At most once per configuration host and launch; false (nothing started) when
  // this host's chain was already asked for.
  bool fetchKeyChain(const std::string& documentUrl, std::shared_ptr<const std::string> document,
                     const std::string& envelopeUrl, std::string envelope, ExpectedDocument expected);
  void startGame();

  ModuleRegistry& launcher_;
  Services& services_;
  std::string name_;
  std::shared_ptr<UpdateScene> us_;
  bool inited_ = false;
  std::unique_ptr<VersionGate> gate_;
  std::set<std::string> keyChainsAsked_;  // the key chain URLs asked for, without their query
  // Server configuration requests in flight; declared last, so they are cancelled first.
  RequestGroup requests_{services_.http};
};

}  // namespace launcher::launch
