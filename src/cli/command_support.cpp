/*
 * Gives the commands their output streams, thread setting and metric helpers. Text for standard
 * output goes through out, which keeps the first write error in a file-wide variable; a command
 * can print freely and ask out_error once at the end. That variable is neither locked nor reset,
 * so it describes the whole process and expects printing from one thread at a time. The metric
 * helpers work in sequence: names, then resolved rows, then values over raw or linked scores.
 */
#include "cli/command_support.hpp"

#include <cerrno>
#include <cstdint>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "common/parallel.hpp"
#include "common/text.hpp"
#include "io/model_file.hpp"
#include "registry/objective_tables.hpp"

namespace tavrel::cli::internal {

namespace {

// The errno of the first write to standard output that failed.
int first_out_error = 0;

}  // namespace

void out(std::string_view text) {
  // Later failures do not replace the stored errno, so the original cause survives.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() && first_out_error == 0) first_out_error = errno;
}

void out_flushed(std::string_view text) {
  out(text);
  // Standard output may be buffered, so a write that out saw succeed can still fail here; both
  // places have to record the error.
  if (std::fflush(stdout) != 0 && first_out_error == 0) first_out_error = errno;
}

int out_error() { return first_out_error; }

void err(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int fail(std::string_view message) {
  err("error: " + printable_text(message) + "\n");
  return 1;
}

Writer report_writer(const std::string& model_out) {
  if (model_out.empty()) return out_flushed;
  // The writer's own decision, so that the two cannot disagree where the
  // path cannot be looked at (no /proc behind /dev/stdout).
  const io::SaveRoute route = io::save_route(model_out);
  // Filled below with the device and inode of the model's target and of standard output, which
  // identify a file whatever path leads to it.
  struct stat target {}, standard {};
  switch (route.kind) {
    case io::SaveRoute::Kind::descriptor:
      if (route.fd == STDOUT_FILENO) return err;
      if (::fstat(route.fd, &target) != 0) return out_flushed;
      break;
    case io::SaveRoute::Kind::stream:
    case io::SaveRoute::Kind::file:
      // A path that cannot be looked at, such as a model file not created yet, gives nothing to
      // compare, so the lines stay on standard output.
      if (::stat(route.path.c_str(), &target) != 0) return out_flushed;
      break;
    case io::SaveRoute::Kind::refused:
      return out_flushed;
  }
  // Another name for what standard output leads to.
  if (::fstat(STDOUT_FILENO, &standard) != 0) return out_flushed;
  return target.st_dev == standard.st_dev && target.st_ino == standard.st_ino ? err : out_flushed;
}

std::int32_t thread_request(const Config& config) {
  const std::uint32_t n = config.parallel.n_threads;
  // Without this cap, a count of 3000000000 would turn negative in the cast; here it becomes
  // 2147483647.
  const auto most = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(n > most ? most : n);
}

void store_thread_setting(const Config& config) {
  parallel::requested_threads.store(thread_request(config), std::memory_order_relaxed);
}

std::vector<BuiltinMetric> resolve_metrics(std::span<const std::string> names, std::string_view objective) {
  const TaskKind task = task_kind_by_name(objective);
  std::vector<BuiltinMetric> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) rows.push_back(resolve_metric_for_task(name, task));
  return rows;
}

std::vector<std::string> metric_names(const std::vector<std::string>& configured, std::string_view objective) {
  if (!configured.empty()) return configured;
  std::vector<std::string> names;
  for (const std::string_view name : default_metric_names_by_name(objective)) names.emplace_back(name);
  return names;
}

float metric_value(const BuiltinMetric& metric, std::span<const float> raw, std::span<const float> linked,
                   std::span<const float> labels) {
  // The spans must match the metric's choice, so a caller with mixed metrics needs both ready.
  return metric.fn(metric.takes_raw ? raw : linked, labels);
}

std::vector<float> linked_copy(std::string_view objective, std::span<const float> raw) {
  // The inverse link works in place, so it gets a copy and the caller's raw scores remain usable
  // for metrics that take them.
  std::vector<float> linked(raw.begin(), raw.end());
  apply_link_inverse_by_name(objective, linked);
  return linked;
}

}  // namespace tavrel::cli::internal
