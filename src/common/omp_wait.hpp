#pragma once
// How idle OpenMP workers wait, for the project's programs and its Python
// module.
//
// Between two parallel regions, and at a region's barriers, the runtime's
// idle workers spin for a while and then sleep. A sleeping worker costs
// hundreds of microseconds to wake on a virtual machine, and growing one tree
// opens dozens of regions, so sleeping at once (OMP_WAIT_POLICY=PASSIVE)
// costs 1.5x to 3x on a quiet machine. Spinning without end (ACTIVE) keeps
// the cores from other work and from the team's own descheduled threads. A
// bounded spin of about a millisecond covers the gaps between a tree's
// regions, so it keeps the quiet speed (within a few percent of ACTIVE at
// 200,000 and 1,000,000 rows, where 10,000 rounds lost 10-15% at 1,000,000);
// beside other busy work the teams are made smaller (parallel.hpp), so the
// spinning threads take no core that other work holds.
//
// The runtime reads its settings from the environment once, when it is
// loaded; nothing can change them afterwards. So a program's main re-executes
// itself with the default (apply_default_omp_wait), and the Python module is
// a small loader that sets it before loading the part that links the
// runtime. A user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT always wins.

#include <cstdlib>

namespace tavrel::process {

// The default: idle workers spin this many rounds (about 1.3 ms on the
// machines measured) before they sleep.
inline constexpr const char* kSpinCountVariable = "GOMP_SPINCOUNT";
inline constexpr const char* kDefaultSpinCount = "100000";

// Whether the user chose how OpenMP workers wait.
inline bool user_chose_omp_wait() {
  return std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv(kSpinCountVariable) != nullptr;
}

// For a program's main, first thing: when the user chose no wait setting,
// executes the program again, in the same process, with the default in its
// environment. Returns only when nothing is to be done or the re-execution
// failed (the program then goes on with the runtime's defaults).
void apply_default_omp_wait(char** argv);

}  // namespace tavrel::process
