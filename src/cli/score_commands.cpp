#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "cli/checks.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/loaders.hpp"
#include "common/file_buffer.hpp"
#include "common/numbers.hpp"
#include "io/model_file.hpp"
#include "registry/objective_tables.hpp"

namespace tavrel::cli {
namespace {

using internal::err;
using internal::fail;
using internal::out;

// Steps both commands share: the configuration, the model and the data path.
// Returns the exit code when the command ends here.
struct Prepared {
  Config config;
  io::LoadedBooster model;
  std::string path;
};

template <class Opts>
std::optional<int> prepare(const Opts& opts, const char* command, Prepared& p) {
  std::vector<std::string> given;
  p.config = config::resolve(opts.config, opts.overrides, &given);
  internal::store_thread_setting(p.config);
  if (opts.print_config) {
    out(config::dump_toml(p.config) + "\n");
    return 0;
  }
  check_reader_settings(p.config.data);
  p.model = io::load_booster(opts.model);
  p.path = opts.data.empty() ? p.config.data.test : opts.data;
  if (p.path.empty()) {
    err(std::string(command) + ": data path is required (--data or [data].test)\n");
    return 2;
  }
  check_headerless_layout(p.config.data, p.model.config.data, given, "'" + p.path + "' cannot be scored: it");
  return std::nullopt;
}

}  // namespace

int run_predict(const PredictOpts& opts) {
  Prepared p;
  if (const std::optional<int> done = prepare(opts, "predict", p)) return *done;
  const DataConfig reader = p.config.data;
  ScoredBatch batch = score_csv(*p.model.booster, p.path, reader, opts.num_iteration,
                                model_layout(p.model.bin_mappers, p.model.config.data));
  if (opts.link) apply_link_inverse_by_name(p.model.config.dispatch.objective_name, batch.predictions);

  if (opts.output.empty()) {
    errno = 0;
    if (!write_predictions(stdout, batch.predictions) || std::fflush(stdout) != 0) {
      const int reason = errno;
      std::clearerr(stdout);  // told here: the front end's own check need not repeat it
      return fail("predict: cannot write to standard output" +
                  (reason != 0 ? ": " + detail::describe_errno(reason) : std::string()));
    }
    return 0;
  }
  // Opened as fopen(..., "w") would, but a named pipe without a reader is
  // refused after a wait instead of blocking for ever.
  const Expected<int, detail::OpenFailure> opened = detail::open_for_writing(opts.output, O_CREAT | O_TRUNC);
  if (!opened && opened.error() == detail::OpenFailure::no_reader) {
    return fail("predict: " + detail::describe_no_reader(opts.output));
  }
  // The first failure's errno, for the message.
  int reason = opened ? 0 : errno;
  std::FILE* file = opened ? ::fdopen(*opened, "w") : nullptr;
  if (opened && file == nullptr) {
    reason = errno;
    ::close(*opened);
  }
  bool ok = file != nullptr;
  if (ok) {
    ok = write_predictions(file, batch.predictions);
    if (!ok) reason = errno;
    // A full disk often shows only at the close.
    if (std::fclose(file) != 0) {
      if (ok) reason = errno;
      ok = false;
    }
  }
  if (!ok) {
    return fail("predict: cannot write '" + opts.output + "'" +
                (reason != 0 ? ": " + detail::describe_errno(reason) : std::string()));
  }
  return 0;
}

int run_eval(const EvalOpts& opts) {
  Prepared p;
  if (const std::optional<int> done = prepare(opts, "eval", p)) return *done;
  const DataConfig reader = p.config.data;
  const std::string& objective = p.model.config.dispatch.objective_name;
  // The metrics are the model's task's, known before any data is read.
  check_metric_names("eval", p.config.metrics.eval, objective);
  const ScoredAndLabeled scored =
      score_and_label_csv(*p.model.booster, p.path, reader, model_layout(p.model.bin_mappers, p.model.config.data));
  check_labels("'" + p.path + "'", scored.labels, objective, p.model.booster->score_width(), false,
               scored.row_lines);
  const std::vector<float> linked = internal::linked_copy(objective, scored.predictions);
  const TaskKind task = task_kind_by_name(objective);
  for (const std::string& name : internal::metric_names(p.config.metrics.eval, objective)) {
    const BuiltinMetric metric = resolve_metric_for_task(name, task);
    const float value = internal::metric_value(metric, scored.predictions, linked, scored.labels);
    out(std::string(metric.name) + "=" + format_shortest(value) + " ");
  }
  out("n=" + std::to_string(scored.predictions.size()) + "\n");
  return 0;
}

}  // namespace tavrel::cli
