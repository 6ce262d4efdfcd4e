#include "io/model_file.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd.hpp"
#include "common/file_buffer.hpp"
#include "common/file_error.hpp"
#include "common/memory.hpp"
#include "common/paths.hpp"
#include "common/temp_files.hpp"
#include "common/text.hpp"
#include "io/model_checks.hpp"
#include "io/model_json.hpp"
#include "io/tree_dispatch.hpp"
#include "registry/registry.hpp"

namespace tavrel::io {
namespace {

using detail::Fd;
using nlohmann::json;

constexpr const char* kMagic = "tavrel01";

// 0 once every byte is written, else the errno that stopped it. A signal
// that comes while a write blocks (a pipe nobody reads) cuts it short: with
// no byte taken it fails with EINTR, with some it returns their count. So
// `interrupted` (if any) runs before every write, the first included (a
// signal may have come while the model was encoded), and may throw to end
// the save: a handler that only notes the signal (Python's) otherwise never
// gets to act, and the next write waits again.
int write_all(int fd, const std::uint8_t* data, std::size_t size, const WriteInterrupted& interrupted) {
  while (size > 0) {
    if (interrupted) interrupted();
    const ssize_t put = ::write(fd, data, size);
    if (put < 0) {
      // A descriptor handed over as it is may be non-blocking.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      } else if (errno != EINTR) {
        return errno;
      }
      continue;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return 0;
}

// Why a path that exists holds no model: "Is a directory", "not a regular file".
std::string describe_not_regular(mode_t mode) {
  return S_ISDIR(mode) ? detail::describe_errno(EISDIR) : std::string("not a regular file");
}

[[noreturn]] void cannot_write(const std::string& path, int error_number) {
  throw FileError("model: cannot write '" + path + "': " + detail::describe_errno(error_number), error_number, path);
}

// Writes every byte to `fd`, which the caller handed over, and closes it.
// 0 or the errno of the failure.
int write_and_close(Fd fd, std::span<const std::uint8_t> bytes, const WriteInterrupted& interrupted) {
  if (const int failed = write_all(fd.get(), bytes.data(), bytes.size(), interrupted)) return failed;
  return fd.close() ? 0 : errno;
}

// Devices and pipes take the bytes as they are; there is no file to
// replace. A named pipe that nobody reads is refused after the wait readers
// give a writer, rather than holding a trained model for ever; a signal
// during that wait is looked at as one during a write. 0 or the errno of the
// failure.
int write_in_place(const std::string& path, std::span<const std::uint8_t> bytes, const WriteInterrupted& interrupted) {
  const Expected<int, detail::OpenFailure> opened =
      detail::open_for_writing(path, 0, 0666, detail::kPipeReaderWait, interrupted);
  if (!opened) {
    if (opened.error() == detail::OpenFailure::no_reader) {
      throw std::runtime_error("model: " + detail::describe_no_reader(path));
    }
    return errno;
  }
  return write_and_close(Fd(*opened), bytes, interrupted);
}

// Why replace_file failed: the errno, and whether the folder or the mount
// refused (creating the temporary file, or renaming it over the target)
// rather than the writing.
struct ReplaceFailure {
  int error_number = 0;
  bool at_folder = false;
};

// The access ACL (the kernel's form of it) that a file's extended
// attribute holds.
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The answers of a file without an access ACL, or of a file system without
// ACLs.
bool without_acl(int error_number) {
  return error_number == ENODATA || error_number == ENOTSUP || error_number == EOPNOTSUPP ||
         error_number == ENOSYS;
}

// The access ACL of the file at `path` into `acl`, empty where it has none.
// 0 or the errno of the failure.
int read_access_acl(const std::string& path, std::vector<char>& acl) {
  acl.clear();
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), kAccessAcl, nullptr, 0);
    if (size <= 0) return size == 0 || without_acl(errno) ? 0 : errno;
    acl.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), kAccessAcl, acl.data(), acl.size());
    if (got >= 0) {
      acl.resize(static_cast<std::size_t>(got));
      return 0;
    }
    acl.clear();
    // Changed between the two calls: asked again.
    if (errno != ERANGE) return without_acl(errno) ? 0 : errno;
  }
  return ERANGE;
}

