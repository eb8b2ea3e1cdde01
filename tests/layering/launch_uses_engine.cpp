// Compiled with the include roots the launch library sees: its own layers are reachable.
#include "launcher/engine/event_loop.h"
#include "launcher/formats/xml.h"
#include "launcher/launch/updater.h"
#include "launcher/platform/files.h"

int layeringProbe() { return 0; }
