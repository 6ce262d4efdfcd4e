#include "common/parallel.hpp"

#include <omp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process_threads.hpp"

namespace {

using tavrel::parallel::effective_threads;
using tavrel::parallel::for_each_index;
using tavrel::parallel::requested_threads;

// Sets the process-wide thread request for one scope.
class ThreadSetting {
 public:
  explicit ThreadSetting(int32_t n) : saved_(requested_threads.load()) { requested_threads.store(n); }
  ~ThreadSetting() { requested_threads.store(saved_); }

 private:
  int32_t saved_;
};

TEST(ParallelLoop, EffectiveThreadsRule) {
  const int automatic = std::min(omp_get_max_threads(), 16);
  for (int32_t setting : {0, -1, std::numeric_limits<int32_t>::min()}) {
    ThreadSetting s(setting);
    EXPECT_EQ(effective_threads(), automatic) << setting;
  }
  {
    // A uint32 key of 2^31 or more stored as int32 reads back negative: automatic.
    ThreadSetting s(static_cast<int32_t>(uint32_t{2147483648u}));
    EXPECT_EQ(effective_threads(), automatic);
  }
  ThreadSetting s(64);
  EXPECT_EQ(effective_threads(), 64);  // explicit settings are not capped
}

TEST(ParallelLoop, CallThreadsHoldOnTheCallingThreadForTheirLife) {
  const int automatic = std::min(omp_get_max_threads(), 16);
  const ThreadSetting process(3);
  {
    const tavrel::parallel::CallThreads call(5);
    EXPECT_EQ(effective_threads(), 5);
    int other = 0;
    std::thread([&] { other = effective_threads(); }).join();
    EXPECT_EQ(other, 3);  // another thread keeps the process's setting
    {
      const tavrel::parallel::CallThreads automatic_call(0);
      EXPECT_EQ(effective_threads(), automatic);  // a call's 0 is automatic, not the process's
    }
    EXPECT_EQ(effective_threads(), 5);
    // The threads of a team the call opens take its count for their own loops.
    std::vector<int> seen(64, 0);
    for_each_index(seen.size(), [&](std::size_t i) { seen[i] = effective_threads(); });
    EXPECT_EQ(seen, std::vector<int>(64, 5));
  }
  EXPECT_EQ(effective_threads(), 3);
}

TEST(ParallelLoop, ChunkRule) {
  using tavrel::parallel::internal::chunk_for;
  EXPECT_EQ(chunk_for(1000, 4), 62u);
  EXPECT_EQ(chunk_for(2, 16), 1u);
  EXPECT_EQ(chunk_for(100000, 64), 100000u / 256u);
  EXPECT_EQ(chunk_for(5, std::numeric_limits<int32_t>::max()), 1u);
}

TEST(ParallelLoop, SmallLoopsRunSeriallyInOrder) {
  ThreadSetting s(8);
  int calls = 0;
  for_each_index(0, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);

  const auto caller = std::this_thread::get_id();
  std::thread::id seen;
  for_each_index(1, [&](std::size_t) { seen = std::this_thread::get_id(); });
  EXPECT_EQ(seen, caller);

  ThreadSetting one(1);
  std::vector<std::size_t> order;
  for_each_index(100, [&](std::size_t i) { order.push_back(i); });
  ASSERT_EQ(order.size(), 100u);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
}

TEST(ParallelLoop, EveryIndexOnceAndSameResultsForAnyThreadCount) {
  const std::size_t n = 100003;
  std::vector<double> reference;
  for (int32_t threads : {1, 2, 8}) {
    ThreadSetting s(threads);
    std::vector<std::atomic<int>> hits(n);
    std::vector<double> out(n);
    for_each_index(n, [&](std::size_t i) {
      hits[i].fetch_add(1, std::memory_order_relaxed);
      out[i] = std::sin(static_cast<double>(i)) * 0.5 + static_cast<double>(i % 7);
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "index " << i << " threads " << threads;
    if (reference.empty()) reference = out;
    EXPECT_EQ(out, reference) << threads;
  }
}

TEST(ParallelLoop, ExceptionReachesCaller) {
  for (int32_t threads : {1, 2, 8}) {
    ThreadSetting s(threads);
    std::atomic<int> after{0};
    try {
      for_each_index(10000, [&](std::size_t i) {
        if (i == 4321) throw std::runtime_error("body failed");
        after.fetch_add(1, std::memory_order_relaxed);
      });
      ADD_FAILURE() << "no exception with " << threads << " threads";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "body failed");
    }
    // The loop is usable again afterwards.
    std::atomic<int> count{0};
    for_each_index(1000, [&](std::size_t) { count.fetch_add(1); });
    EXPECT_EQ(count.load(), 1000);
  }
}

// Loops of one team run in order, each index once; a serial step runs once,
// on the thread that opened the team, between them and sees what the loop
// before it wrote; the counts a serial step sets size the next loop.
TEST(ParallelTeam, LoopsAndSerialStepsInOrder) {
  using tavrel::parallel::in_one_team;
  using tavrel::parallel::Team;
  const std::size_t n = 50000;
  for (int32_t threads : {1, 2, 8}) {
    ThreadSetting s(threads);
    std::vector<std::uint64_t> a(n), b;
    std::vector<std::atomic<int>> hits(n);
    std::uint64_t sum = 0;
    std::size_t next = 0;
    std::thread::id serial_on;
    const auto caller = std::this_thread::get_id();
    in_one_team(tavrel::parallel::kSerialWork, [&](Team& team) {
      team.for_each_index(n, [&](std::size_t i) {
        a[i] = i * i;
        hits[i].fetch_add(1, std::memory_order_relaxed);
      });
      team.serial([&] {
        serial_on = std::this_thread::get_id();
        for (const std::uint64_t v : a) sum += v;
        next = static_cast<std::size_t>(sum % 1000) + 5;
        b.assign(next, 0);
      });
      team.for_each_index(next, [&](std::size_t i) { b[i] = sum + i; });
    });
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
    EXPECT_EQ(serial_on, caller) << threads;
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < n; ++i) expected += i * i;
    EXPECT_EQ(sum, expected);
    ASSERT_EQ(b.size(), expected % 1000 + 5);
    for (std::size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], expected + i);
  }
}

