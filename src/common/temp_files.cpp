#include "common/temp_files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>

#include <unistd.h>

namespace tavrel {
namespace detail {

// A marked path in storage the signal handler may read: no allocation, no
// lock. The marks form a list that only grows, one mark per save under way
// at its busiest: a mark whose save has ended serves the next one, and none
// is ever freed, so the handler may walk the list while other threads mark
// and unmark files. A mark is free (owner 0) or marked by the process
// `owner`: a child forked meanwhile inherits the mark but not the file, and
// frees the mark in its fork handler. `version` is odd while the path or
// the owner changes, so that the handler takes a path only when the version
// was even and the same before and after its copy: a mark ended and taken
// again meanwhile would give it parts of two paths.
struct MarkedPath {
  std::atomic<MarkedPath*> next{nullptr};
  std::atomic<unsigned> version{0};
  std::atomic<pid_t> owner{0};
  // The thread that creates the file, while it does (see
  // TempFileMark::open); 0 otherwise, which no thread's id is.
  std::atomic<pthread_t> opener{0};
  // The version whose file an exit or a signal removed, so that the save
  // it belonged to tells its end from a file that went missing. Odd (no
  // version a mark holds) when none was removed.
  std::atomic<unsigned> removed{1};
  std::array<std::atomic<char>, PATH_MAX> path{};
};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<char>::is_always_lock_free && std::atomic<MarkedPath*>::is_always_lock_free &&
              std::atomic<pthread_t>::is_always_lock_free);

}  // namespace detail

namespace {

using detail::MarkedPath;

// The newest mark; marks join at the head, under g_lock.
std::atomic<MarkedPath*> g_marks{nullptr};

// Gives `mark` to `owner` (0 frees it) with `path`; under g_lock, or in a
// child's fork handler.
void set_mark(MarkedPath& mark, pid_t owner, const char* path) {
  const unsigned version = mark.version.load(std::memory_order_relaxed);
  mark.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  if (path != nullptr) {
    std::size_t i = 0;
    do {
      mark.path[i].store(path[i], std::memory_order_relaxed);
    } while (path[i++] != '\0');
  }
  mark.owner.store(owner, std::memory_order_relaxed);
  mark.version.store(version + 2, std::memory_order_release);
}

// Copies the path of a mark of the process `self` into `copy`, and gives
// the version it was copied at; false for a free mark, another process's,
// or one that changed meanwhile. Only async-signal-safe steps.
bool copy_path(const MarkedPath& mark, pid_t self, char (&copy)[PATH_MAX], unsigned& copied_at) {
  const unsigned version = mark.version.load(std::memory_order_acquire);
  if (version % 2 != 0 || mark.owner.load(std::memory_order_relaxed) != self) return false;
  std::size_t i = 0;
  while (i < PATH_MAX && (copy[i] = mark.path[i].load(std::memory_order_relaxed)) != '\0') ++i;
  std::atomic_thread_fence(std::memory_order_acquire);
  copied_at = version;
  return i < PATH_MAX && mark.version.load(std::memory_order_relaxed) == version;
}

// How long an exit waits for the rewrites in place under way on other
// threads, and an exit or a signal for the files being created: long
// enough for a large model on slow storage, bounded for storage that hangs.
constexpr int kWaitSeconds = 60;

// A moment from now, and whether it has come; async-signal-safe.
timespec seconds_from_now(int seconds) {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds;
  return t;
}
bool has_come(const timespec& moment) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > moment.tv_sec || (now.tv_sec == moment.tv_sec && now.tv_nsec >= moment.tv_nsec);
}

// Removes the files of the process's own marks. Called once no file may be
// created any more (see refused_here): a file that another thread is
// creating is waited for (until `deadline`), so that it does not appear
// after its mark was looked at; this thread, interrupted by a signal
// around its own creating call, has either made the file, which goes, or
// will not. A mark that changes meanwhile belonged to a save that has
// ended (its file renamed or removed) or to one that is refused. Only
// async-signal-safe steps: the signal handler runs it.
void remove_marked_files(pid_t self, const timespec& deadline) {
  const pthread_t thread = ::pthread_self();
  char path[PATH_MAX];
  for (MarkedPath* mark = g_marks.load(); mark != nullptr; mark = mark->next.load()) {
    if (mark->owner.load() != self) continue;
    for (pthread_t opener; (opener = mark->opener.load()) != 0 && ::pthread_equal(opener, thread) == 0 &&
                           !has_come(deadline);) {
      (void)::poll(nullptr, 0, 1);
    }
    unsigned version = 0;
    if (!copy_path(*mark, self, path, version)) continue;
    // Noted first: the save may find its file gone as soon as it is. A mark
    // taken again since the copy has another version, which this misses.
    mark->removed.store(version);
    ::unlink(path);
  }
}

