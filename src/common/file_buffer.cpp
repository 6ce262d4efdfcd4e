#include "common/file_buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "common/fd.hpp"
#include "common/paths.hpp"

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

constexpr long long kNoWriter = -2;

// The number in the last part of a descriptor's path, as the kernel names
// the entries of /proc/<pid>/fd: decimal digits without a leading zero
// ("01" names no descriptor there).
std::optional<int> descriptor_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int fd = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return fd;
}

// Whether `text` is the number of a thread of this process, as the proc
// file system that /proc holds counts it (its own process namespace).
bool own_thread(std::string_view text) {
  if (!descriptor_number(text)) return false;
  struct stat st {};
  return ::stat(("/proc/self/task/" + std::string(text)).c_str(), &st) == 0;
}

// Whether `folder` is, however spelled (/dev//fd, /proc/self/./fd, a link
// to /dev/fd, /proc/<tid>/fd of another thread), the descriptor folder of
// this process or of one of its threads: once resolved, /proc/<id>/fd or
// /proc/<id>/task/<tid>/fd on the proc file system, each id a thread of
// this process.
bool own_descriptor_folder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.empty() ? "/" : folder.c_str(), resolved) == nullptr) return false;
  struct statfs fs {};
  if (::statfs(resolved, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  std::string_view rest(resolved);
  if (!rest.starts_with("/proc/") || !rest.ends_with("/fd")) return false;
  rest = rest.substr(6, rest.size() - 6 - 3);  // "<id>" or "<id>/task/<tid>"
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return own_thread(rest);
  const std::string_view id = rest.substr(0, slash), tail = rest.substr(slash + 1);
  return tail.starts_with("task/") && own_thread(id) && own_thread(tail.substr(5));
}

// The descriptor that the text of `path` names, the path walked as the
// kernel walks it through the links every Linux system has (/dev/fd to
// /proc/self/fd; /dev/stdin, stdout and stderr to /proc/self/fd/0, 1 and 2;
// /proc/self to /proc/<pid>; /proc/thread-self to /proc/<pid>/task/<tid>),
// so that any spelling holds without a /proc (a container, a chroot).
// Repeated slashes and "." are dropped; ".." steps back over a part of
// that layout, or over a folder that is no link: behind a link, or a name
// that does not exist, the kernel would go elsewhere or nowhere, and the
// text alone names nothing. Ends in /proc/<pid>/fd/N or
// /proc/<pid>/task/<tid>/fd/N, the ids this process's or the calling
// thread's.
std::optional<int> descriptor_in_text(std::string_view path) {
  // A path ending in a folder ("/dev/fd/1/", "/dev/fd/1/.") names none.
  if (!path.starts_with('/') || path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..")) {
    return std::nullopt;
  }
  const std::string pid = std::to_string(::getpid());
  const std::string tid = std::to_string(::gettid());
  const auto own = [&](const std::string& id) { return id == pid || id == tid; };
  std::vector<std::string> parts;
  // /proc/<own>, and below it task, task/<own>, and the fd folders.
  const auto own_layout = [&] {
    const std::size_t n = parts.size();
    if (n < 2 || parts[0] != "proc" || !own(parts[1])) return false;
    if (n == 2) return true;
    if (parts[2] == "fd") return n == 3;
    return parts[2] == "task" && (n == 3 || (own(parts[3]) && (n == 4 || (n == 5 && parts[4] == "fd"))));
  };
  using Parts = std::vector<std::string>;
  for (std::size_t at = 1; at <= path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) continue;  // the root is its own parent
      if (!own_layout()) {
        std::string folder;
        for (const std::string& p : parts) folder += "/" + p;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
      }
      parts.pop_back();
      continue;
    }
    parts.emplace_back(part);
    if (parts == Parts{"dev", "fd"}) {
      parts = {"proc", pid, "fd"};
    } else if (parts == Parts{"proc", "self"}) {
      parts = {"proc", pid};
    } else if (parts == Parts{"proc", "thread-self"}) {
      parts = {"proc", pid, "task", tid};
    } else if (parts.size() == 2 && parts[0] == "dev") {
      for (const auto& [name, fd] : {std::pair{"stdin", "0"}, std::pair{"stdout", "1"}, std::pair{"stderr", "2"}}) {
        if (parts[1] == name) parts = {"proc", pid, "fd", fd};
      }
    }
  }
  if (parts.empty()) return std::nullopt;
  const std::string number = std::move(parts.back());
  parts.pop_back();
  const bool fd_folder = parts.size() >= 3 && parts.back() == "fd" && own_layout();
  return fd_folder ? descriptor_number(number) : std::nullopt;
}

