// Compiled with one library's include roots and no system folders (so an installed copy of the
// headers cannot stand in): the header it names must not be found.
#include LAYERING_FORBIDDEN_HEADER

int layeringProbe() { return 0; }