// What the file that a save replaces hands on to the new one: its owner
// and group, its access ACL (empty for none) and its mode.
struct Replaced {
  struct stat st;
  std::vector<char> acl;
};

// Gives the new file `fd` what the replaced one had. The owner and group
// where the process may give them (root saving over a user's file; a user
// may only give a group of theirs); the access ACL, or none where the old
// file had none (the new file may have taken the folder's default ACL);
// the mode last, as a change of owner clears the set-user-ID and
// set-group-ID bits and an ACL sets the permission bits. 0 or the errno.
int hand_on(int fd, const Replaced& old) {
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  if (now.st_uid != old.st.st_uid || now.st_gid != old.st.st_gid) {
    // A process that may not give them, or a file system that keeps no
    // owners, leaves the new file the process's own.
    const auto refused = [] { return errno == EPERM || errno == EINVAL || errno == ENOTSUP || errno == ENOSYS; };
    if (::fchown(fd, old.st.st_uid, old.st.st_gid) != 0) {
      if (!refused()) return errno;
      if (now.st_gid != old.st.st_gid && ::fchown(fd, static_cast<uid_t>(-1), old.st.st_gid) != 0 && !refused()) {
        return errno;
      }
    }
  }
  if (!old.acl.empty()) {
    if (::fsetxattr(fd, kAccessAcl, old.acl.data(), old.acl.size(), 0) != 0) return errno;
  } else if (::fremovexattr(fd, kAccessAcl) != 0 && !without_acl(errno)) {
    return errno;
  }
  return ::fchmod(fd, old.st.st_mode & 07777) == 0 ? 0 : errno;
}

// A new file beside `target` receives the bytes; only a fully written,
// flushed and closed file replaces the target, so no failure can leave a
// truncated model behind or lose the old one. It is private while it holds
// any of the model, and ends with what the replaced file had (`old`), or
// with the mode and ACL a plain create of the target gives, which the
// kernel works out from the umask or the folder's default ACL.
ReplaceFailure replace_file(const std::string& target, std::span<const std::uint8_t> bytes, const Replaced* old,
                            const WriteInterrupted& interrupted) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.empty()) return {EISDIR, false};
  if (base.size() > 200) base.resize(200);  // room for the suffix within a file name

  static std::atomic<unsigned> counter{0};
  std::string temp;
  // Marked before it exists, so that no signal can leave it behind; a
  // signal ending the program removes it.
  std::optional<detail::TempFileMark> mark;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp = dir + (slash == std::string::npos ? "/." : ".") + base + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    mark.reset();
    mark.emplace(temp);
    // A replaced file's successor starts private. A new one starts as a
    // plain create makes it, and is narrowed while still empty.
    raw = mark->open(O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, old != nullptr ? 0600 : 0666);
    if (raw < 0 && errno != EEXIST) return {errno, true};
  }
  if (raw < 0) return {EEXIST, true};
  Fd fd(raw);
  ReplaceFailure failure;
  mode_t created = 0;
  if (old == nullptr) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) failure.error_number = errno;
    created = st.st_mode & 07777;
    // A file system that keeps no modes may refuse: the file then keeps
    // the mode it would end with anyway.
    if (failure.error_number == 0 && (created & 077) != 0) (void)::fchmod(fd.get(), 0600);
  }
  // From here to the rename or the unlink nothing allocates, so that running
  // out of memory cannot leave the file behind; a handler run for a signal
  // that interrupts the writing may end the save by throwing.
  try {
    if (failure.error_number == 0) failure.error_number = write_all(fd.get(), bytes.data(), bytes.size(), interrupted);
  } catch (...) {
    (void)fd.close();
    ::unlink(temp.c_str());
    throw;
  }
  // The final mode, before the rename, once the whole model is there. A new
  // file that cannot get it stays private rather than unsaved.
  if (failure.error_number == 0) {
    if (old != nullptr) {
      failure.error_number = hand_on(fd.get(), *old);
    } else if ((created & 077) != 0) {
      (void)::fchmod(fd.get(), created);
    }
  }
  if (failure.error_number == 0 && ::fsync(fd.get()) != 0) failure.error_number = errno;
  if (!fd.close() && failure.error_number == 0) failure.error_number = errno;
  if (failure.error_number == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failure = {errno, true};
  // The end of the process removed the file while it was written: the save
  // is refused as the saves that the end refuses before they begin are.
  if (failure.error_number == ENOENT && mark->removed_at_the_end()) failure = {ECANCELED, false};
  if (failure.error_number != 0) ::unlink(temp.c_str());
  return failure;
}