// The first exception of a loop body or serial step skips every later loop
// and step and reaches the caller; below the work threshold the team's
// loops run on the calling thread, in index order.
TEST(ParallelTeam, FailuresAndSmallWork) {
  using tavrel::parallel::in_one_team;
  using tavrel::parallel::Team;
  for (int32_t threads : {1, 2, 8}) {
    ThreadSetting s(threads);
    for (const bool in_serial_step : {false, true}) {
      std::atomic<int> later{0};
      try {
        in_one_team(tavrel::parallel::kSerialWork, [&](Team& team) {
          team.for_each_index(1000, [&](std::size_t i) {
            if (!in_serial_step && i == 321) throw std::runtime_error("loop failed");
          });
          team.serial([&] {
            if (in_serial_step) throw std::runtime_error("step failed");
          });
          team.for_each_index(1000, [&](std::size_t) { later.fetch_add(1); });
          team.serial([&] { later.fetch_add(1); });
        });
        ADD_FAILURE() << "no exception with " << threads << " threads";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), in_serial_step ? "step failed" : "loop failed");
      }
      EXPECT_EQ(later.load(), 0) << threads;
    }

    const auto caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    bool elsewhere = false;
    in_one_team(tavrel::parallel::kSerialWork - 1, [&](Team& team) {
      team.for_each_index(100, [&](std::size_t i) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        order.push_back(i);
      });
    });
    EXPECT_FALSE(elsewhere);
    ASSERT_EQ(order.size(), 100u);
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
  }
}

// A region run on the OpenMP runtime directly, as another library would.
int other_library_team(int n) {
  int s = 0;
#pragma omp parallel num_threads(n) reduction(+ : s)
  s += 1;
  return s;
}

