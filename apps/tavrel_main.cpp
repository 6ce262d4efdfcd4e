// The `tavrel` command: every word after the program name goes to the front end.

#include <string_view>
#include <vector>

#include "cli/front_end.hpp"
#include "common/omp_wait.hpp"
#include "common/temp_files.hpp"

// The project's wait setting for idle OpenMP workers, unless the user chose
// one (see omp_wait.hpp).
TAVREL_DEFAULT_OMP_WAIT();

int main(int argc, char** argv) {
  // A failed write is reported with exit 1 rather than ending the command
  // by a signal, and an interrupted save leaves no temporary file.
  tavrel::process::prepare_signals_for_writing();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return tavrel::cli::run_command_line(args);
}