constexpr std::array<int, 3> kTerminating = {SIGINT, SIGTERM, SIGHUP};

// Steps that hold the terminating signals back (TerminatingSignalsHeld),
// the first signal held meanwhile, and the process they belong to (a child
// forked during a step inherits the count until its fork handler clears
// it). Read by the handler. Sequentially consistent: the handler's note and
// the last step's end must not both miss each other.
std::atomic<int> g_holders{0};
std::atomic<int> g_held{0};
std::atomic<pid_t> g_holding_process{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The process that a terminating signal ends, once the handler has noted
// it: from then on, no save of it creates a temporary file or begins a
// rewrite in place, on any thread, so that the files the handler removes
// are all there are, and the rewrites under way are the last ones it waits
// for. A child forked meanwhile is another process.
std::atomic<pid_t> g_ending_process{0};

// The holding steps and marked files alive, which need the handler to
// stand in for a default action, and the signals whose default action it
// replaces for the time being. Only under the lock.
std::mutex g_lock;
int g_stand_in_users = 0;
std::array<bool, kTerminating.size()> g_replaced{};

// Only async-signal-safe calls: getpid, pthread_self, clock_gettime, poll,
// unlink, sigaction, pthread_sigmask, raise, _exit; atomics, no lock. The
// signal ends the process: no save begins from here on. While a step of
// this process holds the signals back, the signal is only noted, and acts
// when the last such step ends; else this process's marked files go, then
// the signal acts as its default would.
void on_terminating_signal(int sig) {
  const int saved = errno;
  const pid_t self = ::getpid();
  g_ending_process.store(self);
  if (g_holders.load() > 0 && g_holding_process.load() == self) {
    int none = 0;
    g_held.compare_exchange_strong(none, sig);
    // The last step may have ended between the two lines above and found
    // nothing noted: then the signal acts here, or it would be lost.
    if (g_holders.load() > 0 || g_held.exchange(0) == 0) {
      errno = saved;
      return;
    }
  }
  remove_marked_files(self, seconds_from_now(kWaitSeconds));
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(sig, &plain, nullptr);
  // Unblocked, the signal takes its default action before raise returns.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Still here: the default action ignores the signal, as it does in the
  // first process of a PID namespace. The files are gone and the signal
  // asked for the end, so the process ends, as a shell reports a signal.
  ::_exit(128 + sig);
}

sigset_t terminating_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kTerminating) sigaddset(&set, sig);
  return set;
}

// Under g_lock. The first user makes the handler stand in for every default
// action among the terminating signals. Not in the first process of a PID
// namespace: the default action ignores them there, so there is nothing to
// stand in for.
void add_stand_in_user() {
  if (g_stand_in_users++ > 0 || ::getpid() == 1) return;
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kTerminating[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction standing_in {};
    standing_in.sa_handler = on_terminating_signal;
    standing_in.sa_mask = terminating_set();
    standing_in.sa_flags = SA_RESTART;
    g_replaced[i] = ::sigaction(kTerminating[i], &standing_in, nullptr) == 0;
  }
}

// Under g_lock: the default actions come back where the handler stood in,
// unless someone set another action meanwhile.
void restore_default_actions() {
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    if (!std::exchange(g_replaced[i], false)) continue;
    struct sigaction current {};
    if (::sigaction(kTerminating[i], nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        current.sa_handler != on_terminating_signal) {
      continue;
    }
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    ::sigaction(kTerminating[i], &plain, nullptr);
  }
}

void drop_stand_in_user() {
  if (--g_stand_in_users == 0) restore_default_actions();
}

// The end of the process (exit, on the thread that calls it): from then
// on, a rewrite in place or a temporary file on another thread would be cut
// off or left behind when the process ends, so none begins there. The
// thread that exits goes on saving as before: its saves end before the
// process does.
std::atomic<bool> g_exiting{false};
std::atomic<pthread_t> g_exiting_thread{};
timespec g_exit_deadline{};  // set by the first thread to exit

// The steps of the calling thread that hold the signals back.
thread_local int t_holds = 0;

bool exiting_elsewhere() {
  return g_exiting.load() && ::pthread_equal(g_exiting_thread.load(), ::pthread_self()) == 0;
}

// Whether a save that begins on this thread now must not create its file
// or begin its rewrite: the process ends.
bool refused_here() { return exiting_elsewhere() || g_ending_process.load() == ::getpid(); }

