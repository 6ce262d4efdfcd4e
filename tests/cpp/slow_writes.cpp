// Loaded into Python by the module's tests (LD_PRELOAD), with
// TAVREL_SLOW_WRITES set to "write <fd>" or "pwrite <fd>": each call of
// that function that writes a megabyte or more (a model's bytes) goes in
// pieces with a pause after each, so that it lasts long enough for a test
// to end the process while it writes; after its first piece, one byte goes
// to descriptor <fd> to say so. Other calls, and the other function, work
// as usual.

#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t kLarge = size_t{1} << 20;
constexpr size_t kPiece = size_t{64} << 10;

// The descriptor to tell, where `call` is the function to slow down; else -1.
int told_descriptor(const char* call) {
  const char* setting = std::getenv("TAVREL_SLOW_WRITES");
  const size_t length = std::strlen(call);
  if (setting == nullptr || std::strncmp(setting, call, length) != 0 || setting[length] != ' ') return -1;
  return std::atoi(setting + length + 1);
}

// Writes `size` bytes at `offset` (or at the file position where `offset`
// is negative) piece by piece, as the plain call would write them.
ssize_t slowly(int fd, const char* data, size_t size, off_t offset, int told) {
  size_t done = 0;
  while (done < size) {
    const size_t piece = size - done < kPiece ? size - done : kPiece;
    const long put = offset < 0 ? ::syscall(SYS_write, fd, data + done, piece)
                                : ::syscall(SYS_pwrite64, fd, data + done, piece, offset + static_cast<off_t>(done));
    if (put < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
    if (done == 0) {
      const char byte = 1;
      (void)::syscall(SYS_write, told, &byte, 1);
    }
    done += static_cast<size_t>(put);
    const timespec pause{0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
  const int told = size >= kLarge ? told_descriptor("write") : -1;
  if (told < 0) return ::syscall(SYS_write, fd, data, size);
  return slowly(fd, static_cast<const char*>(data), size, -1, told);
}

extern "C" ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  const int told = size >= kLarge ? told_descriptor("pwrite") : -1;
  if (told < 0) return ::syscall(SYS_pwrite64, fd, data, size, offset);
  return slowly(fd, static_cast<const char*>(data), size, offset, told);
}

extern "C" ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}