#if defined(__SANITIZE_THREAD__)
#define TAVREL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAVREL_TSAN 1
#endif
#endif

// Forks; the child runs a loop in one team and then a plain loop over n
// indices with value(i) and reports how it ended: "teams A B" with the
// team each loop ran on (the bodies of the team's opening call; the team of
// the region the plain loop opened), or "results differ", or the signal
// that ended it. The child waits `delay` before its loops. Without
// `ask_runtime` the child makes no call of the OpenMP runtime's own (LLVM's
// breaks in a child forked inside a region), and B is 1 when every body of
// the plain loop ran on the calling thread, else 0.
template <class Value>
std::string child_runs_loops(const std::vector<double>& expected, Value value,
                             std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                             bool ask_runtime = true) {
  using tavrel::parallel::in_one_team;
  using tavrel::parallel::Team;
  const std::size_t n = expected.size();
  const pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::alarm(60);  // a hang ends the child rather than the suite
    std::this_thread::sleep_for(delay);
    std::vector<double> plain(n), teamed(n);
    std::atomic<int> team{0}, loop{1};
    std::atomic<bool> elsewhere{false};
    in_one_team(n, [&](Team& t) {
      team.fetch_add(1);
      t.for_each_index(n, [&](std::size_t i) { teamed[i] = value(i); });
    });
    // A fork inside a region leaves the child's thread in it: only a region
    // the loop opens counts.
    const int outer = ask_runtime ? omp_get_level() : 0;
    const auto caller = std::this_thread::get_id();
    for_each_index(n, [&](std::size_t i) {
      plain[i] = value(i);
      if (std::this_thread::get_id() != caller) elsewhere.store(true, std::memory_order_relaxed);
      if (!ask_runtime) return;
      const int size = omp_get_level() > outer ? omp_get_num_threads() : 1;
      if (size > loop.load(std::memory_order_relaxed)) loop.store(size);
    });
    if (!ask_runtime) loop = elsewhere ? 0 : 1;
    // Straight to the kernel: nothing of the parent's threads is to be
    // joined or reported at exit.
    ::syscall(SYS_exit_group, plain != expected || teamed != expected ? 3 : 100 + 10 * team.load() + loop.load());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "no wait";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  const int code = WEXITSTATUS(status);
  if (code < 100) return code == 3 ? "results differ" : "exit " + std::to_string(code);
  return "teams " + std::to_string((code - 100) / 10) + " " + std::to_string((code - 100) % 10);
}

double fork_test_value(std::size_t i) { return std::sin(static_cast<double>(i)) + static_cast<double>(i % 3); }

std::vector<double> fork_test_values() {
  std::vector<double> expected(100000);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = fork_test_value(i);
  return expected;
}

TEST(ProcessThreads, CountsTheThreadsRunning) {
  const int before = tavrel::process::thread_count();
  ASSERT_GE(before, 1);
  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) std::this_thread::yield();
  });
  EXPECT_EQ(tavrel::process::thread_count(), before + 1);
  stop = true;
  other.join();
}

// A child of a process that never ran a thread keeps its teams (run alone,
// as ctest runs each test, so that no earlier test started threads).
TEST(ParallelLoop, ChildOfASingleThreadedProcessKeepsItsTeams) {
  if (tavrel::process::thread_count() > 1) GTEST_SKIP() << "other threads run already";
  ThreadSetting s(4);
  EXPECT_EQ(child_runs_loops(fork_test_values(), fork_test_value), "teams 4 4");
}

