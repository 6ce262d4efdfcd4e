#include "common/parallel.hpp"

#include <dlfcn.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/process_threads.hpp"

namespace tavrel::parallel {

int effective_threads() {
  const internal::CallRequest& call = internal::call_request;
  const std::int32_t requested = call.made ? call.threads : requested_threads.load(std::memory_order_relaxed);
  if (requested > 0) return requested;
  return std::min(omp_get_max_threads(), 16);
}

namespace internal {
namespace {

// Beyond the guard page and the stack itself: the thread's TLS and the
// runtime's own records of it.
constexpr std::size_t kWorkerOverhead = std::size_t{64} << 10;

// A stack size as the OpenMP runtime reads it from its environment: a count
// with an optional unit B, K, M or G (K without one), blanks around.
std::optional<std::size_t> stack_setting(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr) return std::nullopt;
  std::string_view text(env);
  const auto trim = [&] {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  };
  trim();
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  trim();
  int shift = 10;
  if (!text.empty()) {
    switch (std::tolower(static_cast<unsigned char>(text.front()))) {
      case 'b': shift = 0; break;
      case 'k': shift = 10; break;
      case 'm': shift = 20; break;
      case 'g': shift = 30; break;
      default: return std::nullopt;
    }
    if (text.size() != 1) return std::nullopt;
  }
  if (((value << shift) >> shift) != value) return std::nullopt;
  return value << shift;
}

// The stack of each worker the runtime starts: its own setting, else the
// thread library's default (which follows the stack limit).
std::size_t worker_stack_bytes() {
  for (const char* name : {"OMP_STACKSIZE", "GOMP_STACKSIZE"}) {
    if (const std::optional<std::size_t> bytes = stack_setting(name)) return *bytes;
  }
  std::size_t bytes = std::size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
  }
  return bytes;
}

// Whether `workers` more threads can still map their stacks: a mapping of
// the same kind and total size (counted against the address-space limit and
// the commit limit alike), made and dropped at once without touching a page.
bool room_for_workers(int workers) {
  static const std::size_t per_worker = worker_stack_bytes() + kWorkerOverhead;
  const std::size_t bytes = static_cast<std::size_t>(workers) * per_worker;
  void* probe = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (probe == MAP_FAILED) return false;
  ::munmap(probe, bytes);
  return true;
}

// The runtime keeps the workers of a thread's last team for that thread's
// next region and starts only the missing ones.
thread_local int last_team = 1;

// One reading of the processors' accounting.
struct CpuSample {
  double busy = 0;  // seconds the allowed processors ran anything (steal included)
  double own = 0;   // this process's CPU seconds
  double wall = 0;  // monotonic seconds
};

double clock_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Busy seconds of the processors this process may run on, from the
// per-processor lines of /proc/stat (user nice system idle iowait irq softirq
// steal ...; guest time is inside user). False without that file.
bool read_busy_seconds(double& busy) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  std::FILE* stat = std::fopen("/proc/stat", "r");
  if (stat == nullptr) return false;
  static const double tick = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    return hz > 0 ? 1.0 / static_cast<double>(hz) : 0.01;
  }();
  unsigned long long ticks = 0;
  bool any = false;
  char line[512];
  while (std::fgets(line, sizeof(line), stat) != nullptr) {
    if (line[0] != 'c' || line[1] != 'p' || line[2] != 'u') break;  // the cpu lines come first
    int cpu = -1;
    unsigned long long f[8] = {};
    if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &f[0], &f[1], &f[2], &f[3], &f[4],
                    &f[5], &f[6], &f[7]) < 8) {
      continue;  // the total line, or a short one
    }
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) continue;
    ticks += f[0] + f[1] + f[2] + f[5] + f[6] + f[7];
    any = true;
  }
  std::fclose(stat);
  busy = static_cast<double>(ticks) * tick;
  return any;
}

bool take_sample(CpuSample& s) {
  if (!read_busy_seconds(s.busy)) return false;
  s.own = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
  s.wall = clock_seconds(CLOCK_MONOTONIC);
  return true;
}

// The cap of free_processors and what it was computed from.
struct LoadState {
  // Taken by the thread that samples. A flag rather than a mutex: a child of
  // fork() clears it, whichever thread held it in the parent.
  std::atomic<bool> sampling{false};
  CpuSample last;
  bool has_last = false;
  std::atomic<double> next_wall{0};
  std::atomic<int> cap{INT_MAX};
};

LoadState& load_state() {
  static LoadState state;
  return state;
}

// Which OpenMP runtime the loops run on, as far as fork() is concerned.
enum class Runtime {
  // GCC's: a thread's pool of workers is kept for its next region and has
  // no fork handlers. In a child, the forking thread's copy of its pool
  // refers to threads that do not exist, and its next region waits for them
  // for ever; omp_pause_resource_all releases the calling thread's pool
  // (outside a parallel region only), so the child starts a new one.
  kGnu,
  // LLVM's (and Intel's): its own fork handlers give the child a fresh
  // runtime, except after a fork from inside a parallel region; releasing
  // its pool from a fork handler breaks the child.
  kLlvm,
  // Neither could be told: a child of a multi-threaded process runs its
  // loops on the calling thread.
  kUnknown,
};

