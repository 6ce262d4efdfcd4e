#pragma once
// Temporary files that a terminating signal removes, and the signals of a
// command that writes files.
//
// A save writes a temporary file beside its target and renames it over the
// target at the end. Ended by a signal in between, the process would leave
// the temporary file behind, so SIGINT, SIGTERM and SIGHUP remove the marked
// files first: through the command's handler (prepare_signals_for_writing),
// or, where their action is the default one, through a handler that stands
// in for it while a file is marked. Once such a signal is to end the
// process, no save creates a file or begins a rewrite in place any more,
// on any thread. A process that exits (the end of main, an interpreter that
// ends while a daemon thread saves) first lets the rewrites in place under
// way on other threads end, and removes the marked files of the saves that
// will not end.

#include <string>

#include <signal.h>
#include <sys/types.h>

namespace tavrel::detail {

struct MarkedPath;

// Marks `path` for removal by a terminating signal while this object lives:
// SIGINT, SIGTERM or SIGHUP then removes the file and ends the process as
// it would have. Where such a signal's action is the default one, a handler
// that does so stands in for it meanwhile; a program's own handler
// (Python's) is left as it is. Every file of every save under way is
// marked, however many there are (std::bad_alloc where no room is left for
// one more mark); only a path longer than a path can be goes unmarked (it
// is still removed by the save's own failure path). A child forked
// meanwhile owns no marked file: its signals act as they did before the
// mark.
class TempFileMark {
 public:
  explicit TempFileMark(const std::string& path);
  ~TempFileMark();
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;

  // Creates the marked file: ::open(path, flags, mode), or -1 with errno
  // ECANCELED once the process has begun to exit on another thread, or a
  // terminating signal that ends it has come, where the file would be left
  // behind by the end of the process.
  int open(int flags, mode_t mode) noexcept;

  // Whether the end of the process (the exit step, or a terminating signal
  // on another thread) removed the file: the save is cut off, and must say
  // so rather than report the file it then misses.
  bool removed_at_the_end() const noexcept;

 private:
  std::string path_;
  MarkedPath* mark_ = nullptr;
  pid_t process_;
};

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, for a step that
// must not be cut short (a file rewritten in place, from its reservation
// to its fsync): where the signal would end the process (its default
// action, or the handler of prepare_signals_for_writing), it acts once the
// last such step ends. Other threads of the process may take a signal sent
// to the process meanwhile: where the action is the default one, a handler
// that notes the signal stands in for the time being. A program's own
// handler (Python's, which only notes the signal) is left as it is: on
// another thread it runs at once. A child forked meanwhile does not hold
// its signals, also before its fork handler has run. An exit on another
// thread waits for the step to end (up to a minute).
class TerminatingSignalsHeld {
 public:
  TerminatingSignalsHeld() noexcept;
  ~TerminatingSignalsHeld();
  TerminatingSignalsHeld(const TerminatingSignalsHeld&) = delete;
  TerminatingSignalsHeld& operator=(const TerminatingSignalsHeld&) = delete;

  // The process has begun to exit on another thread, which waits for no
  // step that begins now, or a terminating signal that ends it has come,
  // which acts once the steps under way end: the step must not begin.
  bool refused() const noexcept { return refused_; }

 private:
  sigset_t saved_mask_;
  pid_t process_;
  bool refused_ = false;
};

}  // namespace tavrel::detail

namespace tavrel::process {

// The end of the process: the rewrites in place under way on other threads
// end (waited for up to a minute; one line on standard error says so),
// the marked temporary files of the saves that will not end go, and saves
// that other threads begin from then on are refused (ECANCELED). Meanwhile
// SIGINT, SIGTERM and SIGHUP are held back, whatever their action, and act
// as they would have once the files are whole. Runs at exit (registered
// when the library loads); a host that may end the process without exit
// (an interpreter that ends by raising SIGINT after its finalization, a
// child that multiprocessing ends with os._exit) runs it itself, on the
// thread that ends the process. The thread that runs it
// goes on saving as before.
void end_saves_before_exit() noexcept;

// A host that ran end_saves_before_exit and went on (a program that embeds
// an interpreter, ends it, and starts another, which loads the module
// anew): the saves of every thread go on as before the exit step. Only
// while no other thread saves.
void saves_go_on_after_exit() noexcept;

// For a command-line program, at the start of main. SIGPIPE and SIGXFSZ are
// ignored: a write to a pipe whose reader left, or past the file-size
// limit (ulimit -f), then fails with EPIPE or EFBIG and is reported as any
// failed write is, instead of ending the program without a word. SIGINT,
// SIGTERM and SIGHUP, unless ignored already (nohup, a background job),
// first remove the marked temporary files, then end the program as they
// would have; while a step holds them back (TerminatingSignalsHeld), they
// wait until it ends. Where the default action would not end it (the first
// process of a PID namespace, a container's without an init, ignores it),
// the program exits with status 128 + the signal's number.
void prepare_signals_for_writing();

}  // namespace tavrel::process
