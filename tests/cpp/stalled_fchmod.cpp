// Loaded into the `tavrel` command by the front-end tests (LD_PRELOAD): every
// fchmod waits until the process ends without changing the mode, so that a
// test can look at a save's temporary file while it holds the model, before
// it gets its final mode. (A sanitizer build's command intercepts write
// itself, but not fchmod or fsync.)

#include <sys/stat.h>
#include <unistd.h>

extern "C" int fchmod(int, mode_t) {
  for (;;) ::pause();
}
