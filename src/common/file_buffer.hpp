#pragma once
// Whole-file reading shared by the text readers and the configuration loader,
// and the opening of outputs, which may be named pipes too.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/expected.hpp"

namespace tavrel::detail {

// The bytes of one file, read with a single bulk read where the size is known.
struct FileBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::string_view view() const { return {bytes.get(), size}; }
};

enum class ReadFailure {
  cannot_open,  // missing, unreadable, a directory or socket, or a read error part-way
  too_long,     // still not at its end after the limit
  no_writer,    // a named pipe that no process opened for writing within the wait
};

// A failure and, for cannot_open, the system's reason: the errno of the
// call that failed (EISDIR for a directory), 0 for a path holding a NUL byte.
struct ReadError {
  ReadFailure kind;
  int error_number = 0;
  // Implicit, so that a bare failure stands for itself.
  ReadError(ReadFailure k, int e = 0) : kind(k), error_number(e) {}
  friend bool operator==(const ReadError& a, ReadFailure b) { return a.kind == b; }
};

// Data arriving through a stream (a pipe, a device) is read up to this many
// bytes; larger data belongs in a regular file.
inline constexpr std::size_t kMaxStreamBytes = std::size_t{4} << 30;

// How long a named pipe without a writer is given for one to come (a
// producer started beside the reader may open its end a little later).
inline constexpr std::chrono::milliseconds kPipeWriterWait{5000};

// The whole content of `path`. A regular file is read to its end whatever
// its size; anything else readable (a pipe, a device such as /dev/zero that
// never ends) stops with too_long once more than `stream_limit` bytes came.
// A named pipe is opened without waiting for a writer: one connected (or
// arriving within `writer_wait`) is read as usual, however slowly it writes;
// with none the read ends with no_writer instead of blocking for ever.
Expected<FileBuffer, ReadError> read_whole_file(const std::string& path,
                                                std::size_t stream_limit = kMaxStreamBytes,
                                                std::chrono::milliseconds writer_wait = kPipeWriterWait);

// "no process writes to the named pipe '<path>' (waited 5 s)": the message
// of no_writer after the default writer wait.
std::string describe_no_writer(const std::string& path);

enum class OpenFailure {
  cannot_open,  // missing folder, no permission, a directory, ... (errno tells which)
  no_reader,    // a named pipe that no process opened for reading within the wait
};

// A writer gives a named pipe's reader as long to come as a reader gives a writer.
inline constexpr std::chrono::milliseconds kPipeReaderWait = kPipeWriterWait;

// A descriptor of `path` open for writing (O_WRONLY | O_CLOEXEC | `flags`,
// `mode` for a created file), for the caller to close. A named pipe is
// opened without waiting for a reader: one connected (or arriving within
// `reader_wait`) takes the bytes as usual, writes waiting for it however
// slowly it reads; with none the open ends with no_reader instead of
// blocking for ever; `interrupted` (if any) runs before each pause of that
// wait, and may throw to end it (a program whose signal handlers only note
// the signal runs them there). A path that names one of this process's own
// descriptors (own_descriptor) gives a duplicate of it, `flags` unused:
// the bytes go where that descriptor leads, at its offset and with its
// flags (a shell's `>>` appends), as writing to it would.
Expected<int, OpenFailure> open_for_writing(const std::string& path, int flags, mode_t mode = 0666,
                                            std::chrono::milliseconds reader_wait = kPipeReaderWait,
                                            const std::function<void()>& interrupted = {});

// A duplicate of this process's descriptor `own` for writing through it,
// after the text buffered for standard output or error when it is one of
// them; cannot_open (errno set) when `own` is not open.
Expected<int, OpenFailure> duplicate_for_writing(int own);

// The descriptor number that `path` names in this process: /dev/stdin,
// /dev/stdout, /dev/stderr, or N in a folder that is this process's
// descriptor folder or one of its threads' (/dev/fd, /proc/self/fd,
// /proc/thread-self/fd, /proc/<pid or tid>/fd, /proc/<pid>/task/<tid>/fd,
// however spelled: extra slashes, "." and "..", a link to the folder; the
// text alone where no /proc is there to resolve it), N written as
// the kernel writes it (no leading zero), or a chain of symbolic links
// ending at one of them. Opening such a path anew would not reach the
// descriptor itself: a regular file would be opened from its start (and
// replaced by a save), a deleted file or a socket not at all.
std::optional<int> own_descriptor(const std::string& path);

// strerror's text for `error_number` ("No space left on device").
std::string describe_errno(int error_number);

// "cannot open '<path>': <reason>": the system's reason for a cannot_open
// failure of `path` ("the path holds a NUL byte" for one, which is then
// shown as \0).
std::string describe_cannot_open(const std::string& path, int error_number);

// "no process reads the named pipe '<path>' (waited 5 s)": the message of
// no_reader after the default reader wait.
std::string describe_no_reader(const std::string& path);

// "4 GiB", "16 MiB": a byte limit for messages.
std::string describe_limit(std::size_t bytes);

}  // namespace tavrel::detail
