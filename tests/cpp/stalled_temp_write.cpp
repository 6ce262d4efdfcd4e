// Loaded into the `tavrel` command by the front-end tests (LD_PRELOAD): a
// write into a save's temporary file puts its first byte there, then waits
// until the process ends, so that a test can look at the file while it
// holds part of a model.

#include <climits>
#include <cstring>
#include <string>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

bool is_temporary_file(int fd) {
  char link[64], target[PATH_MAX];
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  std::strncpy(link, name.c_str(), sizeof link - 1);
  link[sizeof link - 1] = '\0';
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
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