// Writes bytes[from, to) at the same offsets of `fd`. 0 or the errno of
// the failure.
int write_at(int fd, std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
  while (from < to) {
    const ssize_t put = ::pwrite(fd, bytes.data() + from, to - from, static_cast<off_t>(from));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    from += static_cast<std::size_t>(put);
  }
  return 0;
}

// fcntl's record-lock `command` with `type` on the lock byte of `fd`'s open
// file description (kModelFileLockByte), or the byte after it. -1 and errno
// on failure; `seen` gets what F_OFD_GETLK reports.
static_assert(sizeof(off_t) >= sizeof(kModelFileLockByte), "the lock byte lies past a 32-bit offset");
int lock_byte(int fd, int command, short type, off_t at = kModelFileLockByte, struct flock* seen = nullptr) {
  struct flock lock {};  // l_pid stays 0, as the open file description's commands require
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = 1;
  const int result = ::fcntl(fd, command, &lock);
  if (seen != nullptr) *seen = lock;
  return result;
}

// A lock held while a file is rewritten in place (exclusive) or read
// (shared), so that two rewrites of one file follow each other instead of
// interleaving their bytes, and a load reads the old model or the new one,
// never part of each. It is a record lock of the open file description (so
// two threads of one process exclude each other too) on one byte far past
// any model's end: flock(1), Python's fcntl.flock and record locks on the
// file's bytes never meet it, so a caller that holds its own lock on the
// file (a job serialising its updates) is not kept waiting by it. Only a
// record lock reaching to the end of the file (lockf, fcntl with length 0)
// covers it; such a lock is someone else's, and the file is then used
// unlocked, as where locks are refused, rather than waited for without
// end. Released explicitly: a child forked meanwhile keeps a copy of the
// descriptor, and with it the lock, until it ends.
class FileLock {
 public:
  // `type` F_WRLCK (exclusive; `fd` open for writing) or F_RDLCK (shared;
  // open for reading). Waits for a rewrite (or, for an exclusive lock, a
  // read) of the same file by another process or thread to end. The
  // terminating signals are not held meanwhile: they stop a save or a load
  // that waits. `interrupted` (if any) runs before the first request, before
  // the wait and after each interruption of it, and may throw to end the
  // wait: a signal noted earlier (during the writing of a temporary file)
  // ends it before it begins. A file or file system that keeps no such
  // locks (EINVAL, ENOLCK, EOPNOTSUPP: NFS without its lock service, some
  // FUSE file systems) is used unlocked, as before the lock.
  FileLock(int fd, short type, const WriteInterrupted& interrupted) : fd_(fd) {
    int command = F_OFD_SETLK;
    for (;;) {
      if (interrupted) interrupted();
      if (lock_byte(fd, command, type) == 0) return;
      const int failed = errno;
      if (failed == EINTR) continue;
      if (command == F_OFD_SETLK && (failed == EAGAIN || failed == EACCES) && !foreign_lock(fd, type)) {
        command = F_OFD_SETLKW;
        continue;
      }
      fd_ = -1;
      return;
    }
  }
  ~FileLock() { release(); }
  // Before the descriptor is closed: its number may be reused at once.
  void release() {
    if (fd_ >= 0) (void)lock_byte(std::exchange(fd_, -1), F_OFD_SETLK, F_UNLCK);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  // Whether what keeps `type` from the lock byte reaches past it too: not
  // a load's or a rewrite's lock of the library's, which cover that byte
  // alone, but someone's lock to the end of the file (a caller's lockf, in
  // this process or its parent), which may never be given back while this
  // waits. True as well when that cannot be told.
  static bool foreign_lock(int fd, short type) {
    struct flock seen {};
    if (lock_byte(fd, F_OFD_GETLK, type, kModelFileLockByte + 1, &seen) != 0) return true;
    return seen.l_type != F_UNLCK;
  }

  int fd_;
};

// A file that may be written but not replaced (a single file bind-mounted
// into place, so that the rename gets EBUSY; a folder the user cannot
// write) is rewritten through its own inode, one rewrite of the file at a
// time. Nothing of the old model changes until the room for the whole new
// one is certain: a model beyond the file-size limit is refused, room is
// reserved without moving the end of the file, and where the file system
// cannot reserve, the part beyond the old end is written and flushed
// first (the file cut back to its old length if that fails). From then to
// the fsync the terminating signals are held back: an interruption leaves
// the old model or the new one, whole; only an I/O error part-way through
// the writing itself can still leave it damaged. 0 or the errno of the
// failure; `interrupted` serves the wait for the lock alone (see
// FileLock), since nothing may stop the rewrite itself half-way.
int overwrite_file(const std::string& target, std::span<const std::uint8_t> bytes,
                   const WriteInterrupted& interrupted) {
  // Not blocking: a target swapped for a named pipe meanwhile fails instead.
  Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  const auto size = static_cast<off_t>(bytes.size());
  // The kernel refuses every write past the limit, whatever the file's
  // size, and a reservation that keeps the size is not held to it.
  rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(size) > limit.rlim_cur) {
    return EFBIG;
  }
  // The signals are held only once the lock is had, so that they stop a
  // save that waits for it; declared before the lock, so that the lock is
  // released before a held signal acts.
  std::optional<detail::TerminatingSignalsHeld> held;
  FileLock lock(fd.get(), F_WRLCK, interrupted);
  held.emplace();
  // The process ends meanwhile: not a byte changes.
  if (held->refused()) return ECANCELED;
  // The old length as the rewrite before this one left it.
  if (::fstat(fd.get(), &st) != 0) return errno;
  const off_t old_size = st.st_size;
  int reserved;
  do {
    reserved = ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, size) == 0 ? 0 : errno;
  } while (reserved == EINTR);
  if (reserved != 0 && reserved != EOPNOTSUPP && reserved != ENOSYS) {
    // Gives back the room reserved past the end before the failure.
    (void)::ftruncate(fd.get(), old_size);
    return reserved;
  }
  // Without a reservation (ext2, NFSv3, many FUSE file systems), the bytes
  // beyond the old end go first, and the head only once they are on the
  // disk: a full disk (on a network file system, perhaps only at the
  // flush) then fails while the old model is whole.
  std::size_t head = bytes.size();
  if (reserved != 0 && size > old_size) {
    head = static_cast<std::size_t>(old_size);
    int failed = write_at(fd.get(), bytes, head, bytes.size());
    if (failed == 0 && ::fdatasync(fd.get()) != 0) failed = errno;
    if (failed != 0) {
      (void)::ftruncate(fd.get(), old_size);
      return failed;
    }
  }
  if (const int failed = write_at(fd.get(), bytes, 0, head)) return failed;
  if (::ftruncate(fd.get(), size) != 0 || ::fsync(fd.get()) != 0) return errno;
  lock.release();
  return fd.close() ? 0 : errno;
}

