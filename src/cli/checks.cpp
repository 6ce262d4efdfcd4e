/*
 * Refuses bad settings and labels by throwing; a check that passes returns nothing and leaves its
 * input as it was. check_training_settings is the hub: it runs the name, reader, metric and depth
 * checks and stops at the first refusal, so their order decides which message is seen when several
 * settings are wrong. check_model_settings sends a model's stored configuration through the same
 * path and relabels the failures. The feature checks stand apart because they need the data's
 * feature count, as the label checks need the labels.
 */
#include "cli/checks.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "booster/round_support.hpp"
#include "common/numbers.hpp"
#include "common/paths.hpp"
#include "objective/metrics.hpp"
#include "objective/objectives.hpp"
#include "registry/objective_tables.hpp"
#include "registry/registry.hpp"
#include "tree/grower_steps.hpp"
#include "tree/levelwise_grower.hpp"

namespace tavrel::cli {
namespace {

// " (valid: a, b)": the built-in metrics of the task.
std::string valid_metric_names(TaskKind task) {
  std::string text = " (valid: ";
  bool first = true;
  for (const BuiltinMetric& m : builtin_metrics) {
    if (m.task != task) continue;
    if (!first) text += ", ";
    text += m.name;
    first = false;
  }
  return text + ")";
}

// The data paths name files: "data.train: the path 'a\0b' holds a NUL
// byte" (data.test alike; both may be empty, meaning not set) or
// "data.valid: entry 1: the path is empty".
void check_data_paths(const DataConfig& data) {
  // The pairs hold references, so the paths are not copied into the list; they stay valid because
  // data outlives the loop.
  for (const auto& [key, path] : {std::pair<const char*, const std::string&>{"data.train", data.train},
                                  std::pair<const char*, const std::string&>{"data.test", data.test}}) {
    if (path_defect(path) == PathDefect::nul) throw ConfigError(std::string(key) + ": " + describe_path_defect(path));
  }
  for (std::size_t i = 0; i < data.valid.size(); ++i) {
    // Unlike the two paths above, an empty entry is refused as well: leaving the list empty is how
    // no validation file is given, so a blank entry has no meaning.
    if (path_defect(data.valid[i]) != PathDefect::none) {
      throw ConfigError("data.valid: entry " + std::to_string(i) + ": " + describe_path_defect(data.valid[i]));
    }
  }
}

}  // namespace

void check_training_settings(const Config& config) {
  const std::string& objective = config.dispatch.objective_name;
  // Called for its exception alone, the result being dropped: an unknown objective name ends the
  // check here, before the comparisons and metric lookups below rely on the name.
  task_kind_by_name(objective);
  // The grower and sampler names too, before the data is read and binned.
  check_combination_names(config.dispatch);
  check_reader_settings(config.data);
  const float rate = config.booster.dart_drop_rate;
  // Written as a negated range test so that NaN is refused too: both comparisons are false for
  // NaN, whereas testing rate < 0 or rate > 1 would let it through.
  if (!(rate >= 0.0f && rate <= 1.0f)) {
    config::key_error("booster", "dart_drop_rate", "must be in [0, 1] (got " + format_shortest(rate) + ")");
  }
  const std::uint32_t classes = config.objective.n_classes;
  // The limit applies to softmax only; under another objective a large n_classes passes this test.
  if (objective == "softmax" && classes > kMaxClasses) {
    config::key_error("objective", "n_classes",
                      "at most " + std::to_string(kMaxClasses) + " classes are supported (got " +
                          std::to_string(classes) + ")");
  }
  check_metric_names("fit", config.metrics.fit, objective);
  check_metric_names("eval", config.metrics.eval, objective);
  const std::string& grower = config.dispatch.grower_name;
  // Both levelwise growers share the depth limit, so a further grower with that limit has to be
  // added to this condition.
  if (grower == "levelwise" || grower == "cuda_levelwise") check_levelwise_depth(config.tree);
}

void check_early_stopping(const Config& config, bool has_validation) {
  const std::uint32_t rounds = config.booster.early_stopping_rounds;
  if (rounds > 0 && !has_validation) {
    config::key_error("booster", "early_stopping_rounds",
                      "early stopping needs a validation set, and none is given (got " + std::to_string(rounds) +
                          ")");
  }
}

void check_dart_early_stopping(const Config& config, bool has_validation, bool models_rate) {
  const std::uint32_t rounds = config.booster.early_stopping_rounds;
  const float rate = config.booster.dart_drop_rate;
  // All three conditions must hold for a conflict. With 10 stopping rounds, a validation set and a
  // rate of 0.1 the call is refused; with a rate of 0 it returns here.
  if (rounds == 0 || !has_validation || !(rate > 0.0f)) return;
  const std::string why =
      ": a fit with a drop rate records no validation loss to stop on, since each DART round rescales the trees "
      "it drops";
  // Picks the setting to blame. When the rate came with a continued model, the caller cannot cure
  // the conflict by changing its own rate, so the message points at the model and advises dropping
  // early stopping.
  if (models_rate) {
    throw ConfigError("model: [booster].dart_drop_rate: the model's " + format_shortest(rate) +
                      " cannot be combined with booster.early_stopping_rounds=" + std::to_string(rounds) + why +
                      "; a continued model keeps its own drop rate, so continue it without early stopping");
  }
  config::key_error("booster", "early_stopping_rounds",
                    std::to_string(rounds) + " cannot be combined with booster.dart_drop_rate=" +
                        format_shortest(rate) + why + "; set one of them to 0");
}

void check_reader_settings(const DataConfig& data) {
  check_data_paths(data);
  // Any other spelling ("LIBSVM", "tsv") would silently read the file as CSV.
  if (data.format != "csv" && data.format != "libsvm") {
    config::key_error("data", "format", "'" + data.format + "' is not a data format (valid: csv, libsvm)");
  }
  for (const std::int32_t c : data.ignore_columns) {
    // Tested before the label comparison, so a negative entry is reported as no column at all,
    // even if label_column holds the same negative number.
    if (c < 0) config::key_error("data", "ignore_columns", std::to_string(c) + " is not a column");
    // The LIBSVM reader has no label column (and ignores no column).
    if (c == data.label_column && data.format != "libsvm") {
      config::key_error("data", "ignore_columns", std::to_string(c) + " is the label column");
    }
  }
  // The LIBSVM reader reads no weights and leaves no feature out: either
  // setting would be dropped without a word, a weighted fit training
  // unweighted.
  if (data.format == "libsvm") {
    // Column 0 is a real choice of weights, so the test is >= 0; a negative value means that no
    // weight column is set.
    if (data.weight_column >= 0) {
      config::key_error("data", "weight_column",
                        std::to_string(data.weight_column) +
                            " names a CSV column, but data.format=libsvm reads no weights (a LIBSVM line holds a "
                            "label and features only); set data.weight_column=-1 or use a CSV file");
    }
    if (!data.ignore_columns.empty()) {
      config::key_error("data", "ignore_columns",
                        std::to_string(data.ignore_columns.front()) +
                            " names a CSV column, but data.format=libsvm leaves no feature out; drop "
                            "data.ignore_columns or use a CSV file");
    }
  }
}

void check_metric_names(std::string_view key, std::span<const std::string> names, std::string_view objective) {
  // Resolved ahead of the loop, so an unknown objective is refused even when the list of names is
  // empty.
  const TaskKind task = task_kind_by_name(objective);
  for (const std::string& name : names) {
    try {
      resolve_metric_for_task(name, task);
    } catch (const MetricNotFoundError& e) {
      // Both failures, a name that does not exist and one belonging to another task, end with the
      // same list, drawn from the objective's task.
      config::key_error("metrics", key, e.what() + valid_metric_names(task));
    } catch (const MetricTaskMismatchError& e) {
      config::key_error("metrics", key, e.what() + valid_metric_names(task));
    }
  }
}

void check_feature_settings(const TreeConfig& tree, std::size_t n_features) {
  const std::string features = std::to_string(n_features) + (n_features == 1 ? " feature" : " features");
  // Only a surplus is refused. Three entries for two features fail, while one entry for two
  // features passes and leaves the second unconstrained.
  if (tree.monotone_constraints.size() > n_features) {
    config::key_error("tree", "monotone_constraints",
                      std::to_string(tree.monotone_constraints.size()) + " entries for " + features);
  }
  for (const std::string& entry : tree.interaction_constraints) {
    const std::vector<std::uint32_t> group = grower_detail::parse_interaction_group(entry);
    // Looks at the last id alone, which is enough because a parsed group is in ascending order.
    // Ids start at 0, so with 4 features id 3 passes and id 4 is refused. The empty test must come
    // first, as back() on an empty vector is undefined.
    if (!group.empty() && group.back() >= n_features) {
      config::key_error("tree", "interaction_constraints",
                        "'" + entry + "' names feature id " + std::to_string(group.back()) + ", but the data has " +
                            features);
    }
  }
}

void check_model_settings(const Config& model_config, std::size_t n_features) {
  // A continued fit reads its files by the call's reader settings, so the
  // format the model was trained with is only checked as the readers took it
  // then: anything but "libsvm" was CSV.
  Config checked = model_config;
  if (checked.data.format != "libsvm") checked.data.format = "csv";
  // Nor are reader settings the LIBSVM reader left aside when the model was
  // trained.
  if (checked.data.format == "libsvm") {
    checked.data.weight_column = -1;
    checked.data.ignore_columns.clear();
  }
  // Catches ConfigError only; an exception of an unrelated type leaves with its own text, without
  // the model prefix.
  try {
    check_training_settings(checked);
    check_feature_settings(checked.tree, n_features);
  } catch (const ConfigError& e) {
    std::string_view what = e.what();
    // Drops the 8 characters of the old prefix, so "config: [tree].x: ..." becomes "model:
    // [tree].x: ..." rather than carrying both. The view points into the caught exception and is
    // copied into a new string before the throw.
    if (what.starts_with("config: ")) what.remove_prefix(8);
    throw ConfigError("model: " + std::string(what));
  }
}

void check_labels(std::string_view who, std::span<const float> labels, std::string_view objective,
                  std::size_t n_classes, bool new_model, const detail::RowLines& lines) {
  // The objective names are distinct, so at most one of the tests below applies; under any other
  // objective the default domain is what the labels are held to.
  internal::LabelDomain domain;
  if (objective == "logloss") domain.kind = internal::LabelDomain::Kind::probability;
  if (objective == "softmax") domain = {internal::LabelDomain::Kind::class_id, n_classes, 0.0f, new_model};
  if (objective == "poisson") domain = {internal::LabelDomain::Kind::count, 0, PoissonObjective::max_label()};
  internal::check_label_values(who, labels, domain, lines);
}

}  // namespace tavrel::cli
