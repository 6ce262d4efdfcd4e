#include "python/train.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>

#include "cli/checks.hpp"
#include "cli/command_support.hpp"
#include "cli/continuation.hpp"
#include "cli/fit_loop.hpp"
#include "common/parallel.hpp"
#include "common/paths.hpp"
#include "config/schema.hpp"
#include "io/model_file.hpp"
#include "python/interpreter_lock.hpp"

namespace tavrel::python {
namespace {

constexpr std::string_view kFixedBinning =
    "is fixed when training from a prebuilt Dataset; set max_bin/n_samples/seed/min_data_in_bin at Dataset "
    "construction instead";

// How the rows of a continuation are binned: a Dataset's (of `width`
// features) with its own mappers, arrays with the model's. No file is read,
// so the model keeps the reader settings of its own data section.
cli::ContinuedData continued_data(const io::LoadedBooster& loaded, std::optional<std::size_t> width) {
  return {width.value_or(loaded.bin_mappers.size()), !width.has_value(), false};
}

// The model to continue. Trees of another combination cannot continue its
// scores, and its booster trains with the file's own settings, which get the
// checks of a fresh configuration: both are refused before any work. `kept`
// gets the call's settings the booster will not use (see
// cli::settings_kept_from_model); the caller then trains with, and saves,
// cli::continued_config.
io::LoadedBooster load_initial(const std::string& path, const Config& config, std::string& kept,
                               std::optional<std::size_t> dataset_features = std::nullopt) {
  io::LoadedBooster loaded = load_model_file(path);
  try {
    io::check_continuation(loaded.config, config);
    cli::check_model_settings(loaded.config, loaded.bin_mappers.size());
  } catch (const ConfigError& e) {
    std::string_view what = e.what();
    if (what.starts_with("model: ")) what.remove_prefix(7);
    throw std::invalid_argument("init_model: " + std::string(what));
  }
  kept = cli::settings_kept_from_model(loaded.config, config, continued_data(loaded, dataset_features));
  if (!kept.empty()) kept = "init_model: the model in '" + printable_path(path) + "' keeps its own " + kept;
  return loaded;
}

// A UserWarning from the calling thread, under the lock, naming the caller's
// line (train has no frame of its own); nothing for an empty text. A filter
// that turns the warning into an error ends the call there. The call's
// settings the model keeps are said once every check has passed; what the
// fit has to say (cli::Notice), once it is done.
void warn_user(const std::string& text) {
  if (text.empty()) return;
  // The warnings machinery runs Python code (a showwarning of the caller's).
  if (python_call([&] { return PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1); }) != 0) throw nb::python_error();
}

// Keeps the fit loop's first notice, on the training thread, without the
// lock: it is warned with once the lock is back.
cli::Notice keep_notice(std::string& kept) {
  return [&kept](std::string_view text) {
    if (kept.empty()) kept = text;
  };
}

// The [bin_mapper] keys a config file sets (`keys`, "<section>.<key>" as
// the file resolved; params may set none) at their values (`given`) against
// the Dataset's own bin settings: a file that repeats them (the defaults file
// beside a default Dataset) is taken, and one that asks for other binning is
// refused naming each key that differs.
void check_file_binning(std::span<const std::string> keys, const BinMapperConfig& given,
                        const BinMapperConfig& dataset) {
  std::string differing;
  config::internal::for_each_section([&](const auto& section) {
    if (section.name != "bin_mapper") return;
    config::internal::for_each_field(section, [&](const auto& field) {
      if (std::find(keys.begin(), keys.end(), "bin_mapper." + std::string(field.name)) == keys.end()) return;
      if constexpr (std::is_same_v<typename std::decay_t<decltype(field)>::section_type, BinMapperConfig>) {
        if (given.*(field.member) == dataset.*(field.member)) return;
        if (!differing.empty()) differing += ", ";
        differing.append("bin_mapper.").append(field.name).append("=") +=
            std::to_string(given.*(field.member)) + " (the Dataset's " + std::to_string(dataset.*(field.member)) + ")";
      }
    });
  });
  if (!differing.empty()) {
    throw std::invalid_argument("the config file sets " + differing +
                                ", which is fixed when training from a prebuilt Dataset: the Dataset is binned as it "
                                "is built. Drop these keys from the file's [bin_mapper] section, or give them the "
                                "Dataset's values");
  }
}

// The `config` and `init_model` paths name files: refused before any work
// when empty or holding a NUL byte.
void check_path_arguments(const std::optional<std::string>& init_model, const std::optional<std::string>& config) {
  if (init_model && path_defect(*init_model) != PathDefect::none) {
    throw std::invalid_argument("init_model: " + describe_path_defect(*init_model));
  }
  if (config && path_defect(*config) != PathDefect::none) {
    throw std::invalid_argument("config: " + describe_path_defect(*config));
  }
}

// The validation rows must be labelled one by one, hold the training
// features at their positions (the model's splits read them there; a column
// more, an id in front say, would shift them all) and carry labels the
// objective can be measured on, as training labels must.
void check_eval_set(const std::optional<EvalSet>& eval_set, std::size_t n_features, const Config& config,
                    bool new_model) {
  if (!eval_set) return;
  const auto& [Xv, yv] = *eval_set;
  if (yv.shape(0) != Xv.shape(0)) {
    throw std::invalid_argument("eval_set: len(yv) (" + std::to_string(yv.shape(0)) +
                                ") must equal the number of rows of Xv (" + std::to_string(Xv.shape(0)) + ")");
  }
  if (Xv.shape(1) != n_features) {
    throw std::invalid_argument("eval_set: Xv has " + std::to_string(Xv.shape(1)) +
                                " columns but the training data has " + std::to_string(n_features));
  }
  cli::check_labels("eval_set", host_span(yv), config.dispatch.objective_name, config.objective.n_classes,
                    new_model);
}

// The settings checks every entry point makes before any data is read; a
// continued model's drop rate is its own, checked once it is loaded
// (continued_config).
void check_settings(const Config& config, const std::optional<EvalSet>& eval_set, bool continuing) {
  cli::check_training_settings(config);
  cli::check_early_stopping(config, eval_set.has_value());
  if (!continuing) cli::check_dart_early_stopping(config, eval_set.has_value());
}

// The configuration a continued model trains with, its own settings given
// the checks that depend on them together with the call's.
Config continued_config(const io::LoadedBooster& loaded, const Config& call, const cli::ContinuedData& data,
                        const std::optional<EvalSet>& eval_set) {
  Config config = cli::continued_config(loaded.config, call, data);
  try {
    cli::check_dart_early_stopping(config, eval_set.has_value(), true);
  } catch (const ConfigError& e) {
    // Said of the argument that brought the model, in place of the file's
    // "model: " prefix.
    constexpr std::string_view kModel = "model: ";
    std::string_view text = e.what();
    if (text.starts_with(kModel)) text.remove_prefix(kModel.size());
    throw std::invalid_argument("init_model: " + std::string(text));
  }
  return config;
}

// Xv and yv as the library reads them (see aligned).
std::optional<EvalSet> aligned_eval_set(const std::optional<EvalSet>& eval_set) {
  if (!eval_set) return std::nullopt;
  return EvalSet(aligned(std::get<0>(*eval_set)), aligned(std::get<1>(*eval_set)));
}

std::optional<std::reference_wrapper<std::vector<float>>> record_into(std::vector<float>& history) {
  return std::ref(history);
}

}  // namespace

