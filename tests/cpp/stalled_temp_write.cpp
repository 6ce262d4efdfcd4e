// Loaded into the `tavrel` command by the front-end tests (LD_PRELOAD): a
// write into a save's temporary file puts its first byte there, then waits
// until the process ends, so that a test can look at the file while it
// holds part of a model.

#include <climits>
#include <cstring>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Allocates nothing: a sanitizer build's runtime may write before its
// allocator is ready.
bool is_temporary_file(int fd) {
  char link[32] = "/proc/self/fd/";
  char digits[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = std::strlen(link);
  while (n > 0) link[at++] = digits[--n];
  link[at] = '\0';
  char target[PATH_MAX];
  const ssize_t got = ::readlink(link, target, sizeof target - 1);
  if (got <= 0) return false;
  target[got] = '\0';
  return std::strstr(target, ".tmp-") != nullptr;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t count) {
  if (count > 0 && is_temporary_file(fd)) {
    (void)::syscall(SYS_write, fd, data, 1);
    for (;;) ::pause();
  }
  return ::syscall(SYS_write, fd, data, count);
}
