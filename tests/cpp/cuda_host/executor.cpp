// The host executor of the CUDA thread model (see executor.hpp).

#include "cuda_host/executor.hpp"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_cuda/fake_cuda_internal.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAVREL_HOST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TAVREL_HOST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(TAVREL_HOST_ASAN)
#define TAVREL_HOST_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(TAVREL_HOST_TSAN)
#define TAVREL_HOST_TSAN 1
#endif
#if defined(TAVREL_HOST_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(TAVREL_HOST_TSAN)
#include <sanitizer/tsan_interface.h>
#endif

// On x86-64 a fiber switch saves the callee-saved registers and swaps stack
// pointers; swapcontext would also make a system call for the signal mask
// at every switch, and kernels switch at every barrier and shuffle.
#if defined(__x86_64__)
#define TAVREL_HOST_ASM_SWITCH 1
extern "C" __attribute__((visibility("hidden"))) void tavrel_cuda_host_switch(void** save_sp, void* load_sp);
asm(R"(
  .pushsection .text
  .globl tavrel_cuda_host_switch
  .hidden tavrel_cuda_host_switch
  .type tavrel_cuda_host_switch, @function
  .p2align 4
tavrel_cuda_host_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size tavrel_cuda_host_switch, .-tavrel_cuda_host_switch
  .popsection
)");
#endif

namespace tavrel::cuda_host {
namespace {

namespace fake = fake_cuda::internal;
namespace rt = cuda_detail::rt;
using Clock = std::chrono::steady_clock;

constexpr unsigned kWarpSize = 32;
// Above every device's opt-in limit (228 KiB); a launch beyond it faults.
constexpr std::size_t kArenaBytes = 256 * 1024;
#if defined(TAVREL_HOST_ASAN)
constexpr std::size_t kStackBytes = 256 * 1024;
#else
constexpr std::size_t kStackBytes = 64 * 1024;
#endif
constexpr unsigned char kSharedFill = 0xFF;  // shared memory starts as garbage
// Guard bytes below every shared array (and after the dynamic array, up to
// the guard page, when its size is not a multiple of the 16-byte alignment).
constexpr unsigned char kSharedGuard = 0xFD;
constexpr std::size_t kSharedGap = 64;
constexpr std::size_t kSharedAlign = 16;

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "cuda host executor: %s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

// Guarded memory (see fake_cuda_internal.hpp) or the end of the test run.
unsigned char* map_guarded(std::size_t bytes) {
  unsigned char* usable = fake::map_guarded(bytes);
  if (usable == nullptr) fatal("cannot map " + std::to_string(bytes) + " bytes between guard pages");
  return usable;
}
using fake::unmap_guarded;

// ---------------------------------------------------------------------------
// Mode and limits.

std::atomic<int> g_mode{-1};
std::atomic<std::int64_t> g_watchdog_ns{-1};

Mode current_mode() {
  int m = g_mode.load(std::memory_order_relaxed);
  if (m < 0) {
    const char* env = std::getenv("TAVREL_CUDA_HOST_THREADS");
    m = env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0 ? 1 : 0;
    g_mode.store(m, std::memory_order_relaxed);
  }
  return m == 1 ? Mode::threads : Mode::fibers;
}

std::int64_t watchdog_ns() {
  std::int64_t ns = g_watchdog_ns.load(std::memory_order_relaxed);
  if (ns < 0) {
    double seconds = 60.0;
    if (const char* env = std::getenv("TAVREL_CUDA_HOST_WATCHDOG"); env != nullptr && std::atof(env) > 0.0) {
      seconds = std::atof(env);
    }
    ns = static_cast<std::int64_t>(seconds * 1e9);
    g_watchdog_ns.store(ns, std::memory_order_relaxed);
  }
  return ns;
}

// ---------------------------------------------------------------------------
// Blocks.

enum class Wait : std::uint8_t { run, block, warp, exited };

struct ThreadRecord {
  Wait wait = Wait::run;
  Site site{};
  unsigned mask = 0;
};

struct WarpState {
  unsigned lanes = 0;   // lanes of the block in this warp
  unsigned exists = 0;  // their mask
  std::uint64_t phase = 0;
  std::uint64_t bank[2][kWarpSize] = {};  // published values, by phase parity
};

struct StaticArray {
  Site site;
  void* ptr;
};

// The shared memory of the blocks a thread launches: the dynamic array ends
// at a guard page, static arrays are carved below it, guard bytes lie below
// each array.
struct Arena {
  unsigned char* low = nullptr;
  Arena() : low(map_guarded(kArenaBytes)) {}
  ~Arena() { unmap_guarded(low, kArenaBytes); }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  unsigned char* end() const { return low + kArenaBytes; }
};

// Guard bytes in a block's shared memory between the arrays below and
// above them: indices into the block's static arrays, or these.
constexpr int kNoArray = -1;
constexpr int kDynamicArray = -2;
struct SharedGuard {
  unsigned char* begin;
  unsigned char* end;
  int below;
  int above;
};

struct Block {
  const char* kernel = "";
  Index3 index;
  cuda_detail::Dim3 dim;
  cuda_detail::Dim3 grid;
  unsigned n = 0;
  bool threaded = false;
  std::vector<ThreadRecord> threads;
  std::vector<WarpState> warps;
  unsigned char* dynamic = nullptr;
  std::size_t dynamic_bytes = 0;
  unsigned char* static_floor = nullptr;
  unsigned char* arena_low = nullptr;
  std::size_t static_bytes = 0;
  std::vector<StaticArray> statics;
  std::vector<SharedGuard> guards;  // the last one lies below the lowest array
  fake::SharedLimits limits;
  unsigned live = 0;  // threads that have not returned
  bool faulted = false;
  std::string fault;
  rt::Status fault_status = rt::kSuccess;
  bool fault_sticky = false;
  std::mutex mutex;  // threads mode
  std::condition_variable cv;
};

thread_local Block* t_block = nullptr;
thread_local unsigned t_index = 0;

std::string triple_text(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "(%u,%u,%u)", x, y, z);
  return buf;
}
std::string text(const Index3& i) { return triple_text(i.x, i.y, i.z); }
std::string text(const cuda_detail::Dim3& d) { return triple_text(d.x, d.y, d.z); }
std::string text(const Site& s) {
  const char* slash = std::strrchr(s.file, '/');
  return std::string(slash != nullptr ? slash + 1 : s.file) + ":" + std::to_string(s.line);
}
std::string hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string seconds_text(std::int64_t ns) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ns) / 1e9);
  return buf;
}

