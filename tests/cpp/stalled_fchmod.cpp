// Loaded into the `tavrel` command by the front-end tests (LD_PRELOAD): an
// fchmod of a file that holds bytes waits until the process ends without
// changing the mode, so that a test can look at a save's temporary file
// while it holds the model, before it gets its final mode; an fchmod of an
// empty file does its work. (A sanitizer build's command intercepts write
// itself, but not fchmod or fsync.)

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int fchmod(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size == 0) return static_cast<int>(::syscall(SYS_fchmod, fd, mode));
  for (;;) ::pause();
}
