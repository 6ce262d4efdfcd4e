#pragma once
// The model file: one MessagePack map holding "magic" ("tavrel01"),
// "version" (7), "config", "bin_mappers", "trees" and the initial score(s).
// A model file is the input that strangers hand to users, so the reader
// refuses, with an exception and without crashing, anything later
// operations could not walk safely.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "booster/ibooster.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"

namespace tavrel::io {

// The one format version written and accepted.
inline constexpr std::uint32_t model_format_version = 7;

// Larger files are refused before they are read.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{4} << 30;

// The byte of a model file that a rewrite in place locks (exclusive) and a
// load locks (shared), with an open file description's record lock: far
// past any model's end, out of the way of flock and of record locks on the
// file's bytes that callers may hold themselves.
inline constexpr std::int64_t kModelFileLockByte = std::int64_t{1} << 62;

struct LoadedBooster {
  std::unique_ptr<IBooster> booster;  // built by make_booster from `config`, trees restored
  BinMappers bin_mappers;
  Config config;  // as stored; parallel.device_id is 0
};

// Writes the model to `path`. The document is built and encoded first; the
// bytes go to a new file in the target's folder that replaces the target
// only once every byte is written and the file is closed, so a failed save
// leaves an existing file as it was. A file that may be written but not
// replaced (the rename gets EBUSY on a file bind-mounted into place, or the
// folder refuses the new file) is rewritten in place instead, one such
// rewrite of the file at a time (an exclusive lock, see
// kModelFileLockByte), with room for every byte made certain first and
// SIGINT, SIGTERM and SIGHUP held back until it is whole: there only an
// error part-way through the writing can
// damage the old file. Throws std::runtime_error
// "model: save_booster: no impl for (<objective>, <grower>, <sampler>)" when
// the booster is not exactly the class `config.dispatch` names, and
// "model: cannot write '<path>': <the system's reason>" (a FileError with
// that errno) for any failure to write (an empty path is refused as "model: cannot write ''" before any
// work), "model: no process reads the named pipe
// '<path>' (waited 5 s)" for a named pipe without a reader;
// std::invalid_argument "model: cannot write '<path>': the path holds a NUL
// byte" (the byte shown as \0) likewise; OutOfMemory, a std::bad_alloc,
// "model: out of memory while writing '<path>'" when memory runs out. A
// path that reaches a pipe or a device is written through in place, and a
// path naming one of the process's own descriptors (/dev/stdout, /dev/fd/N)
// through that descriptor, whatever it leads to (detail::own_descriptor).
// Every string is stored as the loader reads it: UTF-8, a stray byte (a
// path given as Latin-1 bytes) as its \xNN text.
// The new file is private while it fills, and ends with the replaced
// file's owner and group (where the process may give them), access ACL and
// mode, or, where nothing is replaced, with the mode and ACL a plain create
// gives.
void save_booster(const IBooster& booster, const std::string& path, const BinMappers& bin_mappers,
                  const Config& config);

// Where a save to `path` sends the bytes, decided before any is written.
// The writer follows it, and a command that must keep its own lines out of
// the model's stream asks it the same question.
struct SaveRoute {
  enum class Kind {
    descriptor,  // one of the process's own descriptors, `fd`, written through itself
    stream,      // a pipe or device at `path`, written as it is
    file,        // a regular file at `path` (links followed), existing or not
    refused,     // nothing can take the bytes; `error` is the errno to report
  };
  Kind kind = Kind::refused;
  int fd = -1;
  std::string path;
  int error = 0;
};
SaveRoute save_route(const std::string& path);

// Refuses, with the error a save to `path` would end with, a target that no
// save can write, and creates nothing: a path a save refuses before any work
// (empty, NUL), a folder that is missing or not a folder, a directory, a
// new file in a folder the process may not add to, an existing file it may
// not write. Pipes, devices, the process's own descriptors and writable
// files (replaced, or rewritten in place where the folder refuses) pass, as
// the save takes them; what only the writing shows (a full disk) is left to
// the save. A command that would train before it saves asks first.
void check_save_target(const std::string& path);

// Called before each write of a save and before each of its waits (for a
// named pipe's reader, for another rewrite in place of the file), and
// before a load waits for a rewrite in place of the file; so also after
// each write or wait that a signal cut short (EINTR, or a write that took
// only part of the bytes), before the work goes on. It may throw to end the
// save or load, which then removes its temporary file and lets the
// exception through. A program whose signal handlers only note the signal
// (Python's) runs them here, so that one Ctrl-C stops a save into a pipe
// that nobody reads.
using WriteInterrupted = std::function<void()>;

// save_booster in its two steps, for a caller that encodes under a lock
// and writes without it: the bytes to save to `path`, with the path's
// checks and the encoding's errors, then the writing with its own.
std::vector<std::uint8_t> model_bytes_to_save(const IBooster& booster, const BinMappers& bin_mappers,
                                              const Config& config, const std::string& path);
void write_model_file(const std::string& path, std::span<const std::uint8_t> bytes,
                      const WriteInterrupted& interrupted = {});

// The bytes save_booster writes (same errors, but for writing).
std::vector<std::uint8_t> model_bytes(const IBooster& booster, const BinMappers& bin_mappers, const Config& config);

// Reads a model file. Throws std::invalid_argument "model: cannot open
// '<path>': the path holds a NUL byte", std::runtime_error "model: cannot
// open '<path>': <the system's reason>" for a path that is not a readable
// regular file ("Is a directory", "not a regular file" for what exists but
// is not one; a FileError with the errno where the system gave one, EISDIR
// for a directory), "model: bad magic in
// '<path>'", "model: unsupported format version", "model: ..." for a
// document too deeply nested, a number its field cannot hold, a tree or bin
// mapper later operations could not walk, or a softmax model of more than
// kMaxClasses classes; "model: '<path>' is not a model file (or is damaged):
// <the JSON library's message>" for undecodable bytes (another kind of file,
// an empty, truncated or compressed copy), missing keys and values of the
// wrong kind; and make_booster's errors for the stored configuration. Stray
// bytes in the file's text (not UTF-8) load as their \xNN text. A file being
// rewritten in place by another save (see save_booster) is read once that
// rewrite ends: the reader holds a shared lock while it reads (a file or
// file system without locks, or one whose lock byte someone else's lock to
// the end of the file covers, is read unlocked); `interrupted` serves that
// wait as a save's.
LoadedBooster load_booster(const std::string& path, const WriteInterrupted& interrupted = {});

// Decodes a model file's bytes exactly as load_booster does once it has read
// them; `name` stands for the path in the messages.
LoadedBooster load_booster_from_bytes(std::span<const std::uint8_t> bytes, const std::string& name);

// Continuing `model_config`'s model under `call_config` would grow trees of
// another combination on its scores: ConfigError "model: cannot continue a
// (<o>, <g>, <s>) model as (<o>, <g>, <s>)" unless the three names agree,
// and for softmax "model: cannot continue a <k>-class model as <n> classes"
// unless objective.n_classes agrees.
void check_continuation(const Config& model_config, const Config& call_config);

}  // namespace tavrel::io
