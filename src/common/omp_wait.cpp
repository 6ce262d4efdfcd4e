#include "common/omp_wait.hpp"

#include <unistd.h>

namespace tavrel::process {

void apply_default_omp_wait(char** argv) {
  RuntimeEnvironment environment;
  if (!environment.prepare()) return;
  ::execv("/proc/self/exe", argv);
  // Not re-executed (no /proc, say): leave the environment as it was.
  environment.restore();
}

}  // namespace tavrel::process
