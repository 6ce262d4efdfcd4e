#include "common/temp_files.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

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

// Only async-signal-safe calls: unlink, sigaction, raise.
void remove_marked_then_end(int sig) {
  const int saved = errno;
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

}  // namespace

namespace detail {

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
  cleanup.sa_handler = remove_marked_then_end;
  sigemptyset(&cleanup.sa_mask);
  cleanup.sa_flags = SA_RESTART;
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &cleanup, nullptr);
  }
}

}  // namespace process
}  // namespace tavrel
