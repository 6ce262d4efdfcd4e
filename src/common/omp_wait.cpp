#include "common/omp_wait.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tavrel::process {

void apply_default_omp_wait(char** argv) {
  if (user_chose_omp_wait()) return;
  if (::setenv(kSpinCountVariable, kDefaultSpinCount, 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not re-executed (no /proc, say): leave the environment as it was.
  ::unsetenv(kSpinCountVariable);
}

}  // namespace tavrel::process