bool same_site(const Site& a, const Site& b) {
  return a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

void set_fault(Block& b, std::string what, rt::Status status = rt::kErrorLaunchFailure, bool sticky = true) {
  if (b.faulted) return;  // the first fault stands
  b.faulted = true;
  b.fault = std::move(what);
  b.fault_status = status;
  b.fault_sticky = sticky;
}

// Guard bytes that an AddressSanitizer build also poisons, so that kernels'
// reads there are reported too.
void set_shared_guard(const SharedGuard& g) {
  const auto n = static_cast<std::size_t>(g.end - g.begin);
#if defined(TAVREL_HOST_ASAN)
  __asan_unpoison_memory_region(g.begin, n);
#endif
  std::memset(g.begin, kSharedGuard, n);
#if defined(TAVREL_HOST_ASAN)
  __asan_poison_memory_region(g.begin, n);
#endif
}

void add_shared_guard(Block& b, const SharedGuard& g) {
  b.guards.push_back(g);
  set_shared_guard(g);
}

std::string shared_array_text(const Block& b, int array) {
  if (array == kDynamicArray) return "the dynamic shared array";
  return "the static shared array declared at " + text(b.statics[static_cast<std::size_t>(array)].site);
}

// At the end of a block: the first changed guard byte beside its shared
// arrays is the block's fault (unless it has one), named by the nearer
// array. The guards are unpoisoned, for the next block's layout.
void check_shared_guards(Block& b) {
  for (const SharedGuard& g : b.guards) {
#if defined(TAVREL_HOST_ASAN)
    __asan_unpoison_memory_region(g.begin, static_cast<std::size_t>(g.end - g.begin));
#endif
    const unsigned char* at = std::find_if(g.begin, g.end, [](unsigned char c) { return c != kSharedGuard; });
    if (at == g.end || b.faulted) continue;
    const auto past = static_cast<std::size_t>(at - g.begin);
    const auto before = static_cast<std::size_t>(g.end - at);
    std::string what = "a write ";
    if (g.below != kNoArray && (g.above == kNoArray || past < before)) {
      what += std::to_string(past) + " bytes past the end of " + shared_array_text(b, g.below);
    } else if (g.above != kNoArray) {
      what += std::to_string(before) + " bytes before the start of " + shared_array_text(b, g.above);
    } else {
      what += "to shared memory outside its arrays";
    }
    set_fault(b, std::move(what), rt::kErrorIllegalAddress, true);
  }
}

// Completes every warp operation and block barrier whose live threads have
// all arrived, checking that they agree; true when a phase completed.
bool complete_phases(Block& b) {
  bool progressed = false;
  for (unsigned w = 0; w < b.warps.size(); ++w) {
    WarpState& warp = b.warps[w];
    unsigned live = 0, waiting = 0;
    for (unsigned l = 0; l < warp.lanes; ++l) {
      const ThreadRecord& r = b.threads[w * kWarpSize + l];
      if (r.wait == Wait::exited) continue;
      live |= 1u << l;
      if (r.wait == Wait::warp) waiting |= 1u << l;
    }
    if (live == 0 || waiting != live) continue;
    const ThreadRecord& first = b.threads[w * kWarpSize + static_cast<unsigned>(__builtin_ctz(live))];
    for (unsigned l = 0; l < warp.lanes; ++l) {
      const ThreadRecord& r = b.threads[w * kWarpSize + l];
      if ((live >> l & 1u) == 0) continue;
      if (!same_site(r.site, first.site)) {
        set_fault(b, "warp " + std::to_string(w) + " meets at different warp operations in one phase: " +
                         text(first.site) + " and " + text(r.site));
      } else if (r.mask != first.mask) {
        set_fault(b, "warp " + std::to_string(w) + " at " + text(first.site) + " with different masks " +
                         hex(first.mask) + " and " + hex(r.mask));
      }
    }
    const unsigned mask = first.mask;
    const std::string where = "warp operation at " + text(first.site) + " in warp " + std::to_string(w);
    if ((mask & ~warp.exists) != 0) {
      set_fault(b, where + ": mask " + hex(mask) + " names lanes outside the block (the warp has " +
                       std::to_string(warp.lanes) + " lanes)");
    } else if ((mask & ~live) != 0) {
      set_fault(b, where + ": mask " + hex(mask) + " names exited lanes " + hex(mask & ~live));
    } else if ((live & ~mask) != 0) {
      set_fault(b, where + ": lanes " + hex(live & ~mask) + " take part outside the mask " + hex(mask));
    }
    warp.phase += 1;
    for (unsigned l = 0; l < warp.lanes; ++l) {
      ThreadRecord& r = b.threads[w * kWarpSize + l];
      if (r.wait == Wait::warp) r.wait = Wait::run;
    }
    progressed = true;
  }
  const ThreadRecord* first = nullptr;
  bool all = true;
  for (const ThreadRecord& r : b.threads) {
    if (r.wait == Wait::exited) continue;
    if (r.wait != Wait::block) {
      all = false;
      break;
    }
    if (first == nullptr) first = &r;
  }
  if (all && first != nullptr) {
    for (ThreadRecord& r : b.threads) {
      if (r.wait != Wait::block) continue;
      if (!same_site(r.site, first->site)) {
        set_fault(b, "__syncthreads reached from different barrier statements in one phase: " + text(first->site) +
                         " and " + text(r.site));
      }
      r.wait = Wait::run;
    }
    progressed = true;
  }
  return progressed;
}

std::string stuck_text(const Block& b) {
  unsigned at_block = 0, at_warp = 0, exited = 0;
  Site block_site{"", 0}, warp_site{"", 0};
  for (const ThreadRecord& r : b.threads) {
    if (r.wait == Wait::block) {
      at_block += 1;
      block_site = r.site;
    } else if (r.wait == Wait::warp) {
      at_warp += 1;
      warp_site = r.site;
    } else if (r.wait == Wait::exited) {
      exited += 1;
    }
  }
  std::string s = "the block does not finish: " + std::to_string(at_block) + " threads wait at a barrier";
  if (at_block != 0) s += " (" + text(block_site) + ")";
  s += ", " + std::to_string(at_warp) + " at warp operations";
  if (at_warp != 0) s += " (" + text(warp_site) + ")";
  return s + ", " + std::to_string(exited) + " have returned";
}

// ---------------------------------------------------------------------------
// Fibers.

struct Launch {
  void (*body)(void*);
  void* context;
};

struct Stack {
  unsigned char* low = nullptr;
};

struct FiberContext {
#if defined(TAVREL_HOST_ASM_SWITCH)
  void* sp = nullptr;
#else
  ucontext_t uc;
#endif
};

void fiber_main();

// The fibers of the blocks one OS thread runs.
struct FiberHost {
  FiberContext scheduler;
  std::vector<FiberContext> fibers;
  std::vector<Stack> stacks;
  Block* block = nullptr;
  Launch launch{};
  unsigned current = 0;
  bool from_scheduler = false;
  // A fiber runs one CUDA thread after another: ready when it starts the
  // next one when resumed (new, or its last thread returned); a fiber left
  // inside a thread by a fault is made anew.
  std::vector<char> ready;
#if defined(TAVREL_HOST_ASAN)
  const void* scheduler_bottom = nullptr;
  std::size_t scheduler_size = 0;
  std::vector<void*> fake_stacks;
#endif
#if defined(TAVREL_HOST_TSAN)
  // ThreadSanitizer's context of each fiber; every switch synchronises, so
  // that fibers are checked as the one thread they run on.
  void* tsan_scheduler = nullptr;
  std::vector<void*> tsan_fibers;
#endif
  ~FiberHost() {
    for (Stack& s : stacks) unmap_guarded(s.low, kStackBytes);
#if defined(TAVREL_HOST_TSAN)
    for (void* f : tsan_fibers) {
      if (f != nullptr) __tsan_destroy_fiber(f);
    }
#endif
  }
};

thread_local FiberHost* t_fibers = nullptr;

FiberHost& fiber_host() {
  thread_local FiberHost host;
  t_fibers = &host;
  return host;
}

void make_fiber(FiberHost& h, unsigned t) {
  if (h.stacks[t].low == nullptr) h.stacks[t].low = map_guarded(kStackBytes);
  unsigned char* low = h.stacks[t].low;
  h.ready[t] = 1;
#if defined(TAVREL_HOST_TSAN)
  if (h.tsan_fibers[t] != nullptr) __tsan_destroy_fiber(h.tsan_fibers[t]);
  h.tsan_fibers[t] = __tsan_create_fiber(0);
#endif
#if defined(TAVREL_HOST_ASM_SWITCH)
  auto* sp = reinterpret_cast<void**>(low + kStackBytes);
  *--sp = nullptr;                               // fiber_main's return address: it never returns
  *--sp = reinterpret_cast<void*>(&fiber_main);  // where the first switch returns to
  for (int i = 0; i < 6; ++i) *--sp = nullptr;   // rbp, rbx, r12 to r15
  h.fibers[t].sp = sp;
#else
  ucontext_t& uc = h.fibers[t].uc;
  getcontext(&uc);
  uc.uc_stack.ss_sp = low;
  uc.uc_stack.ss_size = kStackBytes;
  uc.uc_link = nullptr;
  makecontext(&uc, fiber_main, 0);
#endif
}

void switch_context(FiberContext& from, FiberContext& to, void* tsan_to) {
#if defined(TAVREL_HOST_TSAN)
  __tsan_switch_to_fiber(tsan_to, 0);
#else
  (void)tsan_to;
#endif
#if defined(TAVREL_HOST_ASM_SWITCH)
  tavrel_cuda_host_switch(&from.sp, to.sp);
#else
  swapcontext(&from.uc, &to.uc);
#endif
}

// A jump out of a faulting kernel back to its launch.
struct WatchSlot;
struct Recovery {
  sigjmp_buf jump;
  volatile sig_atomic_t armed = 0;
  volatile sig_atomic_t in_fiber = 0;
  volatile sig_atomic_t signal = 0;
  const void* volatile address = nullptr;
  volatile sig_atomic_t write = 0;
  WatchSlot* slot = nullptr;
};
thread_local Recovery t_recovery;

// Fiber t becomes the current CUDA thread.
inline void set_current(FiberHost& h, unsigned t) {
  h.current = t;
  t_index = t;
  coordinates.thread = Index3{t, 0, 0};  // blocks are one-dimensional (run refuses others)
}

// The first thread after t that may run in this pass, or b.n.
inline unsigned next_runnable(const Block& b, unsigned t) {
  while (++t < b.n && b.threads[t].wait != Wait::run) {
  }
  return t;
}

#if defined(TAVREL_HOST_ASAN)
// After a switch into a fiber: the scheduler's stack, when it came from there.
void note_arrival(FiberHost& h, void* fake_stack) {
  const void* bottom = nullptr;
  std::size_t size = 0;
  __sanitizer_finish_switch_fiber(fake_stack, &bottom, &size);
  if (h.from_scheduler) {
    h.scheduler_bottom = bottom;
    h.scheduler_size = size;
  }
}
#endif

// From the current fiber straight to the next one of the pass that may run,
// or to the scheduler at the pass's end (or on a fault); returns when this
// fiber runs again.
void leave_fiber() {
  FiberHost& h = *t_fibers;
  Block& b = *h.block;
  const unsigned t = h.current;
  const unsigned u = b.faulted ? b.n : next_runnable(b, t);
  const bool to_fiber = u < b.n;
  FiberContext& from = h.fibers[t];
  FiberContext& to = to_fiber ? h.fibers[u] : h.scheduler;
#if defined(TAVREL_HOST_ASAN)
  // A fiber's fake stack (ASan's frames for use after return) stays with its
  // stack slot, also after it returned: creating one per fiber would map and
  // unmap memory for every thread of every block.
  __sanitizer_start_switch_fiber(&h.fake_stacks[t], to_fiber ? h.stacks[u].low : h.scheduler_bottom,
                                 to_fiber ? kStackBytes : h.scheduler_size);
#endif
  if (to_fiber) set_current(h, u);
  h.from_scheduler = false;
#if defined(TAVREL_HOST_TSAN)
  switch_context(from, to, to_fiber ? h.tsan_fibers[u] : h.tsan_scheduler);
#else
  switch_context(from, to, nullptr);
#endif
#if defined(TAVREL_HOST_ASAN)
  note_arrival(h, h.fake_stacks[t]);
#endif
}

void fiber_main() {
  FiberHost& h = *t_fibers;
#if defined(TAVREL_HOST_ASAN)
  note_arrival(h, h.fake_stacks[h.current]);
#endif
  for (;;) {
    h.ready[h.current] = 0;
    h.launch.body(h.launch.context);
    Block& b = *h.block;
    b.threads[h.current].wait = Wait::exited;
    b.live -= 1;
    h.ready[h.current] = 1;
    leave_fiber();  // resumed for a thread of a later block
  }
}

// Passes over the block's threads, each running until it waits or returns,
// with the barriers completed between passes.
void run_block_fibers(Block& b, FiberHost& h) {
  h.block = &b;
  if (h.fibers.size() < b.n) {
    h.fibers.resize(b.n);
    h.stacks.resize(b.n);
    h.ready.resize(b.n, 0);
#if defined(TAVREL_HOST_ASAN)
    h.fake_stacks.resize(b.n, nullptr);
#endif
#if defined(TAVREL_HOST_TSAN)
    h.tsan_fibers.resize(b.n, nullptr);
#endif
  }
#if defined(TAVREL_HOST_TSAN)
  h.tsan_scheduler = __tsan_get_current_fiber();
#endif
  for (unsigned t = 0; t < b.n; ++t) {
    if (h.ready[t] == 0) make_fiber(h, t);
  }
  for (;;) {
    const unsigned t = next_runnable(b, static_cast<unsigned>(-1));
    if (t < b.n) {
      set_current(h, t);
      h.from_scheduler = true;
      t_recovery.in_fiber = 1;
#if defined(TAVREL_HOST_ASAN)
      void* fake_stack = nullptr;
      __sanitizer_start_switch_fiber(&fake_stack, h.stacks[t].low, kStackBytes);
      switch_context(h.scheduler, h.fibers[t], nullptr);
      __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#elif defined(TAVREL_HOST_TSAN)
      switch_context(h.scheduler, h.fibers[t], h.tsan_fibers[t]);
#else
      switch_context(h.scheduler, h.fibers[t], nullptr);
#endif
      t_recovery.in_fiber = 0;
      if (b.faulted) return;
    }
    if (b.live == 0) return;
    if (!complete_phases(b)) {
      set_fault(b, stuck_text(b));
      return;
    }
    if (b.faulted) return;
  }
}

// ---------------------------------------------------------------------------
// Signals: memory faults and the watchdog end the block, not the process.

struct WatchSlot {
  std::atomic<bool> used{false};
  pthread_t thread{};
  std::atomic<std::int64_t> deadline{0};  // steady-clock ns; 0 while no block runs
  std::atomic<bool> fired{false};
};
constexpr int kWatchSlots = 64;
WatchSlot g_watch[kWatchSlots];

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void watchdog_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::int64_t now = now_ns();
    for (WatchSlot& s : g_watch) {
      if (!s.used.load()) continue;
      const std::int64_t d = s.deadline.load();
      if (d != 0 && now > d && !s.fired.exchange(true)) pthread_kill(s.thread, SIGURG);
    }
  }
}