// A process forked after a team ran inherits the runtime's record of the
// forking thread's pool but not its threads, whichever library ran it; the
// fork releases that pool, so the child's loops (in one team and plain)
// finish with the parent's results on the team they ask for. Threads of
// other libraries and other threads' teams alive at the fork do not exist
// in the child either, and change nothing. The cases build on each other in
// this order: another library's region comes first, when the process has
// run no team of ours yet.
TEST(ParallelLoop, ChildOfAForkKeepsItsTeams) {
#ifdef TAVREL_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts threads";
#endif
  ThreadSetting s(4);
  const std::vector<double> expected = fork_test_values();
  // Forks while another thread runs `body`, once it set `ready` (and a
  // moment more, for the rest of a team it opened); `forked` is set after.
  using Beside = std::function<void(std::atomic<bool>& ready, const std::atomic<bool>& forked)>;
  const auto forked_beside = [&](const Beside& body) {
    std::atomic<bool> ready{false}, forked{false};
    std::thread other([&] { body(ready, forked); });
    while (!ready.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string ended = child_runs_loops(expected, fork_test_value);
    forked = true;
    other.join();
    return ended;
  };
  const std::vector<std::pair<const char*, std::function<std::string()>>> cases{
      {"a plain thread alive", [&] {
         return forked_beside([](std::atomic<bool>& ready, const std::atomic<bool>& forked) {
           ready = true;
           while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         });
       }},
      {"after another library's region", [&] {
         EXPECT_EQ(other_library_team(4), 4);
         return child_runs_loops(expected, fork_test_value);
       }},
      {"after a loop of ours", [&] {
         std::vector<double> parent(expected.size());
         for_each_index(parent.size(), [&](std::size_t i) { parent[i] = fork_test_value(i); });
         EXPECT_EQ(parent, expected);
         return child_runs_loops(expected, fork_test_value);
       }},
      // Its team's bodies wait: the fork does not come while that thread
      // allocates, as a sanitizer's allocator without fork handlers would
      // leave its lock held in the child.
      {"while another thread is inside a loop", [&] {
         return forked_beside([](std::atomic<bool>& ready, const std::atomic<bool>& forked) {
           for_each_index(16, [&](std::size_t) {
             ready = true;
             while (!forked.load()) std::this_thread::yield();
           });
         });
       }},
  };
  for (const auto& [what, run] : cases) EXPECT_EQ(run(), "teams 4 4") << what;
}

// A fork from inside a loop body (from a signal handler, say) cannot wait
// for the team around it to end: the child's loops still finish with the
// parent's results, on the calling thread, and without a call into the
// runtime, which LLVM's does not survive there. Forked from the thread that
// opened the loop and from a worker.
TEST(ParallelLoop, ChildForkedInsideALoopRunsItsLoops) {
#ifdef TAVREL_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts threads";
#endif
  ThreadSetting s(4);
  const std::vector<double> expected = fork_test_values();
  for (const bool opener : {true, false}) {
    std::string ended;
    std::atomic<bool> forked{false};
    bool in_region = false;
    tavrel::parallel::in_one_team(tavrel::parallel::kSerialWork, [&](tavrel::parallel::Team& team) {
      team.for_each_index(64, [&](std::size_t) {
        if (team.opener() != opener) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // leaves bodies to the forking side
        } else if (!forked.exchange(true)) {
          in_region = omp_in_parallel() != 0;
          ended = child_runs_loops(expected, fork_test_value, std::chrono::milliseconds(0), false);
        }
      });
    });
    // On a busy machine the loop may run on the calling thread alone, no
    // region around the fork.
    if (forked && !in_region) {
      std::cout << "[ SKIPPED  ] " << (opener ? "opener" : "worker") << ": the loop found no free processor for a team\n";
      continue;
    }
    EXPECT_EQ(ended, forked ? "teams 1 1" : "") << (opener ? "opener" : "worker");
  }
}

