// Compiled with the include roots the launch library sees: its own layers are reachable.
#include "launcher/engine/event_loop.h"
#include "launcher/formats/xml.h"
#include "launcher/launch/launcher.h"
#include "launcher/launch/run/updater.h"
#include "launcher/platform/files.h"

int layeringProbe() { return 0; }