struct SlotHolder {
  WatchSlot* slot = nullptr;
  ~SlotHolder() {
    if (slot != nullptr) {
      slot->deadline.store(0);
      slot->used.store(false);
    }
  }
};

WatchSlot* watch_slot() {
  thread_local SlotHolder holder;
  if (holder.slot != nullptr) return holder.slot;
  for (WatchSlot& s : g_watch) {
    bool expected = false;
    if (s.used.compare_exchange_strong(expected, true)) {
      s.thread = pthread_self();
      s.deadline.store(0);
      holder.slot = &s;
      return &s;
    }
  }
  fatal("more than 64 threads launch kernels at once");
}

struct sigaction g_previous_segv;
struct sigaction g_previous_bus;

void forward_signal(int sig, siginfo_t* info, void* context) {
  const struct sigaction& previous = sig == SIGSEGV ? g_previous_segv : g_previous_bus;
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    previous.sa_sigaction(sig, info, context);
  } else if (previous.sa_handler == SIG_DFL) {
    signal(sig, SIG_DFL);  // the access repeats and ends the process
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(sig);
  }
}

void on_signal(int sig, siginfo_t* info, void* context) {
  Recovery& r = t_recovery;
  if (r.armed == 0) {
    if (sig != SIGURG) forward_signal(sig, info, context);
    return;
  }
  if (sig == SIGURG) {
    if (r.slot == nullptr || !r.slot->fired.load()) return;
    r.address = nullptr;
  } else {
    r.address = info->si_addr;
#if defined(__x86_64__) && defined(REG_ERR)
    r.write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
#else
    r.write = -1;
#endif
  }
  r.signal = sig;
  r.armed = 0;
#if defined(TAVREL_HOST_ASAN)
  if (r.in_fiber != 0) {
    FiberHost& h = *t_fibers;
    __sanitizer_start_switch_fiber(&h.fake_stacks[h.current], h.scheduler_bottom, h.scheduler_size);
  }
#endif
#if defined(TAVREL_HOST_TSAN)
  if (r.in_fiber != 0) __tsan_switch_to_fiber(t_fibers->tsan_scheduler, 0);
#endif
  siglongjmp(r.jump, 1);
}

