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
// loaded; nothing can change them afterwards. So a program re-executes
// itself with the default before any library is initialized
// (apply_default_omp_wait), and the Python module is a small loader that
// sets it before loading the part that links the runtime, when the process
// runs a single thread: setenv and unsetenv are not safe beside another
// thread's getenv. A user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT always
// wins.
//
// An empty value of these or of OMP_NUM_THREADS is no setting: the runtime
// warns that it is invalid and goes on with its default. So it counts as
// unset, and the runtime is loaded without it.

#include <stdlib.h>

#include <array>
#include <cstddef>

#include "common/process_threads.hpp"

namespace tavrel::process {

// The default: idle workers spin this many rounds (about 1.3 ms on the
// machines measured) before they sleep.
inline constexpr const char* kSpinCountVariable = "GOMP_SPINCOUNT";
inline constexpr const char* kDefaultSpinCount = "100000";

// The runtime's variables whose empty value counts as unset.
inline constexpr std::array<const char*, 3> kEmptyIsUnset{"OMP_WAIT_POLICY", kSpinCountVariable, "OMP_NUM_THREADS"};

// Whether the environment sets `name` to something.
inline bool variable_set(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr && *value != '\0';
}

// Whether the user chose how OpenMP workers wait.
inline bool user_chose_omp_wait() { return variable_set("OMP_WAIT_POLICY") || variable_set(kSpinCountVariable); }

// The environment the runtime is to read when it is loaded: the default wait
// setting when the user chose none, and none of kEmptyIsUnset set empty.
// prepare() changes the process's environment so, only while the process
// runs a single thread; restore() puts back what it changed. Header-only:
// the module's loader links nothing of the core.
class RuntimeEnvironment {
 public:
  // Whether the environment changed.
  bool prepare() {
    if (thread_count() != 1) return false;
    for (const char* name : kEmptyIsUnset) {
      const char* value = ::getenv(name);
      if (value != nullptr && *value == '\0' && ::unsetenv(name) == 0) emptied_[n_emptied_++] = name;
    }
    spin_set_ = !user_chose_omp_wait() && ::setenv(kSpinCountVariable, kDefaultSpinCount, 1) == 0;
    return spin_set_ || n_emptied_ > 0;
  }

  void restore() {
    if (spin_set_) ::unsetenv(kSpinCountVariable);
    spin_set_ = false;
    for (std::size_t i = 0; i < n_emptied_; ++i) ::setenv(emptied_[i], "", 1);
    n_emptied_ = 0;
  }

 private:
  std::array<const char*, kEmptyIsUnset.size()> emptied_{};
  std::size_t n_emptied_ = 0;
  bool spin_set_ = false;
};

// For a program, from its .preinit_array (see TAVREL_DEFAULT_OMP_WAIT), so
// before the runtime's own initialization reads the environment and warns of
// an empty variable: when the user chose no wait setting or set a variable of
// kEmptyIsUnset empty, executes the program again, in the same process, by
// the path it was started with (so the process keeps its name), with the
// environment `envp` as RuntimeEnvironment would change it. The process's
// own environment is not touched (the C library has not set it up yet).
// Returns only when nothing is to be done, when /proc/self/exe is not the
// file that path names (started through the dynamic loader or under a tool
// such as valgrind) or when the re-execution failed; the program then goes
// on with the runtime's defaults.
void apply_default_omp_wait(char** argv, char** envp);

}  // namespace tavrel::process

// In a program's file of main: apply_default_omp_wait before every library's
// initialization. Not in a shared library: only a program has a .preinit_array.
#define TAVREL_DEFAULT_OMP_WAIT()                                                                            \
  [[gnu::section(".preinit_array"), gnu::used]] static void (*const tavrel_default_omp_wait_entry)(           \
      int, char**, char**) = [](int, char** argv, char** envp) {                                              \
    tavrel::process::apply_default_omp_wait(argv, envp);                                                      \
  }
