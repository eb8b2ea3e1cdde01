// Compiled with the include roots the launch library sees: a desktop header must not be found.
#include "launcher/platform/desktop/desktop_files.h"

int layeringProbe() { return 0; }