// Failures of replace_file that leave a writable file writable in place:
// the folder's permissions, a read-only folder around a file mounted from
// elsewhere, a target that is a mount point.
bool folder_refused(const ReplaceFailure& failure) {
  const int e = failure.error_number;
  return failure.at_folder && (e == EACCES || e == EPERM || e == EROFS || e == EBUSY);
}

// The path a chain of symbolic links ends at, the last link's target even
// when nothing exists there yet (opening the path would create it); nothing
// for a loop or an unreadable link.
std::optional<std::string> follow_links(std::string path) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    // A relative target is relative to the folder holding the link.
    const std::size_t slash = path.rfind('/');
    path = link.front() == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
  }
  return std::nullopt;
}

void write_model_bytes(const std::string& path, std::span<const std::uint8_t> bytes,
                       const WriteInterrupted& interrupted) {
  const SaveRoute route = save_route(path);
  switch (route.kind) {
    case SaveRoute::Kind::refused:
      cannot_write(path, route.error);
    case SaveRoute::Kind::descriptor: {
      const Expected<int, detail::OpenFailure> opened = detail::duplicate_for_writing(route.fd);
      if (!opened) cannot_write(path, errno);
      if (const int failed = write_and_close(Fd(*opened), bytes, interrupted)) cannot_write(path, failed);
      return;
    }
    case SaveRoute::Kind::stream:
      if (const int failed = write_in_place(route.path, bytes, interrupted)) cannot_write(path, failed);
      return;
    case SaveRoute::Kind::file:
      break;
  }
  const std::string& target = route.path;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // Changed since the route was decided: taken as it is now.
    if (S_ISDIR(st.st_mode)) cannot_write(path, EISDIR);
    if (!S_ISREG(st.st_mode)) {
      if (const int failed = write_in_place(target, bytes, interrupted)) cannot_write(path, failed);
      return;
    }
    // A file the user may not write must not be replaced behind its back.
    if (::access(target.c_str(), W_OK) != 0) cannot_write(path, errno);
    Replaced old{st, {}};
    if (const int failed = read_access_acl(target, old.acl)) cannot_write(path, failed);
    const ReplaceFailure failure = replace_file(target, bytes, &old, interrupted);
    if (failure.error_number == 0) return;
    if (!folder_refused(failure)) cannot_write(path, failure.error_number);
    if (const int failed = overwrite_file(target, bytes, interrupted)) cannot_write(path, failed);
    return;
  }
  if (const ReplaceFailure failure = replace_file(target, bytes, nullptr, interrupted); failure.error_number != 0) {
    cannot_write(path, failure.error_number);
  }
}

