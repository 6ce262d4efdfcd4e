#pragma once
// The one data-parallel loop of the library and the process-wide thread setting.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

namespace tavrel::parallel {

// Process-wide thread request: above 0 an exact count, 0 or negative means
// automatic. Writers store it relaxed; every loop reads it once at its start.
inline std::atomic<std::int32_t> requested_threads{0};

// The thread count a loop the calling thread starts now would request: its
// call's request (see CallThreads) where one is made, else the process-wide.
int effective_threads();

namespace internal {
// The request of the call the thread runs, if any (see CallThreads).
struct CallRequest {
  bool made = false;
  std::int32_t threads = 0;
};
inline thread_local CallRequest call_request;
}  // namespace internal

// One call's own thread request, read as requested_threads is, for the loops
// the calling thread opens while the object lives, and for the loops their
// teams open: a library caller's per-call setting that never outlives the
// call, nor reaches calls on other threads (two Python threads that train
// with different counts at once each keep their own).
class CallThreads {
 public:
  explicit CallThreads(std::int32_t threads) noexcept : saved_(internal::call_request) {
    internal::call_request = {true, threads};
  }
  ~CallThreads() { internal::call_request = saved_; }
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;

 private:
  internal::CallRequest saved_;
};

namespace internal {
// The team handed to the OpenMP runtime for a loop that requests `threads`
// (2 or more); below 2 the loop runs serially. Results depend only on the
// requested count (the chunk rule), never on the team, so the team is
// lowered where more threads gain nothing or could not start: at most
// kTeamPerProcessor threads per processor the process may run on (more only
// queue for the same cores, and each takes a stack of address space), and
// never more new workers than the address space can still map stacks for.
// The runtime cannot report a thread it fails to start: it ends the process.
inline constexpr int kTeamPerProcessor = 4;
int max_team();
int team_size(int threads);

// Other work on the machine: when other processes keep some of this
// process's processors busy, a team as large as the processors shares cores
// with them, and every region then waits for its descheduled threads (a
// scheduler time slice each, milliseconds, where a region takes
// microseconds). So a team is at most the processors the other work leaves
// free. The estimate is renewed at most every kLoadIntervalSeconds from the
// processors' busy time (the kernel's per-processor accounting, steal
// included) less this process's own CPU time; without it nothing is capped.
inline constexpr double kLoadIntervalSeconds = 0.25;
// The most threads worth running now (a large number on a quiet machine).
int free_processors();
// The cap for `processors` processors of which other work kept `others`
// busy on average: only whole processors count, so that the noise of the
// accounting never lowers a team on a quiet machine; at least 1.
int cap_beside(int processors, double others);
// The team for a loop requesting `threads` (2 or more) now: 1 (no region
// at all) in a process forked where the forking thread's OpenMP pool could
// not be released, as from inside a parallel region. The runtime keeps a
// thread's workers for its next region and, GCC's, has no fork handlers: a
// child's copy of the forking thread's pool refers to threads that do not
// exist, and its next region would wait for them for ever. So a fork
// releases that pool first (whichever library ran its teams); threads of
// other libraries and pools of other threads do not exist in the child and
// are never waited for. Where the pool stays, results do not depend on the
// team, so the child runs its loops on the calling thread.
int team_for(int threads);

// How many of this library's parallel regions the thread runs in: a fork
// from inside one cannot release the team around it, which LLVM's runtime
// does not survive either, so such a child runs its loops serially. Each
// thread of a team also takes the opener's thread count for the loops it
// opens itself.
inline thread_local int regions_around = 0;
class InRegion {
 public:
  explicit InRegion(std::int32_t threads) noexcept : saved_(call_request) {
    ++regions_around;
    call_request = {true, threads};
  }
  ~InRegion() {
    call_request = saved_;
    --regions_around;
  }
  InRegion(const InRegion&) = delete;
  InRegion& operator=(const InRegion&) = delete;

