// Uses a piece of each installed layer through the installed headers; prints what it found.
#include <cstdio>

#include "launcher/engine/event_loop.h"
#include "launcher/formats/md5.h"
#include "launcher/launch/file_store.h"
#include "launcher/launch/manifest.h"

int main() {
  engine::ManualClock clock;
  engine::EventLoop loop(clock);
  bool ran = false;
  loop.scheduleAfter(1, [&] { ran = true; });
  loop.advanceBy(2);
  const auto manifest = launch::parseManifest("a.png@" + formats::md5Hex("a") + "_1");
  const bool ok = ran && manifest.size() == 1 && launch::isSafeRelativePath("res/a.png") &&
                  !launch::isSafeRelativePath("../a.png");
  std::printf("%s\n", ok ? "consumer ok" : "consumer FAILED");
  return ok ? 0 : 1;
}
