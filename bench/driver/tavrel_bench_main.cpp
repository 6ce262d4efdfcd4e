// tavrel-bench: see bench_driver.hpp and --help.

#include <iostream>
#include <string>
#include <vector>

#include "common/omp_wait.hpp"
#include "driver/bench_driver.hpp"

int main(int argc, char** argv) {
  tavrel::process::apply_default_omp_wait(argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  return tavrel::bench::main_entry(args, std::cout, std::cerr);
}
