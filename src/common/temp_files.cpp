#include "common/temp_files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include <pthread.h>

#include <unistd.h>

namespace tavrel {
namespace {

// A marked path in storage the signal handler may read: no allocation, no
// lock. A slot is free (0), being written or cleared (1), or marked (2).
struct Slot {
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kFree = 0, kBusy = 1, kMarked = 2;
std::array<Slot, 8> g_slots;

constexpr std::array<int, 3> kTerminating = {SIGINT, SIGTERM, SIGHUP};

// Steps that hold the terminating signals back (TerminatingSignalsHeld),
// the first signal held meanwhile, and the signals whose default action
// was replaced for the time being by on_terminating_signal. The count and
// the held signal are read by the handler; the rest only under the lock.
// Sequentially consistent: the handler's note and the last step's end must
// not both miss each other.
std::atomic<int> g_holders{0};
std::atomic<int> g_held{0};
std::mutex g_hold_lock;
std::array<bool, kTerminating.size()> g_replaced{};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe calls: unlink, sigaction, raise. While a step
// holds the signals back, the signal is only noted, and acts when the last
// such step ends; else the marked files go, then the signal acts as its
// default would.
void on_terminating_signal(int sig) {
  const int saved = errno;
  if (g_holders.load() > 0) {
    int none = 0;
    g_held.compare_exchange_strong(none, sig);
    // The last step may have ended between the two lines above and found
    // nothing noted: then the signal acts here, or it would be lost.
    if (g_holders.load() > 0 || g_held.exchange(0) == 0) {
      errno = saved;
      return;
    }
  }
  for (Slot& slot : g_slots) {
    if (slot.state.load(std::memory_order_acquire) == kMarked) ::unlink(slot.path);
  }
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  ::sigaction(sig, &plain, nullptr);
  // Blocked while this handler runs, the signal takes its default action
  // once the handler returns.
  ::raise(sig);
  errno = saved;
}

sigset_t terminating_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kTerminating) sigaddset(&set, sig);
  return set;
}

// A child forked while a step held the signals has no such step: its
// signals act as they did before the step.
void lock_before_fork() noexcept { g_hold_lock.lock(); }
void unlock_in_parent() noexcept { g_hold_lock.unlock(); }
void release_in_child() noexcept {
  if (g_holders.exchange(0) > 0) {
    for (std::size_t i = 0; i < kTerminating.size(); ++i) {
      if (!std::exchange(g_replaced[i], false)) continue;
      struct sigaction plain {};
      plain.sa_handler = SIG_DFL;
      sigemptyset(&plain.sa_mask);
      ::sigaction(kTerminating[i], &plain, nullptr);
    }
    g_held.store(0);
  }
  g_hold_lock.unlock();
}

// Registered when the library loads, before any thread can take the lock.
[[maybe_unused]] const bool fork_handlers_registered =
    ::pthread_atfork(&lock_before_fork, &unlock_in_parent, &release_in_child) == 0;

}  // namespace

namespace detail {

TerminatingSignalsHeld::TerminatingSignalsHeld() noexcept {
  // This thread first: a signal sent to it alone (or to the process, with
  // no other thread to take it) waits in its mask.
  const sigset_t set = terminating_set();
  ::pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
  // Other threads would take a signal sent to the process: there it is
  // noted by the handler. A default action (ending the process) cannot be
  // held back, so it gives way to the handler for the time being.
  const std::lock_guard lock(g_hold_lock);
  if (g_holders.fetch_add(1) > 0) return;
  for (std::size_t i = 0; i < kTerminating.size(); ++i) {
    struct sigaction current {};
    if (::sigaction(kTerminating[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction holding {};
    holding.sa_handler = on_terminating_signal;
    holding.sa_mask = set;
    holding.sa_flags = SA_RESTART;
    g_replaced[i] = ::sigaction(kTerminating[i], &holding, nullptr) == 0;
  }
}

TerminatingSignalsHeld::~TerminatingSignalsHeld() {
  int held = 0;
  {
    const std::lock_guard lock(g_hold_lock);
    if (g_holders.fetch_sub(1) == 1) {
      for (std::size_t i = 0; i < kTerminating.size(); ++i) {
        if (!std::exchange(g_replaced[i], false)) continue;
        // Unless someone set another action meanwhile.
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
      held = g_held.exchange(0);
    }
  }
  // A signal that waited in this thread's mask acts here, one noted by the
  // handler once raised again.
  ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
  if (held != 0) ::raise(held);
}

TempFileMark::TempFileMark(const std::string& path) noexcept {
  if (path.size() >= PATH_MAX) return;
  for (std::size_t i = 0; i < g_slots.size(); ++i) {
    int expected = kFree;
    if (!g_slots[i].state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
    g_slots[i].state.store(kMarked, std::memory_order_release);
    slot_ = static_cast<int>(i);
    return;
  }
}

TempFileMark::~TempFileMark() {
  if (slot_ >= 0) g_slots[static_cast<std::size_t>(slot_)].state.store(kFree, std::memory_order_release);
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
