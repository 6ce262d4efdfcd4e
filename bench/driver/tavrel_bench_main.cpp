// tavrel-bench: see bench_driver.hpp and --help.

#include <iostream>
#include <string>
#include <vector>

#include "common/omp_wait.hpp"
#include "driver/bench_driver.hpp"

// The project's wait setting for idle OpenMP workers, unless the user chose
// one (see omp_wait.hpp).
TAVREL_DEFAULT_OMP_WAIT();

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavrel::bench::main_entry(args, std::cout, std::cerr);
}
