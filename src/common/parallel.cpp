#include "common/parallel.hpp"

#include <omp.h>

namespace tavrel::parallel {

int effective_threads() {
  const std::int32_t requested = requested_threads.load(std::memory_order_relaxed);
  if (requested > 0) return requested;
  return std::min(omp_get_max_threads(), 16);
}

}  // namespace tavrel::parallel
