// The `tavrel` command: every word after the program name goes to the front end.

#include <string_view>
#include <vector>

#include "cli/front_end.hpp"
#include "common/omp_wait.hpp"

int main(int argc, char** argv) {
  // Idle workers sleep unless the user chose a wait policy (see omp_wait.hpp).
  tavrel::process::prefer_sleeping_omp_workers(argv);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return tavrel::cli::run_command_line(args);
}