// The descriptor that `path` names (see own_descriptor), without following
// a link in its last part: by its text, or by what its folder resolves to
// (another thread's folder, a link to the folder).
std::optional<int> descriptor_named(std::string_view path) {
  if (const std::optional<int> fd = descriptor_in_text(path)) return fd;
  const std::size_t slash = path.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? "." : path.substr(0, slash);
  const std::optional<int> fd = descriptor_number(slash == std::string_view::npos ? path : path.substr(slash + 1));
  if (!fd) return std::nullopt;
  return own_descriptor_folder(std::string(folder)) ? fd : std::nullopt;
}

// "5 s", "50 ms".
std::string describe_wait(std::chrono::milliseconds wait) {
  const auto ms = wait.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// A named pipe opened without waiting (O_NONBLOCK), before any blocking
// read: the bytes already read into buf[0..cap) once a writer is connected
// or has come and gone, kNoWriter when none comes within `wait`, -1 on an
// error. On an empty pipe a connected writer (even one still blocked in its
// own open) shows as EAGAIN, no writer as end of file; poll then waits for a
// writer's first bytes or its close.
long long await_writer(int fd, char* buf, std::size_t cap, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    const ssize_t got = ::read(fd, buf, cap);
    if (got > 0) return got;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? 0 : -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return kNoWriter;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
    if (ready < 0 && errno != EINTR) return -1;
    if (ready > 0 && (p.revents & POLLIN) == 0) return 0;  // a writer came and went without a byte
  }
}

}  // namespace

