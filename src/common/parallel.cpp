#include "common/parallel.hpp"

#include <omp.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace tavrel::parallel {

int effective_threads() {
  const std::int32_t requested = requested_threads.load(std::memory_order_relaxed);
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

}  // namespace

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

}  // namespace internal
}  // namespace tavrel::parallel
