#include "common/file_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.hpp"

namespace tavrel::detail {
namespace {

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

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

Expected<FileBuffer, ReadFailure> read_whole_file(const std::string& path, std::size_t stream_limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return unexpected(ReadFailure::cannot_open);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unexpected(ReadFailure::cannot_open);
  // A directory opens for reading on Linux but has no bytes to give.
  if (S_ISDIR(st.st_mode)) return unexpected(ReadFailure::cannot_open);

  // One bulk read of the size a regular file reports; pipes, devices and
  // files that grow while being read continue in doubling steps until their
  // end or the limit, so an endless stream cannot take all memory.
  const std::size_t known = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  const std::size_t limit = std::min(std::max(known, stream_limit), kNoLimit - 1);
  std::size_t cap = known > 0 ? known : std::min<std::size_t>(std::size_t{1} << 16, limit + 1);
  FileBuffer out;
  out.bytes = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t fill = 0;
  for (;;) {
    const long long got = read_into(fd.get(), out.bytes.get(), fill, cap);
    if (got < 0) return unexpected(ReadFailure::cannot_open);
    fill = static_cast<std::size_t>(got);
    if (fill > limit) return unexpected(ReadFailure::too_long);
    if (fill < cap) break;
    // Full buffer: probe for more before growing.
    char probe = 0;
    ssize_t extra;
    do {
      extra = ::read(fd.get(), &probe, 1);
    } while (extra < 0 && errno == EINTR);
    if (extra < 0) return unexpected(ReadFailure::cannot_open);
    if (extra == 0) break;
    if (fill + 1 > limit) return unexpected(ReadFailure::too_long);
    const std::size_t bigger_cap = std::min(cap * 2, limit + 1);
    auto bigger = std::make_unique_for_overwrite<char[]>(bigger_cap);
    std::memcpy(bigger.get(), out.bytes.get(), fill);
    bigger[fill++] = probe;
    out.bytes = std::move(bigger);
    cap = bigger_cap;
  }
  out.size = fill;
  return out;
}

std::string describe_limit(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 30) && bytes % (std::size_t{1} << 30) == 0) {
    return std::to_string(bytes >> 30) + " GiB";
  }
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace tavrel::detail
