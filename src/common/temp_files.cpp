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
#include <pthread.h>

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
  // While its save creates the file (see TempFileMark::open).
  std::atomic<bool> opening{false};
  std::array<std::atomic<char>, PATH_MAX> path{};
};
static_assert(std::atomic<unsigned>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free &&
              std::atomic<char>::is_always_lock_free && std::atomic<MarkedPath*>::is_always_lock_free &&
              std::atomic<bool>::is_always_lock_free);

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

// Copies the path of a mark of the process `self` into `copy`; false for a
// free mark, another process's, or one that changed meanwhile. Only
// async-signal-safe steps.
bool copy_path(const MarkedPath& mark, pid_t self, char (&copy)[PATH_MAX]) {
  const unsigned version = mark.version.load(std::memory_order_acquire);
  if (version % 2 != 0 || mark.owner.load(std::memory_order_relaxed) != self) return false;
  std::size_t i = 0;
  while (i < PATH_MAX && (copy[i] = mark.path[i].load(std::memory_order_relaxed)) != '\0') ++i;
  std::atomic_thread_fence(std::memory_order_acquire);
  return i < PATH_MAX && mark.version.load(std::memory_order_relaxed) == version;
}

// Removes the files of the process's own marks.
void unlink_marked_files(pid_t self) {
  char path[PATH_MAX];
  for (const MarkedPath* mark = g_marks.load(std::memory_order_acquire); mark != nullptr;
       mark = mark->next.load(std::memory_order_acquire)) {
    if (copy_path(*mark, self, path)) ::unlink(path);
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

// The holding steps and marked files alive, which need the handler to
// stand in for a default action, and the signals whose default action it
// replaces for the time being. Only under the lock.
std::mutex g_lock;
int g_stand_in_users = 0;
std::array<bool, kTerminating.size()> g_replaced{};

// Only async-signal-safe calls: getpid, unlink, sigaction, pthread_sigmask,
// raise, _exit. While a step of this process holds the signals back, the
// signal is only noted, and acts when the last such step ends; else this
// process's marked files go, then the signal acts as its default would.
void on_terminating_signal(int sig) {
  const int saved = errno;
  const pid_t self = ::getpid();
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
  unlink_marked_files(self);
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

// The steps of the calling thread that hold the signals back.
thread_local int t_holds = 0;

// How long an exit waits for the rewrites in place under way on other
// threads (and for files being created): long enough for a large model on
// slow storage, bounded for storage that hangs.
constexpr std::chrono::seconds kExitWait{60};

bool exiting_elsewhere() {
  return g_exiting.load() && ::pthread_equal(g_exiting_thread.load(), ::pthread_self()) == 0;
}

// Run by exit, before the process ends with the threads that still save:
// the rewrites in place under way on them end first, so that their files
// hold the new model whole, and the temporary files of the saves that will
// not end go (each save's own failure path would remove its file, but the
// process ends first).
void end_saves_at_exit() noexcept {
  g_exiting_thread.store(::pthread_self());
  g_exiting.store(true);
  const auto deadline = std::chrono::steady_clock::now() + kExitWait;
  const auto wait_for = [&](auto&& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_for([] { return g_holders.load() <= t_holds; });
  const pid_t self = ::getpid();
  // No mark changes owner meanwhile; a file being created is waited for,
  // so that it does not appear after its mark was looked at.
  const std::lock_guard lock(g_lock);
  char path[PATH_MAX];
  for (MarkedPath* mark = g_marks.load(); mark != nullptr; mark = mark->next.load()) {
    if (mark->owner.load() != self) continue;
    wait_for([mark] { return !mark->opening.load(); });
    if (copy_path(*mark, self, path)) ::unlink(path);
  }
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
    mark->opening.store(false);
    set_mark(*mark, 0, nullptr);
  }
  g_stand_in_users = 0;
  restore_default_actions();
  g_lock.unlock();
}

// Registered when the library loads, before any thread can take the lock.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &release_in_child) == 0;
[[maybe_unused]] const bool exit_handler_registered = std::atexit(&end_saves_at_exit) == 0;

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
  // Counted before the look, so that an exit that begins now waits for it.
  refused_ = exiting_elsewhere();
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

int TempFileMark::open(int flags, mode_t mode) noexcept {
  // Set before the look, so that an exit that begins now waits for the
  // file to be there before it removes it.
  if (mark_ != nullptr) mark_->opening.store(true);
  int fd = -1;
  if (exiting_elsewhere()) {
    errno = ECANCELED;
  } else {
    fd = ::open(path_.c_str(), flags, mode);
  }
  const int saved = errno;
  if (mark_ != nullptr) mark_->opening.store(false);
  errno = saved;
  return fd;
}

}  // namespace detail

namespace process {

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