std::vector<std::uint8_t> read_model_bytes(const std::string& path, const WriteInterrupted& interrupted) {
  // With the system's reason (errno at the call), or what the path is
  // instead of a regular file.
  struct stat st {};
  const auto fail = [&](bool is_file = true) {
    const int error_number = !is_file ? (S_ISDIR(st.st_mode) ? EISDIR : 0) : errno;
    const std::string reason = !is_file ? describe_not_regular(st.st_mode) : detail::describe_errno(errno);
    const std::string message = "model: cannot open '" + path + "': " + reason;
    if (error_number == 0) throw std::runtime_error(message);
    throw FileError(message, error_number, path);
  };
  // Only a regular file holds a model; checking first keeps a named pipe
  // from blocking the open.
  if (::stat(path.c_str(), &st) != 0) fail();
  if (!S_ISREG(st.st_mode)) fail(false);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) fail();
  // A rewrite in place holds the file's exclusive lock: the size and bytes
  // are read before it begins or after it ends.
  FileLock lock(fd.get(), F_RDLCK, interrupted);
  if (::fstat(fd.get(), &st) != 0) fail();
  if (!S_ISREG(st.st_mode)) fail(false);
  const auto too_large = [&] {
    throw std::runtime_error("model: '" + path + "' is larger than " + std::to_string(kMaxModelFileBytes >> 30) +
                             " GiB");
  };
  if (static_cast<std::uint64_t>(st.st_size) > kMaxModelFileBytes) too_large();

  // One read of the reported size; the spare byte sees a file that grew.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t fill = 0;
  for (;;) {
    if (fill == bytes.size()) {
      if (bytes.size() > kMaxModelFileBytes) too_large();
      bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, kMaxModelFileBytes + 1));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + fill, bytes.size() - fill);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail();
    }
    if (got == 0) break;
    fill += static_cast<std::size_t>(got);
  }
  bytes.resize(fill);
  return bytes;
}

// Fills `out` in place, so that the document owns every part (see release
// in model_json.hpp).
void bin_mappers_to_json(json& out, const BinMappers& mappers) {
  out = json::array();
  const std::span<const std::string> names = mappers.feature_names();
  for (std::size_t i = 0; i < mappers.size(); ++i) {
    json& element = out.emplace_back(json::object());
    element["name"] = utf8_text(names[i]);  // as the loader reads it (see write_field in model_json.cpp)
    json& cuts = element["cuts"];
    cuts = json::array();
    for (const float c : mappers[i].cuts) cuts.push_back(static_cast<double>(c));
  }
}

// The document of `bytes`, decoded as json::from_msgpack in strict mode does,
// into a value the caller guards (see release in model_json.hpp).
void decode_document(std::span<const std::uint8_t> bytes, json& document) {
  nlohmann::detail::json_sax_dom_parser<json> builder(document, /*allow_exceptions_=*/true);
  json::sax_parse(bytes, &builder, json::input_format_t::msgpack, /*strict=*/true);
}