// Once per process: the handlers and the watchdog; once per thread: a
// signal stack, so that a fiber's stack overflow is reported too.
void prepare_signals(bool watched) {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &g_previous_segv);
    sigaction(SIGBUS, &sa, &g_previous_bus);
    sigaction(SIGURG, &sa, nullptr);
    std::thread(watchdog_loop).detach();
  });
  struct AltStack {
    unsigned char* low = nullptr;
    AltStack() {
      stack_t current{};
      if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
      low = map_guarded(kStackBytes);
      stack_t s{};
      s.ss_sp = low;
      s.ss_size = kStackBytes;
      sigaltstack(&s, nullptr);
    }
    ~AltStack() {
      if (low == nullptr) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
      unmap_guarded(low, kStackBytes);
    }
  };
  thread_local AltStack alt;
  (void)alt;
  if (watched) t_recovery.slot = watch_slot();
}

// A memory fault in an OS thread's kernel code, as the block's fault.
void memory_fault(Block& b) {
  const Recovery& r = t_recovery;
  const char* access = r.write == 1 ? "write" : r.write == 0 ? "read" : "access";
  set_fault(b, "thread " + text(coordinates.thread) + ": " + access + " at " + fake::describe_address(r.address),
            rt::kErrorIllegalAddress, true);
}

