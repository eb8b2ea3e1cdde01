#pragma once
// Everything the launch logic gets from outside, injected by reference. The launch logic talks to
// the platform only through these.

#include "launcher/engine/director.h"
#include "launcher/engine/event_loop.h"
#include "launcher/platform/delta_patch.h"
#include "launcher/platform/files.h"
#include "launcher/platform/globals.h"
#include "launcher/platform/http.h"
#include "launcher/platform/native.h"
#include "launcher/platform/preferences.h"
#include "launcher/platform/script_runtime.h"
#include "launcher/platform/sdk.h"
#include "launcher/platform/trace.h"
#include "launcher/platform/video.h"

namespace launcher::launch {

struct Services {
  engine::EventLoop& loop;
  engine::Director& director;
  platform::Globals& globals;
  platform::Log& log;
  platform::Files& files;
  platform::Preferences& prefs;
  platform::Native& native;
  platform::Network& network;
  platform::HttpClient& http;
  platform::SdkBridge& sdk;
  platform::ScriptRuntime& script;
  platform::VideoService& video;
  platform::Trace& trace;
  platform::DeltaPatcher& patcher;

  engine::Clock& clock() const { return loop.clock(); }
};

}  // namespace launcher::launch