BinMappers bin_mappers_from_json(const json& stored) {
  internal::require_array(stored);
  std::vector<BinMapper> mappers;
  std::vector<std::string> names;
  mappers.reserve(stored.size());
  names.reserve(stored.size());
  for (const json& element : stored) {
    BinMapper mapper;
    mapper.cuts = internal::read_number_list<float>(element.at("cuts"), "cuts");
    internal::check_bin_mapper(mapper, mappers.size());
    // Stray bytes (a name from an older build's Latin-1 header) as \xNN text.
    std::string name = utf8_text(element.at("name").get<std::string>());
    mappers.push_back(std::move(mapper));
    names.push_back(std::move(name));
  }
  return BinMappers(std::move(mappers), std::move(names));
}

std::uint32_t read_version(const json& stored) {
  if (!stored.is_number() && !stored.is_boolean()) (void)stored.get<std::uint32_t>();  // the library's kind error
  try {
    return internal::read_number<std::uint32_t>(stored, "version");
  } catch (const std::runtime_error&) {
    throw std::runtime_error("model: unsupported format version");
  }
}

// A path that can name no file is refused before any work.
void check_save_path(const std::string& path) {
  if (path.empty()) throw std::runtime_error("model: cannot write ''");
  if (path_defect(path) == PathDefect::nul) {
    throw std::invalid_argument("model: cannot write '" + printable_path(path) + "': the path holds a NUL byte");
  }
}

std::string triple(const DispatchConfig& d) {
  return "(" + printable_text(d.objective_name) + ", " + printable_text(d.grower_name) + ", " +
         printable_text(d.sampler_name) + ")";
}

}  // namespace

SaveRoute save_route(const std::string& path) {
  SaveRoute route;
  // One of this process's descriptors is written through itself whatever
  // it leads to: a regular file behind /dev/stdout is the shell's, opened
  // for this output (perhaps to append), not a file to replace.
  if (const std::optional<int> fd = detail::own_descriptor(path)) {
    route.kind = SaveRoute::Kind::descriptor;
    route.fd = *fd;
    return route;
  }
  // A path that reaches a pipe or a device is written through as it is: the
  // text of a link such as "pipe:[...]" names no file.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    route.kind = SaveRoute::Kind::stream;
    route.path = path;
    return route;
  }
  // Replace the file a link points at, not the link.
  std::optional<std::string> followed = follow_links(path);
  if (!followed) {
    route.error = ELOOP;
    return route;
  }
  const bool exists = ::stat(followed->c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    route.error = EISDIR;
    return route;
  }
  route.kind = exists && !S_ISREG(st.st_mode) ? SaveRoute::Kind::stream : SaveRoute::Kind::file;
  route.path = std::move(*followed);
  return route;
}

void check_save_target(const std::string& path) {
  check_save_path(path);
  const SaveRoute route = save_route(path);
  if (route.kind == SaveRoute::Kind::refused) cannot_write(path, route.error);
  if (route.kind != SaveRoute::Kind::file) return;
  const std::string& target = route.path;
  // The folder that would take the temporary file (see replace_file).
  const std::size_t slash = target.rfind('/');
  if (slash + 1 == target.size()) cannot_write(path, EISDIR);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // The save's own test of a file it would replace or rewrite in place.
    if (::access(target.c_str(), W_OK) != 0) cannot_write(path, errno);
    return;
  }
  // A missing folder, a file where a folder should be, a folder that cannot
  // be searched.
  if (errno != ENOENT) cannot_write(path, errno);
  const std::string folder = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) cannot_write(path, errno);
}

std::vector<std::uint8_t> model_bytes(const IBooster& booster, const BinMappers& bin_mappers, const Config& config) {
  json document = json::object();
  const internal::ReleasedOnExit released(document);
  document["magic"] = kMagic;
  document["version"] = model_format_version;
  to_json(document["config"], config);
  bin_mappers_to_json(document["bin_mappers"], bin_mappers);
  bool done = false;
  bool matched = false;
  internal::save_trees_dispatch(done, config.dispatch, matched, booster, document);
  if (!done || !matched) throw std::runtime_error("model: save_booster: no impl for " + triple(config.dispatch));
  return json::to_msgpack(document);
}