// While an exit waits, a program's own handler of a terminating signal
// (Python's, which only notes the signal for a thread that will never look
// again; one that ends the process at once) gives way to one that notes
// the signal; the exit hands it on to the program's handler once the
// files are whole. The replaced actions are kept here, under g_lock.
std::array<struct sigaction, kTerminating.size()> g_program_actions{};
std::array<bool, kTerminating.size()> g_program_replaced{};
std::atomic<int> g_exit_noted{0};
std::atomic<bool> g_exit_noting{false};

void note_during_exit(int sig) {
  int none = 0;
  g_exit_noted.compare_exchange_strong(none, sig);
  // The exit has taken back its stand-in meanwhile and may have missed
  // the note: the signal goes on to the program's handler from here.
  if (!g_exit_noting.load()) {
    if (const int noted = g_exit_noted.exchange(0)) ::raise(noted);
  }
}

bool is_handler(const struct sigaction& action, void (*handler)(int)) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == handler;
}

// Under g_lock.
void stand_in_for_program_handlers() {
  g_exit_noting.store(true);
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kTerminating[i], nullptr, &current) != 0) continue;
    if (is_handler(current, SIG_DFL) || is_handler(current, SIG_IGN) || is_handler(current, on_terminating_signal) ||
        is_handler(current, note_during_exit)) {
      continue;
    }
    struct sigaction noting {};
    noting.sa_handler = note_during_exit;
    noting.sa_mask = terminating_set();
    noting.sa_flags = SA_RESTART;
    g_program_actions[i] = current;
    g_program_replaced[i] = ::sigaction(kTerminating[i], &noting, nullptr) == 0;
  }
}

// Under g_lock, or in a child's fork handler: the program's handlers come
// back, unless someone set another action meanwhile.
void restore_program_handlers() {
  g_exit_noting.store(false);
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    if (!std::exchange(g_program_replaced[i], false)) continue;
    struct sigaction current {};
    if (::sigaction(kTerminating[i], nullptr, &current) == 0 && is_handler(current, note_during_exit)) {
      ::sigaction(kTerminating[i], &g_program_actions[i], nullptr);
    }
  }
}

// The terminating signals during an exit's wait, whatever their action:
// the command's handler and the stand-in for a default action only note
// them while the exit holds them as a rewrite does (TerminatingSignalsHeld),
// and a program's handler gives way to note_during_exit. Once the exit has
// removed the files, a signal noted meanwhile acts as it would have.
class ExitHoldsSignals {
 public:
  ExitHoldsSignals() noexcept {
    const std::lock_guard lock(g_lock);
    stand_in_for_program_handlers();
  }
  ~ExitHoldsSignals() {
    {
      const std::lock_guard lock(g_lock);
      restore_program_handlers();
    }
    if (const int noted = g_exit_noted.exchange(0)) ::raise(noted);
  }
  ExitHoldsSignals(const ExitHoldsSignals&) = delete;
  ExitHoldsSignals& operator=(const ExitHoldsSignals&) = delete;
};

// One line on standard error, as the exit begins to wait for a rewrite: a
// process that does not end at once says why.
void say_exit_waits() {
  static constexpr char kLine[] =
      "model: the process ends once the model file being rewritten in place on another thread is whole "
      "(waiting at most 60 s)\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

// A child forked while a step held the signals, or while a file was
// marked, has no such step and owns no such file: its signals act as they
// did before. (Until this runs, the handler already tells the child from
// its parent by the process id.)
void lock_before_fork() noexcept { g_lock.lock(); }
void unlock_in_parent() noexcept { g_lock.unlock(); }
void release_in_child() noexcept {
  g_holders.store(0);
  g_held.store(0);
  t_holds = 0;
  g_exiting.store(false);
  // The parent's marks end in the parent; left here, they would hold its
  // paths for good. No mark is being written: marking happens under the
  // lock held across the fork.
  for (MarkedPath* mark = g_marks.load(); mark != nullptr; mark = mark->next.load()) {
    mark->opener.store(0);
    set_mark(*mark, 0, nullptr);
  }
  g_stand_in_users = 0;
  restore_default_actions();
  // An exit on another thread of the parent does not end the child.
  restore_program_handlers();
  g_exit_noted.store(0);
  g_ending_process.store(0);
  g_lock.unlock();
}

// Registered when the library loads, before any thread can take the lock.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &release_in_child) == 0;
[[maybe_unused]] const bool exit_handler_registered = std::atexit(&process::end_saves_before_exit) == 0;

}  // namespace

