#pragma once
// How many threads this process runs. Header-only: the Python module's
// loader links nothing of the core.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace tavrel::process {

// The `Threads:` line of /proc/self/status, or 0 when it cannot be read.
// Only open, read and close, on the stack: a fork handler may call it.
inline int thread_count() noexcept {
  const int saved_errno = errno;
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errno = saved_errno;
    return 0;
  }
  static constexpr char kKey[] = "\nThreads:";
  constexpr int kKeyLength = sizeof(kKey) - 1;
  int matched = 1;  // the file's start is a line's start
  bool in_value = false;
  long count = -1;  // -1 until the value's first digit
  bool done = false;
  char buffer[512];
  while (!done) {
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && !done; ++i) {
      const char c = buffer[i];
      if (in_value) {
        if (c >= '0' && c <= '9') {
          count = (count < 0 ? 0 : count * 10) + (c - '0');
          if (count > (1L << 30)) done = true, count = -1;
        } else if (c == ' ' || c == '\t') {
          done = count >= 0;
        } else {
          done = true;
        }
      } else if (c == kKey[matched]) {
        in_value = ++matched == kKeyLength;
      } else {
        matched = c == '\n' ? 1 : 0;
      }
    }
  }
  ::close(fd);
  errno = saved_errno;
  return count > 0 ? static_cast<int>(count) : 0;
}

}  // namespace tavrel::process