Expected<FileBuffer, ReadError> read_whole_file(const std::string& path, std::size_t stream_limit,
                                                std::chrono::milliseconds writer_wait) {
  // The errno of the call that just failed, taken before anything else runs.
  const auto cannot_open = [](int error_number = errno) {
    return unexpected(ReadError(ReadFailure::cannot_open, error_number));
  };
  // A path cut short by a NUL byte would name another file.
  if (path_defect(path) == PathDefect::nul) return cannot_open(0);
  // Opened without waiting: a named pipe's open would otherwise block until
  // a writer comes, for ever when none does.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return cannot_open();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return cannot_open();
  // A directory opens for reading on Linux but has no bytes to give.
  if (S_ISDIR(st.st_mode)) return cannot_open(EISDIR);

  // One bulk read of the size a regular file reports; pipes, devices and
  // files that grow while being read continue in doubling steps until their
  // end or the limit, so an endless stream cannot take all memory.
  const std::size_t known = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
  const std::size_t limit = std::min(std::max(known, stream_limit), kNoLimit - 1);
  std::size_t cap = known > 0 ? known : std::min<std::size_t>(std::size_t{1} << 16, limit + 1);
  FileBuffer out;
  out.bytes = std::make_unique_for_overwrite<char[]>(cap);
  std::size_t fill = 0;
  if (S_ISFIFO(st.st_mode)) {
    const long long got = await_writer(fd.get(), out.bytes.get(), cap, writer_wait);
    if (got == kNoWriter) return unexpected(ReadFailure::no_writer);
    if (got < 0) return cannot_open();
    fill = static_cast<std::size_t>(got);
  }
  // From here every read waits for its data.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return cannot_open();
  for (;;) {
    const long long got = read_into(fd.get(), out.bytes.get(), fill, cap);
    if (got < 0) return cannot_open();
    fill = static_cast<std::size_t>(got);
    if (fill > limit) return unexpected(ReadFailure::too_long);
    if (fill < cap) break;
    // Full buffer: probe for more before growing.
    char probe = 0;
    ssize_t extra;
    do {
      extra = ::read(fd.get(), &probe, 1);
    } while (extra < 0 && errno == EINTR);
    if (extra < 0) return cannot_open();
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

std::optional<int> own_descriptor(const std::string& path) {
  if (path_defect(path) != PathDefect::none) return std::nullopt;
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  std::string at = path;
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    if (const std::optional<int> fd = descriptor_named(at)) return fd;
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(at.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    // A relative target is relative to the folder holding the link.
    const std::size_t slash = at.rfind('/');
    at = link.front() == '/' || slash == std::string::npos ? link : at.substr(0, slash + 1) + link;
  }
  return std::nullopt;
}

Expected<int, OpenFailure> duplicate_for_writing(int own) {
  // Text this process buffered for the stream comes first.
  if (own == STDOUT_FILENO) std::fflush(stdout);
  if (own == STDERR_FILENO) std::fflush(stderr);
  const int fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return unexpected(OpenFailure::cannot_open);
  return fd;
}

Expected<int, OpenFailure> open_for_writing(const std::string& path, int flags, mode_t mode,
                                            std::chrono::milliseconds reader_wait,
                                            const std::function<void()>& interrupted) {
  if (path_defect(path) == PathDefect::nul) {
    errno = EINVAL;
    return unexpected(OpenFailure::cannot_open);
  }
  if (const std::optional<int> own = own_descriptor(path)) return duplicate_for_writing(*own);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + reader_wait;
  std::chrono::milliseconds pause{1};
  for (;;) {
    // Without O_NONBLOCK a named pipe's open would wait for a reader, for
    // ever when none comes; with it the open fails at once (ENXIO) instead.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags, mode);
    if (fd >= 0) {
      // From here every write waits for room, as after a plain open.
      const int status = ::fcntl(fd, F_GETFL);
      if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return unexpected(OpenFailure::cannot_open);
      }
      return fd;
    }
    if (errno == EINTR) {
      if (interrupted) interrupted();
      continue;
    }
    // A device without its driver gives ENXIO too.
    const int reason = errno;
    struct stat st {};
    if (reason != ENXIO || ::stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
      errno = reason;
      return unexpected(OpenFailure::cannot_open);
    }
    // No event announces a reader: the open is tried again in growing steps.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return unexpected(OpenFailure::no_reader);
    // A signal ends the pause early, and is looked at before the next one.
    if (interrupted) interrupted();
    const auto ms = static_cast<long>(std::min(pause, left).count());
    const timespec nap{static_cast<time_t>(ms / 1000), ms % 1000 * 1'000'000};
    (void)::nanosleep(&nap, nullptr);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

std::string describe_errno(int error_number) {
  char buffer[256];
  // The GNU strerror_r, which returns the text (not always in `buffer`).
  return ::strerror_r(error_number, buffer, sizeof buffer);
}

std::string describe_cannot_open(const std::string& path, int error_number) {
  if (path_defect(path) == PathDefect::nul) {
    return "cannot open '" + printable_path(path) + "': the path holds a NUL byte";
  }
  return "cannot open '" + path + "': " + describe_errno(error_number);
}

std::string describe_no_writer(const std::string& path) {
  return "no process writes to the named pipe '" + path + "' (waited " + describe_wait(kPipeWriterWait) + ")";
}

std::string describe_no_reader(const std::string& path) {
  return "no process reads the named pipe '" + path + "' (waited " + describe_wait(kPipeReaderWait) + ")";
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
