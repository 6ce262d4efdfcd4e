#pragma once
// The one data-parallel loop of the library and the process-wide thread setting.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

namespace tavrel::parallel {

// Process-wide thread request: above 0 an exact count, 0 or negative means
// automatic. Writers store it relaxed; every loop reads it once at its start.
inline std::atomic<std::int32_t> requested_threads{0};

// The thread count a loop starting now would request.
int effective_threads();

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

// About four runs per requested thread, at least one index each.
constexpr std::size_t chunk_for(std::size_t n, int threads) {
  const std::uint64_t chunk = static_cast<std::uint64_t>(n) / (4u * static_cast<std::uint64_t>(threads));
  return chunk == 0 ? 1 : static_cast<std::size_t>(chunk);
}
}  // namespace internal

// Calls f(i) once for every i in [0, n). Serial below two threads or two
// indices; otherwise an OpenMP team with a dynamic schedule of chunks of
// max(1, n / (4 * threads)). An exception escaping a body skips the remaining
// bodies and the first one is rethrown on the calling thread.
template <class F>
void for_each_index(std::size_t n, F&& f) {
  const int threads = effective_threads();
  const int team = threads < 2 || n < 2 ? 1 : internal::team_size(threads);
  if (team < 2) {
    for (std::size_t i = 0; i < n; ++i) f(i);
    return;
  }
  const std::size_t chunk = internal::chunk_for(n, threads);

  std::exception_ptr first_error;
  std::atomic<bool> failed{false};
#pragma omp parallel num_threads(team)
  {
#pragma omp for schedule(nonmonotonic : dynamic, chunk)
    for (std::size_t i = 0; i < n; ++i) {
      if (failed.load(std::memory_order_relaxed)) continue;
      try {
        f(i);
      } catch (...) {
#pragma omp critical(tavrel_parallel_first_error)
        {
          if (!first_error) first_error = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace tavrel::parallel