Config config_from_params(const Params& params, const std::optional<std::string>& config,
                          std::vector<std::string>* given) {
  std::vector<config::Override> overrides;
  overrides.reserve(params.size());
  for (const auto& [key, value] : params) overrides.push_back({key, value});
  return config::resolve(config ? *config : std::string(), overrides, given);
}

cli::LabeledData eval_set_data(const HostMatrix& Xv, const HostVector& yv) {
  const std::size_t rows = Xv.shape(0);
  if (yv.shape(0) != rows) {
    throw std::invalid_argument("eval_set: len(yv) (" + std::to_string(yv.shape(0)) +
                                ") must equal the number of rows of Xv (" + std::to_string(rows) + ")");
  }
  cli::LabeledData valid;
  valid.features.borrowed = std::span<const float>(Xv.data(), rows * Xv.shape(1));
  valid.features.n_rows = rows;
  valid.features.n_features = Xv.shape(1);
  const std::span<const float> labels = host_span(yv);
  valid.labels.assign(labels.begin(), labels.end());
  return valid;
}

Model train_on_dataset(const Params& params, const Dataset& dataset, const std::optional<EvalSet>& given_eval_set,
                       const std::optional<std::string>& init_model, const std::optional<std::string>& config) {
  check_path_arguments(init_model, config);
  const std::optional<EvalSet> eval_set = aligned_eval_set(given_eval_set);
  for (const auto& [key, value] : params) {
    if (std::string_view(key).starts_with("bin_mapper.")) {
      throw std::invalid_argument("bin_mapper.* " + std::string(kFixedBinning));
    }
  }
  std::vector<std::string> given;
  Config resolved = config_from_params(params, config, &given);
  check_file_binning(given, resolved.bin_mapper, dataset.bin_settings());
  // The model's mappers are the Dataset's: its file names their settings.
  resolved.bin_mapper = dataset.bin_settings();
  check_settings(resolved, eval_set, init_model.has_value());
  if (const std::optional<std::int32_t>& d = dataset.cuda_device();
      d && static_cast<std::uint32_t>(*d) != resolved.parallel.device_id) {
    const std::string on = std::to_string(static_cast<std::uint32_t>(*d));
    throw std::invalid_argument("this Dataset is binned on CUDA device " + on +
                                "; parallel.device_id=" + std::to_string(resolved.parallel.device_id) +
                                " would train on another device. Train with device_id=" + on +
                                " or rebuild the Dataset on that device.");
  }
  // The call's thread setting holds for this call, on this thread, alone.
  const parallel::CallThreads threads(cli::internal::thread_request(resolved));

  std::optional<io::LoadedBooster> loaded;
  std::string kept;
  if (init_model) {
    loaded = load_initial(*init_model, resolved, kept, dataset.n_features());
    // Trees read features by position: a Dataset of another width (a column
    // dropped or put in front) would feed them other columns, unseen where
    // those columns happen to have the same cuts.
    if (dataset.n_features() != loaded->bin_mappers.size()) {
      throw std::invalid_argument("the Dataset has " + std::to_string(dataset.n_features()) +
                                  " columns but init_model was trained on " +
                                  std::to_string(loaded->bin_mappers.size()) + " features");
    }
  }
  cli::check_feature_settings(resolved.tree, dataset.n_features());
  check_eval_set(eval_set, dataset.n_features(), resolved, !loaded);
  if (loaded) resolved = continued_config(*loaded, resolved, continued_data(*loaded, dataset.n_features()), eval_set);
  warn_user(kept);
  const cli::RoundCheck after_round = pending_signals();

  std::string notice;
  Model model = [&] {
    Unlocked unlocked;
    std::optional<cli::LabeledData> valid;
    if (eval_set) valid = eval_set_data(std::get<0>(*eval_set), std::get<1>(*eval_set));
    std::vector<float> history;
    std::unique_ptr<IBooster> booster = cli::train_with_progress(
        resolved, dataset.data().train, valid ? &*valid : nullptr, {}, loaded ? std::move(loaded->booster) : nullptr,
        record_into(history), after_round, {}, keep_notice(notice));
    return Model(std::move(booster), dataset.data().mappers, std::move(resolved), std::move(history));
  }();
  warn_user(notice);
  return model;
}

