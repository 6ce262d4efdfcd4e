#include "data/file_buffer.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrel::detail {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads until end of file into buf[at..cap); returns the new fill or -1 on error.
long long read_into(int fd, char* buf, std::size_t at, std::size_t cap) {
  while (at < cap) {
    const ssize_t got = ::read(fd, buf + at, cap - at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    at += static_cast<std::size_t>(got);
  }
  return static_cast<long long>(at);
}

}  // namespace

std::optional<FileBuffer> read_whole_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  // A directory opens for reading on Linux but has no bytes to give.
  if (S_ISDIR(st.st_mode)) return std::nullopt;

  // One bulk read of the size the file reports; pipes and files that grow
  // while being read continue in doubling steps until end of file.
  std::size_t cap = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  if (cap == 0) cap = 1 << 16;
  FileBuffer out;
  out.bytes = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t fill = 0;
  for (;;) {
    const long long got = read_into(fd.get(), out.bytes.get(), fill, cap);
    if (got < 0) return std::nullopt;
    fill = static_cast<std::size_t>(got);
    if (fill < cap) break;
    // Full buffer: probe for more before growing.
    char probe = 0;
    ssize_t extra;
    do {
      extra = ::read(fd.get(), &probe, 1);
    } while (extra < 0 && errno == EINTR);
    if (extra < 0) return std::nullopt;
    if (extra == 0) break;
    auto bigger = std::make_unique_for_overwrite<char[]>(cap * 2);
    std::memcpy(bigger.get(), out.bytes.get(), fill);
    bigger[fill++] = probe;
    out.bytes = std::move(bigger);
    cap *= 2;
  }
  out.size = fill;
  return out;
}

}  // namespace tavrel::detail
