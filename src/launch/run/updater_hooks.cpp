#include "launcher/launch/run/updater_hooks.h"

#include <memory>

namespace launcher::launch {

LoopUpdaterHooks::~LoopUpdaterHooks() {
  for (auto id : timers_) services_.loop.cancel(id);
}

void LoopUpdaterHooks::performWithDelay(std::function<void()> fn, double seconds) {
  auto id = std::make_shared<engine::TimerId>(0);
  *id = services_.loop.scheduleAfter(seconds, [this, id, fn = std::move(fn)] {
    timers_.erase(*id);
    fn();
  });
  timers_.insert(*id);
}

void LoopUpdaterHooks::stopPerformWithDelay() {
  for (auto id : timers_) services_.loop.cancel(id);
  timers_.clear();
}

void LoopUpdaterHooks::showAlert(const std::string& title, const std::string& message,
                                 const std::vector<std::string>& buttons, std::function<void(int)> callback) {
  services_.native.showAlert(title, message, buttons, std::move(callback));
}

}  // namespace launcher::launch
