// Compiled with the include roots the launch library sees: its own layers are reachable.
#include "engine/event_loop.h"
#include "formats/xml.h"
#include "launch/updater.h"
#include "platform/files.h"

int layeringProbe() { return 0; }