Model train_on_arrays(const Params& params, nb::handle X, nb::handle y, const std::optional<EvalSet>& given_eval_set,
                      const std::optional<std::string>& init_model, const std::optional<std::string>& config,
                      nb::handle sample_weight) {
  check_path_arguments(init_model, config);
  const std::optional<EvalSet> eval_set = aligned_eval_set(given_eval_set);
  Config resolved = config_from_params(params, config);
  check_settings(resolved, eval_set, init_model.has_value());
  // The call's thread setting holds for this call, on this thread, alone.
  const parallel::CallThreads threads(cli::internal::thread_request(resolved));

  const std::uint32_t device_id = resolved.parallel.device_id;
  const FeatureSource x = import_features(X, device_id);
  const VectorSource labels = import_vector(y, device_id, "y");
  std::optional<VectorSource> weights;
  if (!sample_weight.is_none()) weights = import_vector(sample_weight, device_id, "sample_weight");
  if (labels.size() != x.n_rows) throw std::invalid_argument("len(y) must equal the number of rows");
  if (x.n_features == 0) throw std::invalid_argument(no_feature_columns(x));
  if (weights && weights->size() != labels.size()) {
    throw std::invalid_argument("sample_weight length must equal the number of rows");
  }

  std::optional<io::LoadedBooster> loaded;
  std::string kept;
  if (init_model) {
    loaded = load_initial(*init_model, resolved, kept);
    // X is binned with the model's own mappers, one per column.
    if (x.n_features != loaded->bin_mappers.size()) {
      throw std::invalid_argument("X has " + std::to_string(x.n_features) + " columns but init_model was trained on " +
                                  std::to_string(loaded->bin_mappers.size()) + " features");
    }
  }
  cli::check_feature_settings(resolved.tree, x.n_features);
  check_eval_set(eval_set, x.n_features, resolved, !loaded);
  if (loaded) resolved = continued_config(*loaded, resolved, continued_data(*loaded, std::nullopt), eval_set);
  warn_user(kept);
  const cli::RoundCheck after_round = pending_signals();

  std::string notice;
  Model model = [&] {
    Unlocked unlocked;
    std::vector<std::string> names = column_names(x.n_features);
    cli::LoadedTrainValid data;
    data.mappers = loaded ? std::move(loaded->bin_mappers) : fit_mappers_from_array(x, std::move(names), resolved, {});
    const bool on_device = std::string_view(resolved.dispatch.grower_name).starts_with("cuda");
    const std::span<const float> weight_values = weights ? weights->values() : std::span<const float>();
    data.train = bin_labeled_data(x, labels.values(), data.mappers, resolved, on_device, weight_values);
    if (eval_set) data.valid = eval_set_data(std::get<0>(*eval_set), std::get<1>(*eval_set));

    std::vector<float> history;
    std::unique_ptr<IBooster> booster =
        cli::train_with_progress(resolved, data, {}, loaded ? std::move(loaded->booster) : nullptr,
                                 record_into(history), after_round, {}, keep_notice(notice));
    return Model(std::move(booster), std::move(data.mappers), std::move(resolved), std::move(history));
  }();
  warn_user(notice);
  return model;
}

}  // namespace tavrel::python