namespace detail {

TerminatingSignalsHeld::TerminatingSignalsHeld() noexcept : process_(::getpid()) {
  // This thread first: a signal sent to it alone (or to the process, with
  // no other thread to take it) waits in its mask.
  const sigset_t set = terminating_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
  // Other threads would take a signal sent to the process: there it is
  // noted by the handler. A default action (ending the process) cannot be
  // held back, so it gives way to the handler for the time being.
  const std::lock_guard lock(g_lock);
  g_holding_process.store(process_);
  g_holders.fetch_add(1);
  ++t_holds;
  add_stand_in_user();
  // Counted before the look, so that an exit that begins now waits for it,
  // and a signal noted now acts once it ends.
  refused_ = refused_here();
}

TerminatingSignalsHeld::~TerminatingSignalsHeld() {
  int held = 0;
  // In a child forked by this thread during the step, the fork handler has
  // cleared what the step held.
  if (::getpid() == process_) {
    const std::lock_guard lock(g_lock);
    --t_holds;
    if (g_holders.fetch_sub(1) == 1) held = g_held.exchange(0);
    drop_stand_in_user();
  }
  // A signal that waited in this thread's mask acts here, one noted by the
  // handler once raised again.
  ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  if (held != 0) ::raise(held);
}

TempFileMark::TempFileMark(const std::string& path) : path_(path), process_(::getpid()) {
  const std::lock_guard lock(g_lock);
  add_stand_in_user();
  if (path.size() >= PATH_MAX) return;
  MarkedPath* free_mark = nullptr;
  for (MarkedPath* mark = g_marks.load(); mark != nullptr && free_mark == nullptr; mark = mark->next.load()) {
    if (mark->owner.load() == 0) free_mark = mark;
  }
  if (free_mark != nullptr) {
    set_mark(*free_mark, process_, path.c_str());
    mark_ = free_mark;
    return;
  }
  // Never freed: the handler may be reading it at any time.
  std::unique_ptr<MarkedPath> fresh;
  try {
    fresh = std::make_unique<MarkedPath>();
  } catch (...) {
    drop_stand_in_user();
    throw;
  }
  set_mark(*fresh, process_, path.c_str());
  fresh->next.store(g_marks.load());
  mark_ = fresh.release();
  g_marks.store(mark_);
}

TempFileMark::~TempFileMark() {
  // In a child forked by this thread meanwhile, the mark stays the parent's.
  if (::getpid() != process_) return;
  const std::lock_guard lock(g_lock);
  if (mark_ != nullptr) set_mark(*mark_, 0, nullptr);
  drop_stand_in_user();
}

bool TempFileMark::removed_at_the_end() const noexcept {
  return mark_ != nullptr && mark_->removed.load() == mark_->version.load();
}

int TempFileMark::open(int flags, mode_t mode) noexcept {
  // Set before the look, so that an exit or a signal that begins now waits
  // for the file to be there before it removes it.
  if (mark_ != nullptr) mark_->opener.store(::pthread_self());
  int fd = -1;
  if (refused_here()) {
    errno = ECANCELED;
  } else {
    fd = ::open(path_.c_str(), flags, mode);
  }
  const int saved = errno;
  if (mark_ != nullptr) mark_->opener.store(0);
  errno = saved;
  return fd;
}

}  // namespace detail

namespace process {

void end_saves_before_exit() noexcept {
  g_exiting_thread.store(::pthread_self());
  // One bound for the whole end, which may run this twice (an interpreter's
  // last step, then exit).
  if (!g_exiting.exchange(true)) g_exit_deadline = seconds_from_now(kWaitSeconds);
  const timespec deadline = g_exit_deadline;
  // Declared in this order, so that a signal noted meanwhile acts once
  // the files are whole, under its own action.
  const ExitHoldsSignals program_handlers;
  const detail::TerminatingSignalsHeld held;
  if (g_holders.load() > t_holds) say_exit_waits();
  while (g_holders.load() > t_holds && !has_come(deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  remove_marked_files(::getpid(), deadline);
}

void saves_go_on_after_exit() noexcept { g_exiting.store(false); }

void prepare_signals_for_writing() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  ::sigaction(SIGXFSZ, &ignore, nullptr);

  struct sigaction cleanup {};
  cleanup.sa_handler = on_terminating_signal;
  sigemptyset(&cleanup.sa_mask);
  cleanup.sa_flags = SA_RESTART;
  for (const int sig : kTerminating) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &cleanup, nullptr);
  }
}

}  // namespace process
}  // namespace tavrel