// Runs the current block's fibers: 0 at the block's end, 1 when a memory
// fault or the watchdog jumped back here.
[[gnu::noinline]] int run_fibers_recoverably() {
  if (sigsetjmp(t_recovery.jump, 1) != 0) return 1;
  t_recovery.armed = 1;
  run_block_fibers(*t_block, *t_fibers);
  t_recovery.armed = 0;
  return 0;
}

void run_block_guarded(Block& b) {
  Recovery& r = t_recovery;
  r.slot->fired.store(false);
  r.slot->deadline.store(now_ns() + watchdog_ns());
  const int jumped = run_fibers_recoverably();
  r.slot->deadline.store(0);
  if (jumped == 0) return;
#if defined(TAVREL_HOST_ASAN)
  if (r.in_fiber != 0) __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  r.in_fiber = 0;
  if (r.signal == SIGURG) {
    set_fault(b, "does not finish within " + seconds_text(watchdog_ns()) + " s (watchdog)", rt::kErrorLaunchTimeout,
              true);
  } else {
    memory_fault(b);
  }
}

// One OS thread's kernel body: 0 when it returned, 1 when a memory fault
// jumped back here (the thread then counts as returned).
[[gnu::noinline]] int run_body_recoverably(const Launch& launch) {
  if (sigsetjmp(t_recovery.jump, 1) != 0) return 1;
  t_recovery.armed = 1;
  launch.body(launch.context);
  t_recovery.armed = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// OS threads: a team per launching thread, kept between launches.

void settle(Block& b) {
  if (complete_phases(b)) {
    b.cv.notify_all();
    return;
  }
  bool running = false, live = false;
  for (const ThreadRecord& r : b.threads) {
    running = running || r.wait == Wait::run;
    live = live || r.wait != Wait::exited;
  }
  if (live && !running) fatal(std::string(b.kernel) + ": block " + text(b.index) + ": " + stuck_text(b));
}

class Team {
 public:
  ~Team() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    start_.notify_all();
    for (std::thread& w : workers_) w.join();
  }

  void run(Block& b, const Launch& launch) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (workers_.size() < b.n) {
      // A new worker waits for the next generation, not the last one.
      const auto index = static_cast<unsigned>(workers_.size());
      workers_.emplace_back([this, index, seen = generation_] { work(index, seen); });
    }
    block_ = &b;
    active_ = b.n;
    launch_ = launch;
    done_ = 0;
    generation_ += 1;
    start_.notify_all();
    if (!done_cv_.wait_for(lock, std::chrono::nanoseconds(watchdog_ns()), [&] { return done_ == b.n; })) {
      fatal(std::string(b.kernel) + ": block " + text(b.index) + " does not finish within " +
            seconds_text(watchdog_ns()) + " s (watchdog)");
    }
  }

 private:
  void work(unsigned index, std::uint64_t seen) {
    prepare_signals(false);
    for (;;) {
      Block* b = nullptr;
      Launch launch{};
      {
        std::unique_lock<std::mutex> lock(mutex_);
        start_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        // An idle worker may wake after the launch ended: it reads only
        // what the team holds.
        if (index >= active_) continue;
        b = block_;
        launch = launch_;
      }
      t_block = b;
      t_index = index;
      coordinates = Coordinates{Index3{index, 0, 0}, b->index, b->dim, b->grid};
      const int faulted = run_body_recoverably(launch);
      {
        std::lock_guard<std::mutex> lock(b->mutex);
        if (faulted != 0) memory_fault(*b);
        b->threads[index].wait = Wait::exited;
        b->live -= 1;
        settle(*b);
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (++done_ == b->n) done_cv_.notify_all();
    }
  }

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable start_, done_cv_;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  Block* block_ = nullptr;
  unsigned active_ = 0;  // threads of the current block
  Launch launch_{};
  unsigned done_ = 0;
};