std::vector<std::uint8_t> model_bytes_to_save(const IBooster& booster, const BinMappers& bin_mappers,
                                              const Config& config, const std::string& path) {
  check_save_path(path);
  try {
    return model_bytes(booster, bin_mappers, config);
  } catch (const std::bad_alloc&) {
    // The document and its encoding take a few times the model's size.
    throw OutOfMemory({"model: out of memory while writing '", path, "'"});
  }
}

void write_model_file(const std::string& path, std::span<const std::uint8_t> bytes,
                      const WriteInterrupted& interrupted) {
  check_save_path(path);
  try {
    write_model_bytes(path, bytes, interrupted);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory({"model: out of memory while writing '", path, "'"});
  }
}

void save_booster(const IBooster& booster, const std::string& path, const BinMappers& bin_mappers,
                  const Config& config) {
  write_model_file(path, model_bytes_to_save(booster, bin_mappers, config, path));
}

LoadedBooster load_booster(const std::string& path, const WriteInterrupted& interrupted) {
  if (path_defect(path) == PathDefect::nul) {
    throw std::invalid_argument("model: cannot open '" + printable_path(path) + "': the path holds a NUL byte");
  }
  return load_booster_from_bytes(read_model_bytes(path, interrupted), path);
}

LoadedBooster load_booster_from_bytes(std::span<const std::uint8_t> bytes, const std::string& path) try {
  // Both limits hold before the decoder allocates anything: it recurses per
  // level, and a file of tiny values (empty arrays, one byte each) would
  // take a hundred times its size.
  const internal::DocumentScan scan = internal::scan_document(bytes, internal::kMaxModelNesting);
  if (scan.too_deep) {
    throw std::runtime_error("model: '" + path + "' nests deeper than " +
                             std::to_string(internal::kMaxModelNesting) + " levels");
  }
  const std::uint64_t per_byte = internal::kMaxDecodedBytesPerFileByte;
  if (scan.decoded_bytes > std::max<std::uint64_t>(internal::kDecodedFloorBytes, per_byte * bytes.size())) {
    throw std::runtime_error("model: '" + path + "' would need " + std::to_string(scan.decoded_bytes >> 20) +
                             " MiB to decode, more than " + std::to_string(per_byte) +
                             " bytes per byte of the file; no model file needs that much");
  }
  json document;
  const internal::ReleasedOnExit released(document);
  decode_document(bytes, document);

  if (document.at("magic").get<std::string>() != kMagic) {
    throw std::runtime_error("model: bad magic in '" + path + "'");
  }
  if (read_version(document.at("version")) != model_format_version) {
    throw std::runtime_error("model: unsupported format version");
  }

  LoadedBooster result;
  Config config;
  from_json(document.at("config"), config);
  internal::check_class_count(config);
  result.config = std::move(config);
  result.bin_mappers = bin_mappers_from_json(document.at("bin_mappers"));
  result.booster = make_booster(result.config);

  bool done = false;
  bool matched = false;
  internal::restore_trees_dispatch(done, result.config.dispatch, matched, result.booster.get(), document,
                                   result.bin_mappers.size());
  if (!done || !matched) throw std::runtime_error("model: load_booster: dispatch triple unknown after make_booster");
  return result;
} catch (const json::exception& e) {
  // The decoder's and the document reader's own errors say what is wrong but
  // not with which file (a CSV file given as the model, an empty, truncated
  // or compressed copy): they follow the file's name.
  throw std::runtime_error("model: '" + path + "' is not a model file (or is damaged): " + e.what());
}

void check_continuation(const Config& model_config, const Config& call_config) {
  const DispatchConfig& m = model_config.dispatch;
  const DispatchConfig& c = call_config.dispatch;
  if (m.objective_name != c.objective_name || m.grower_name != c.grower_name || m.sampler_name != c.sampler_name) {
    throw ConfigError("model: cannot continue a " + triple(m) + " model as " + triple(c));
  }
  // Trees of another class count would be read against other classes' scores.
  const std::uint32_t k = model_config.objective.n_classes;
  const std::uint32_t asked = call_config.objective.n_classes;
  if (m.objective_name == "softmax" && k != asked) {
    throw ConfigError("model: cannot continue a " + std::to_string(k) + "-class model as " + std::to_string(asked) +
                      " classes");
  }
}

}  // namespace tavrel::io
