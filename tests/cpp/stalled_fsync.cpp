// Loaded into the `tavrel` command by the front-end tests (LD_PRELOAD): every
// fsync waits until the process ends, so a signal can reach a save at a
// known step, with its temporary file written and not yet renamed.

#include <unistd.h>

extern "C" int fsync(int) {
  for (;;) ::pause();
}