// ---------------------------------------------------------------------------
// Waiting inside a CUDA thread.

// The calling thread has recorded its wait; returns when its phase is done.
void wait_phase(Block& b, ThreadRecord& me, std::unique_lock<std::mutex>& lock) {
  if (!b.threaded) {
    leave_fiber();
    return;
  }
  settle(b);
  b.cv.wait(lock, [&] { return me.wait == Wait::run; });
}

std::unique_lock<std::mutex> lock_of(Block& b) {
  return b.threaded ? std::unique_lock<std::mutex>(b.mutex) : std::unique_lock<std::mutex>();
}

Block& current_block() {
  if (t_block == nullptr) fatal("a CUDA built-in called outside a kernel");
  return *t_block;
}

// A fault found inside a CUDA thread: a fiber stops here (the scheduler ends
// the block); an OS thread goes on and the launch stops after the block.
void stop_faulted_thread(Block& b) {
  if (b.threaded) return;
  leave_fiber();
  fatal("a faulted block was resumed");
}

int source_lane(Shuffle kind, int lane, int arg, int width) {
  if (width <= 0 || width > static_cast<int>(kWarpSize) || (width & (width - 1)) != 0) return -1;
  const int segment = lane & ~(width - 1);
  switch (kind) {
    case Shuffle::index:
      return segment + (arg & (width - 1));
    case Shuffle::up:
      return (lane - segment) >= arg ? lane - arg : -1;
    case Shuffle::down:
      return (lane - segment) + arg < width ? lane + arg : -1;
    case Shuffle::bfly: {
      const int src = lane ^ arg;
      return (src & ~(width - 1)) == segment ? src : -1;
    }
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------

void sync_block(Site site) {
  Block& b = current_block();
  auto lock = lock_of(b);
  ThreadRecord& me = b.threads[t_index];
  me.wait = Wait::block;
  me.site = site;
  wait_phase(b, me, lock);
}

void sync_warp(unsigned mask, Site site) {
  Block& b = current_block();
  auto lock = lock_of(b);
  ThreadRecord& me = b.threads[t_index];
  me.wait = Wait::warp;
  me.site = site;
  me.mask = mask;
  wait_phase(b, me, lock);
}

std::uint64_t shuffle(Shuffle kind, unsigned mask, std::uint64_t bits, int arg, int width, Site site) {
  Block& b = current_block();
  const unsigned t = t_index;
  const int lane = static_cast<int>(t % kWarpSize);
  const int src = source_lane(kind, lane, arg, width);
  auto lock = lock_of(b);
  WarpState& warp = b.warps[t / kWarpSize];
  ThreadRecord& me = b.threads[t];
  const std::uint64_t phase = warp.phase;
  warp.bank[phase & 1][lane] = bits;
  me.wait = Wait::warp;
  me.site = site;
  me.mask = mask;
  wait_phase(b, me, lock);
  return src >= 0 && src < static_cast<int>(warp.lanes) ? warp.bank[phase & 1][src] : bits;
}

void* static_shared(Site site, std::size_t bytes, std::size_t align) {
  Block& b = current_block();
  auto lock = lock_of(b);
  for (const StaticArray& s : b.statics) {
    if (same_site(s.site, site)) return s.ptr;
  }
  b.static_bytes += bytes;
  const std::uint64_t total = b.static_bytes + b.dynamic_bytes;
  if (total > b.limits.total) {
    {
      // Built and handed over in a scope of its own: a fiber that stops here
      // never returns to destroy what it holds.
      std::string what = std::to_string(b.static_bytes) + " static + " + std::to_string(b.dynamic_bytes) +
                         " dynamic bytes of shared memory per block exceed ";
      what += b.limits.opted_in
                  ? "the device's opt-in limit of " + std::to_string(b.limits.total) + " bytes"
                  : "the " + std::to_string(b.limits.total) + " bytes a block may use without opting in";
      set_fault(b, std::move(what), rt::kErrorInvalidConfiguration, false);
    }
    stop_faulted_thread(b);
  }
  // Below the guard bytes under the lowest array so far, which then reach
  // down to the new array; new guard bytes below it.
  const auto floor = reinterpret_cast<std::uintptr_t>(b.static_floor);
  const std::uintptr_t at = (floor - bytes) & ~(static_cast<std::uintptr_t>(std::max(align, kSharedAlign)) - 1);
  if (floor < bytes || at < reinterpret_cast<std::uintptr_t>(b.arena_low) + kSharedGap) {
    fatal("shared memory beyond the executor's arena");
  }
  auto* const array = reinterpret_cast<unsigned char*>(at);
  const int index = static_cast<int>(b.statics.size());
  b.statics.push_back({site, array});
  // Only the bytes the lowest guard gains are filled: a thread may already
  // have written below the array above it, and that write stays to be found.
  SharedGuard& lowest = b.guards.back();
  set_shared_guard({array + bytes, lowest.begin, index, lowest.above});
  lowest.begin = array + bytes;
  lowest.below = index;
  b.static_floor = array - kSharedGap;
  add_shared_guard(b, {b.static_floor, array, kNoArray, index});
  std::memset(array, kSharedFill, bytes);
  return array;
}

void* dynamic_shared() { return current_block().dynamic; }

rt::Status set_max_dynamic_shared(const char* kernel, int bytes) { return fake::set_max_dynamic_shared(kernel, bytes); }

Mode mode() { return current_mode(); }

void set_mode(Mode m) { g_mode.store(m == Mode::threads ? 1 : 0, std::memory_order_relaxed); }

void set_watchdog_seconds(double seconds) {
  g_watchdog_ns.store(static_cast<std::int64_t>(seconds * 1e9), std::memory_order_relaxed);
}

bool watchdog_ends_blocks() {
#if defined(TAVREL_HOST_TSAN)
  return false;
#else
  return current_mode() == Mode::fibers;
#endif
}

void run(const char* kernel, std::uint32_t threads, const cuda_detail::LaunchShape& shape,
         std::span<const PointerArgument> pointers, void (*body)(void*), void* context) {
  if (!fake::begin_launch(kernel, shape)) return;
  const cuda_detail::Dim3 dim = shape.block;
  if (dim.x != threads || dim.y != 1 || dim.z != 1) {
    fake::launch_fault(
        kernel, "launched with block " + text(dim) + ", written for " + std::to_string(threads) + " threads per block",
        rt::kErrorInvalidConfiguration, false);
    return;
  }
  // A device would fault at the first access through such a pointer.
  for (const PointerArgument& p : pointers) {
    if (fake::device_pointer(p.value)) continue;
    std::string where = "argument " + std::to_string(p.argument);
    if (p.member != 0) where += ", member " + std::to_string(p.member);
    fake::launch_fault(kernel, where + ": a pointer to " + fake::describe_address(p.value), rt::kErrorIllegalAddress,
                       true);
    return;
  }
  const fake::SharedLimits limits = fake::shared_limits(kernel);
  if (shape.shared_bytes > kArenaBytes) fatal("dynamic shared memory beyond the executor's arena");
  const bool threaded = current_mode() == Mode::threads;
  thread_local Arena arena;
  FiberHost* host = nullptr;
  thread_local Team* team = nullptr;
  if (threaded) {
    thread_local Team own_team;
    team = &own_team;
  } else {
    prepare_signals(true);
    host = &fiber_host();
    host->launch = Launch{body, context};
  }
  const unsigned n = dim.x;
  // One block record for the launch, reset for each block.
  Block b;
  b.kernel = kernel;
  b.dim = dim;
  b.grid = shape.grid;
  b.n = n;
  b.threaded = threaded;
  b.threads.resize(n);
  b.warps.resize((n + kWarpSize - 1) / kWarpSize);
  for (unsigned w = 0; w < b.warps.size(); ++w) {
    b.warps[w].lanes = std::min(kWarpSize, n - w * kWarpSize);
    b.warps[w].exists = b.warps[w].lanes == kWarpSize ? 0xFFFFFFFFu : (1u << b.warps[w].lanes) - 1;
  }
  b.dynamic = reinterpret_cast<unsigned char*>((reinterpret_cast<std::uintptr_t>(arena.end()) - shape.shared_bytes) &
                                               ~std::uintptr_t{15});
  b.dynamic_bytes = shape.shared_bytes;
  b.arena_low = arena.low;
  b.limits = limits;
  coordinates.block_dim = dim;
  coordinates.grid_dim = shape.grid;
  const int dynamic_array = shape.shared_bytes != 0 ? kDynamicArray : kNoArray;
  // True when a block faulted, which ends the launch.
  const auto run_blocks = [&] {
    for (std::uint32_t z = 0; z < shape.grid.z; ++z) {
      for (std::uint32_t y = 0; y < shape.grid.y; ++y) {
        for (std::uint32_t x = 0; x < shape.grid.x; ++x) {
          b.index = Index3{x, y, z};
          std::fill(b.threads.begin(), b.threads.end(), ThreadRecord{});
          for (WarpState& w : b.warps) w.phase = 0;
          b.live = n;
          b.static_bytes = 0;
          b.statics.clear();
          b.guards.clear();
          std::memset(b.dynamic, kSharedFill, shape.shared_bytes);
          unsigned char* const dynamic_end = b.dynamic + shape.shared_bytes;
          if (dynamic_end != arena.end()) add_shared_guard(b, {dynamic_end, arena.end(), dynamic_array, kNoArray});
          b.static_floor = b.dynamic - kSharedGap;
          add_shared_guard(b, {b.static_floor, b.dynamic, kNoArray, dynamic_array});
          coordinates.block = b.index;
          if (threaded) {
            team->run(b, Launch{body, context});
          } else {
            t_block = &b;
            run_block_guarded(b);
          }
          t_block = nullptr;
          check_shared_guards(b);
          if (b.faulted) {
            fake::launch_fault(kernel, "block " + text(b.index) + ": " + b.fault, b.fault_status, b.fault_sticky);
            return true;
          }
        }
      }
    }
    return false;
  };
  fake::end_launch(kernel, run_blocks());
}

}  // namespace tavrel::cuda_host