// The child's load estimate starts afresh: the CPU time the parent spent is
// not other work beside the child, so a parent that has computed for a
// while does not leave its child capped to a thread.
TEST(ParallelLoop, ChildOfABusyParentKeepsItsTeams) {
#ifdef TAVREL_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends a child of a multi-threaded process that starts threads";
#endif
  ThreadSetting s(4);
  const std::vector<double> expected = fork_test_values();
  const auto cpu_seconds = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  // Read as other work over the child's delay below, enough to cap a team
  // of 4 on any machine.
  const double burn = 0.4 * std::max(1, omp_get_num_procs() - 2);
  for_each_index(64, [&](std::size_t) {
    while (cpu_seconds() < burn) {
    }
  });
  // A loop after the estimate's interval samples the CPU time spent.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<double> parent(expected.size());
  for_each_index(parent.size(), [&](std::size_t i) { parent[i] = fork_test_value(i); });
  EXPECT_EQ(child_runs_loops(expected, fork_test_value, std::chrono::milliseconds(300)), "teams 4 4");
}

TEST(ParallelLoop, HugeSettingDoesNotAbort) {
  ThreadSetting s(std::numeric_limits<int32_t>::max());
  std::vector<std::atomic<int>> hits(5000);
  for_each_index(hits.size(), [&](std::size_t i) { hits[i].fetch_add(1); });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(ParallelLoop, TeamIsCappedPerProcessor) {
  using tavrel::parallel::internal::max_team;
  using tavrel::parallel::internal::team_size;
  EXPECT_EQ(max_team(), tavrel::parallel::internal::kTeamPerProcessor * omp_get_num_procs());
  EXPECT_EQ(team_size(2), 2);
  EXPECT_EQ(team_size(1000000), max_team());
  EXPECT_EQ(team_size(std::numeric_limits<int32_t>::max()), max_team());
}

TEST(ParallelLoop, TeamBesideOtherWork) {
  using tavrel::parallel::internal::cap_beside;
  struct Case {
    int processors;
    double others;
    int cap;
  };
  // Accounting noise below one processor never caps; whole processors do;
  // at least one thread always runs.
  for (const Case c : {Case{8, 0.0, INT_MAX}, Case{8, 0.97, INT_MAX}, Case{8, -0.4, INT_MAX},
                       Case{8, std::nan(""), INT_MAX}, Case{8, 1.0, 7}, Case{8, 3.6, 5}, Case{8, 8.0, 1},
                       Case{8, 15.0, 1}, Case{1, 1.0, 1}}) {
    EXPECT_EQ(cap_beside(c.processors, c.others), c.cap) << c.processors << " processors, others " << c.others;
  }
  EXPECT_GE(tavrel::parallel::internal::free_processors(), 1);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVREL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVREL_SANITIZED 1
#endif
#endif

// Address space the process has mapped now.
rlim_t mapped_bytes() {
  unsigned long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
  std::fclose(statm);
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

// Runs a loop asking for 1000 threads with `room` bytes of address space
// beyond what is mapped, and exits 0 when every index got the serial result.
[[noreturn]] void loop_with_room(rlim_t room) {
  const std::size_t n = 20000;
  const auto body = [](std::size_t i) { return std::sin(static_cast<double>(i)) + static_cast<double>(i % 5); };
  std::vector<double> serial(n);
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) serial[i] = body(i);
  const rlimit limit{mapped_bytes() + room, RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  requested_threads.store(1000);
  for (int repeat = 0; repeat < 3; ++repeat) for_each_index(n, [&](std::size_t i) { out[i] = body(i); });
  std::exit(out == serial ? 0 : 3);
}

// Batch systems limit the address space; the OpenMP runtime ends the
// process when it cannot map a worker's stack. Each case runs in a new
// process (a fork would inherit a thread team it cannot use).
TEST(ParallelLoopDeathTest, AddressSpaceLimitLowersTheTeamNotTheResults) {
#ifdef TAVREL_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  pthread_attr_t attr;
  std::size_t stack = 0;
  ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_destroy(&attr);
  // 1 GiB: the cap per processor alone keeps the team within it. 4 stacks:
  // fewer than even the capped team needs.
  for (const rlim_t room : {rlim_t{1} << 30, static_cast<rlim_t>(4 * stack)}) {
    EXPECT_EXIT(loop_with_room(room), testing::ExitedWithCode(0), "") << "room " << room;
  }
}

}  // namespace
