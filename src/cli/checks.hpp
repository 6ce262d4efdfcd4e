#pragma once
// Refusals every entry point shares (the commands and the Python module), so
// that a setting or a label is refused alike wherever it comes in. Settings
// are checked before any data is read wherever they alone decide; a refused
// key is a ConfigError in the key form "config: [<section>].<key>: ...".

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "data/column_batch.hpp"

namespace tavrel::cli {

// The settings of a training call (fit, bench, the Python train): the
// objective name (task_kind_by_name's UnknownImplError), the grower and
// sampler names (make_booster's UnknownImplError), the reader settings,
// booster.dart_drop_rate outside [0, 1], a softmax objective.n_classes above
// kMaxClasses, the names of metrics.fit and metrics.eval for the objective's
// task, and a levelwise tree.max_depth deeper than a model file holds.
void check_training_settings(const Config& config);

// booster.early_stopping_rounds above 0 would be ignored without a
// validation set.
void check_early_stopping(const Config& config, bool has_validation);

// A fit whose loop goes by a booster.dart_drop_rate above 0 (DART, and a
// softmax fit given the rate) records no validation loss, so it cannot stop
// early: booster.early_stopping_rounds above 0 with a validation set is
// refused naming both keys, a ConfigError "config:
// [booster].early_stopping_rounds: ..." or, where the rate is a continued
// model's own (`models_rate`), "model: [booster].dart_drop_rate: ...".
// `config` is the configuration the fit trains with.
void check_dart_early_stopping(const Config& config, bool has_validation, bool models_rate = false);

// The data paths of the configuration (ConfigError "data.train: the path
// 'a\0b' holds a NUL byte", data.test alike, "data.valid: entry 1: the path
// is empty"), data.format other than "csv" or "libsvm",
// data.ignore_columns naming a negative column or, in a CSV file, the label
// column (the reader refuses a column beyond the file), and, with
// data.format "libsvm", a data.weight_column or data.ignore_columns, which
// that reader would not read.
void check_reader_settings(const DataConfig& data);

// Every name of metrics.<key> must be a built-in metric of the objective's
// task; the message lists the names that are.
void check_metric_names(std::string_view key, std::span<const std::string> names, std::string_view objective);

// Settings that name features, against the data's feature count:
// tree.monotone_constraints with more entries than features, and
// tree.interaction_constraints naming a feature id that does not exist.
void check_feature_settings(const TreeConfig& tree, std::size_t n_features);

// The configuration a model file carries into continued training, from which
// its booster is built: the checks a fresh configuration gets
// (check_training_settings, and check_feature_settings against the model's
// `n_features`), each refusal a ConfigError "model: [<section>].<key>: ..."
// that names the file's setting rather than the call's. Its data.format is
// not refused, nor the CSV settings of a LIBSVM model: the call's reader
// settings read the files.
void check_model_settings(const Config& model_config, std::size_t n_features);

// Validation and evaluation labels get the checks training labels get: the
// first label that is not finite, not in [0, 1] for logloss, not a class id
// below n_classes for softmax, or not a count from 0 to exp(30) for poisson
// (the bound training labels have), is refused with std::invalid_argument
// "<who>: the label at row index <i> is <value>; <rule>", or, for labels
// read from a file, "<who>: the label at line <n> is ..." (its line in the
// file, the header's counted). `new_model`: n_classes is the setting of a
// model not trained yet, which a refused class id then names.
void check_labels(std::string_view who, std::span<const float> labels, std::string_view objective,
                  std::size_t n_classes, bool new_model, const detail::RowLines& lines = {});

}  // namespace tavrel::cli
