#include "common/omp_wait.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tavrel::process {

void prefer_sleeping_omp_workers(char** argv) {
  if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return;
  if (::setenv("OMP_WAIT_POLICY", "PASSIVE", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not re-executed (no /proc, say): leave the environment as it was.
  ::unsetenv("OMP_WAIT_POLICY");
}

}  // namespace tavrel::process