// The runtime that provides the functions this library calls, told by a
// function only LLVM's exports.
Runtime runtime_in_use() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&omp_pause_resource_all), &info) == 0 || info.dli_fname == nullptr) {
    return Runtime::kUnknown;
  }
  void* library = ::dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (library == nullptr) return Runtime::kUnknown;
  Runtime runtime = Runtime::kUnknown;
  if (::dlsym(library, "__kmpc_fork_call") != nullptr) {
    runtime = Runtime::kLlvm;
  } else if (::dlsym(library, "GOMP_parallel") != nullptr) {
    runtime = Runtime::kGnu;
  }
  ::dlclose(library);
  return runtime;
}

// Told when the library is loaded, not in a fork handler.
const Runtime runtime = runtime_in_use();

// Set in a child forked where the forking thread's pool could not be
// released (see team_for); the child's own children keep it.
std::atomic<bool> serial_after_fork{false};

// Whether the child of the fork under way can start thread teams, decided
// by the forking thread before the fork.
std::atomic<bool> teams_survive_fork{false};

void release_pool_before_fork() {
  bool survive = false;
  switch (runtime) {
    case Runtime::kGnu:
      // Refused inside a parallel region (a fork from a loop body or a signal
      // handler), whose team cannot end before the fork.
      survive = omp_pause_resource_all(omp_pause_hard) == 0;
      // The pool is gone: the thread's next team starts every worker.
      if (survive) last_team = 1;
      break;
    case Runtime::kLlvm:
      // Asked nothing here: its own fork handler holds its locks by now.
      survive = regions_around == 0;
      break;
    case Runtime::kUnknown:
      survive = regions_around == 0 && process::thread_count() == 1;
      break;
  }
  teams_survive_fork.store(survive, std::memory_order_relaxed);
}

void note_fork_in_child() {
  if (!teams_survive_fork.load(std::memory_order_relaxed)) serial_after_fork.store(true, std::memory_order_relaxed);
  // The load estimate starts afresh, as in a new process: the CPU time the
  // parent had spent is not the child's, the parent's estimate counted
  // neither itself nor its other children as other work, and a sampler of
  // the parent may have held the flag.
  LoadState& state = load_state();
  state.cap.store(INT_MAX, std::memory_order_relaxed);
  state.has_last = false;
  state.next_wall.store(0, std::memory_order_relaxed);
  state.sampling.store(false, std::memory_order_relaxed);
}

// Registered when the library is loaded: the pool of a team that another
// library ran on the same runtime is released as well as ours.
[[maybe_unused]] const bool watching_forks =
    ::pthread_atfork(&release_pool_before_fork, nullptr, &note_fork_in_child) == 0;

}  // namespace

int cap_beside(int processors, double others) {
  if (!(others >= 1.0)) return INT_MAX;
  const double free = static_cast<double>(processors) - std::floor(others);
  return free < 1.0 ? 1 : static_cast<int>(free);
}

int free_processors() {
  LoadState& state = load_state();
  const double now = clock_seconds(CLOCK_MONOTONIC);
  if (now >= state.next_wall.load(std::memory_order_relaxed)) {
    // One thread samples; the others go on with the cap they see.
    const bool owns = !state.sampling.exchange(true, std::memory_order_acquire);
    if (owns && now >= state.next_wall.load(std::memory_order_relaxed)) {
      CpuSample sample;
      if (!take_sample(sample)) {
        state.next_wall.store(INFINITY, std::memory_order_relaxed);  // no accounting: never capped
      } else {
        if (state.has_last && sample.wall > state.last.wall) {
          const double span = sample.wall - state.last.wall;
          const double others = ((sample.busy - state.last.busy) - (sample.own - state.last.own)) / span;
          state.cap.store(cap_beside(std::max(1, omp_get_num_procs()), others), std::memory_order_relaxed);
        }
        state.last = sample;
        state.has_last = true;
        state.next_wall.store(sample.wall + kLoadIntervalSeconds, std::memory_order_relaxed);
      }
    }
    if (owns) state.sampling.store(false, std::memory_order_release);
  }
  return state.cap.load(std::memory_order_relaxed);
}

int max_team() {
  static const int cap = kTeamPerProcessor * std::max(1, omp_get_num_procs());
  return cap;
}

int team_size(int threads) {
  int team = std::min(threads, max_team());
  // The runtime cannot report a thread it fails to start; it ends the
  // process. So a team grows only by as many workers as can map stacks.
  while (team > last_team && !room_for_workers(team - last_team)) team = std::max(last_team, team / 2);
  last_team = team;
  return team;
}

int team_for(int threads) {
  if (serial_after_fork.load(std::memory_order_relaxed)) return 1;
  return team_size(std::min(threads, free_processors()));
}

}  // namespace internal
}  // namespace tavrel::parallel