 private:
  CallRequest saved_;
};

// About four runs per requested thread, at least one index each.
constexpr std::size_t chunk_for(std::size_t n, int threads) {
  const std::uint64_t chunk = static_cast<std::uint64_t>(n) / (4u * static_cast<std::uint64_t>(threads));
  return chunk == 0 ? 1 : static_cast<std::size_t>(chunk);
}

// The first failure of a team, shared by its threads.
struct TeamFailure {
  std::exception_ptr first;
  std::atomic<bool> failed{false};
  // Inside a catch block: keeps the first exception.
  void record() noexcept {
#pragma omp critical(tavrel_parallel_first_error)
    {
      if (!first) first = std::current_exception();
    }
    failed.store(true, std::memory_order_relaxed);
  }
  bool any() const noexcept { return failed.load(std::memory_order_relaxed); }
};
}  // namespace internal

// Several loops of one step in one thread team (see in_one_team): a team
// wakes its threads once for all of them, and between two loops they wait
// for each other without going back to the runtime's pool.
class Team {
 public:
  // The loop of for_each_index over [0, n) with its chunk rule (from the
  // team's requested thread count) and schedule, run by the whole team;
  // every thread returns once every index is done.
  template <class F>
  void for_each_index(std::size_t n, F&& f) {
    if (failure_ == nullptr) {
      for (std::size_t i = 0; i < n; ++i) f(i);
      return;
    }
    // Every thread must meet the loop's closing barrier, so a failure only
    // skips bodies, never the loop.
    if (n == 0) return;
    const std::size_t chunk = internal::chunk_for(n, threads_);
#pragma omp for schedule(nonmonotonic : dynamic, chunk)
    for (std::size_t i = 0; i < n; ++i) {
      if (failure_->any()) continue;
      try {
        f(i);
      } catch (...) {
        failure_->record();
      }
    }
  }

  // f() once, on the thread that opened the team; the others wait for it.
  template <class F>
  void serial(F&& f) {
    if (failure_ == nullptr) {
      f();
      return;
    }
#pragma omp master
    {
      if (!failure_->any()) {
        try {
          f();
        } catch (...) {
          failure_->record();
        }
      }
    }
#pragma omp barrier
  }

  // Whether this is the thread that opened the team (always on the serial path).
  bool opener() const noexcept { return opener_; }

  Team(internal::TeamFailure* failure, int threads, bool opener) noexcept
      : failure_(failure), threads_(threads), opener_(opener) {}

 private:
  internal::TeamFailure* failure_;  // null on the serial path
  int threads_;
  bool opener_;
};

// Calls f(i) once for every i in [0, n). Serial below two threads or two
// indices; otherwise an OpenMP team with a dynamic schedule of chunks of
// max(1, n / (4 * threads)). An exception escaping a body skips the remaining
// bodies and the first one is rethrown on the calling thread.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  const int threads = effective_threads();
  const int team = threads < 2 || n < 2 ? 1 : internal::team_for(threads);
  if (team < 2) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  internal::TeamFailure failure;
#pragma omp parallel num_threads(team)
  {
    const internal::InRegion here(threads);
    Team(&failure, threads, false).for_each_index(n, f);
  }
  if (failure.first) std::rethrow_exception(failure.first);
}

// Work below this many elementary steps (a cell added, a row moved) costs
// less on the calling thread than waking a thread team for it.
inline constexpr std::size_t kSerialWork = std::size_t{1} << 15;

// for_each_index, or the same calls in index order on the calling thread
// when `work` (a rough count of elementary steps) is below kSerialWork. For
// loops whose bodies give the same result in any order, so the choice never
// changes a result.
template <class F>
void for_each_index_sized(std::size_t n, std::size_t work, F&& f) {
  if (work < kSerialWork) {
    for (std::size_t i = 0; i < n; ++i) f(i);
  } else {
    for_each_index(n, f);
  }
}

// Runs body(team) on every thread of one OpenMP region of the requested
// thread count, or once on the calling thread below two threads, when `work`
// (a rough count of elementary steps) is below kSerialWork, or when the team
// would be a single thread. The body calls team.for_each_index and
// team.serial, every thread the same calls in the same order with the same
// counts (counts a serial step set are read after it); what else it does
// must not throw. The first exception of a loop body or serial step skips
// everything after it and is rethrown here.
template <class Body>
void in_one_team(std::size_t work, Body&& body) {
  const int threads = effective_threads();
  const int team_threads = threads < 2 || work < kSerialWork ? 1 : internal::team_for(threads);
  if (team_threads < 2) {
    Team team(nullptr, 1, true);
    body(team);
    return;
  }
  internal::TeamFailure failure;
  const std::thread::id opener = std::this_thread::get_id();
#pragma omp parallel num_threads(team_threads)
  {
    const internal::InRegion here(threads);
    Team team(&failure, threads, std::this_thread::get_id() == opener);
    body(team);
  }
  if (failure.first) std::rethrow_exception(failure.first);
}

}  // namespace tavrel::parallel
