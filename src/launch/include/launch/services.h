#pragma once
// Everything the launch logic gets from outside, injected by reference. The launch logic talks to
// the platform only through these.

#include "engine/director.h"
#include "engine/event_loop.h"
#include "platform/files.h"
#include "platform/globals.h"
#include "platform/http.h"
#include "platform/native.h"
#include "platform/preferences.h"
#include "platform/script_runtime.h"
#include "platform/sdk.h"
#include "platform/trace.h"
#include "platform/video.h"

namespace launch {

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

  engine::Clock& clock() const { return loop.clock(); }
};

}  // namespace launch
