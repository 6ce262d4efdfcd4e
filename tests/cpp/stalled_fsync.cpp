// Loaded into the `tavrel` command (LD_PRELOAD) by the front-end tests, and
// into Python by the module's tests: every fsync waits until a signal has
// been handled, then does its work. A signal thus reaches a save at a known
// step, with its temporary file written and not yet renamed; if the signal
// does not end the process, the save goes on.

#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fsync(int fd) {
  ::pause();
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
