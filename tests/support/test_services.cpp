/*
 * Binds the event loop to the chosen clock and bundles the selected services.
 */
#include "support/test_services.h"

namespace launcher::testing_support {

TestServices::TestServices(int64_t wallStart) : manualClock(wallStart), loop(manualClock) {}

TestServices::TestServices(engine::Clock& clock) : loop(clock) {}

// Reads the slots at the time of the call, so any use* call must come before it.
launch::Services TestServices::services() {
  return launch::Services{loop, director, globals, log, *files_, *prefs_, *native_, *network_,
                          *http_, *sdk_, *script_, *video_, *trace_, *patcher_};
}

}  // namespace launcher::testing_support
