#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/checks.hpp"
#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/continuation.hpp"
#include "cli/fit_loop.hpp"
#include "cli/loaders.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "io/model_file.hpp"

namespace tavrel::cli {
namespace {

using internal::out;

// " <label>: name=value ..." for one set of rows.
std::string metric_section(std::string_view label, const std::vector<BuiltinMetric>& metrics,
                           std::string_view objective, std::span<const float> raw, std::span<const float> labels) {
  const std::vector<float> linked = internal::linked_copy(objective, raw);
  std::string text(label);
  text += ':';
  for (const BuiltinMetric& m : metrics) {
    text.append(" ").append(m.name).append("=");
    text += format_shortest(internal::metric_value(m, raw, linked, labels));
  }
  return text;
}

}  // namespace

int run_fit(const FitOpts& opts) {
  std::vector<std::string> given;
  Config config = config::resolve(opts.config, opts.overrides, &given);
  internal::store_thread_setting(config);
  if (opts.print_config) {
    out(config::dump_toml(config) + "\n");
    return 0;
  }
  const internal::Writer say = internal::report_writer(opts.model_out);
  check_training_settings(config);
  if (config.data.train.empty()) {
    internal::err("fit: data.train is required\n");
    return 2;
  }
  // A save that cannot be made, and settings the loop would refuse, are
  // told before any data is read and trained on.
  if (!opts.model_out.empty()) io::check_save_target(opts.model_out);
  const bool validating = !config.data.valid.empty();
  check_early_stopping(config, validating);
  if (opts.init_model.empty()) check_dart_early_stopping(config, validating);

  std::optional<io::LoadedBooster> initial;
  if (!opts.init_model.empty()) {
    say("fit: continuing from " + printable_text(opts.init_model) + "\n");
    initial = io::load_booster(opts.init_model);
    // Trees of another combination cannot continue this model's scores.
    io::check_continuation(initial->config, config);
    check_headerless_layout(config.data, initial->config.data, given,
                            "fit: the training file '" + config.data.train + "'");
    // Its booster trains with the file's own settings: they get the checks
    // a fresh configuration gets.
    check_model_settings(initial->config, initial->bin_mappers.size());
    check_feature_settings(config.tree, initial->bin_mappers.size());
    // Its booster keeps the file's settings and its mappers bin the rows: the
    // call's settings that differ are said, and the model trains and is
    // saved with the file's, so that the saved model names what its trees
    // were grown with.
    const ContinuedData continued{initial->bin_mappers.size(), true};
    const std::string kept = settings_kept_from_model(initial->config, config, continued);
    config = continued_config(initial->config, config, continued);
    check_dart_early_stopping(config, validating, true);
    if (!kept.empty()) say("fit: the model in " + printable_text(opts.init_model) + " keeps its own " + kept + "\n");
  } else {
    say("fit: fitting bin mappers from " + printable_text(config.data.train) + "\n");
  }
  if (opts.model_out.empty()) {
    say("fit: no --model-out given: the model is trained and not saved (--model-out FILE saves it)\n");
  }
  if (config.data.valid.size() > 1) {
    say("fit: data.valid has " + std::to_string(config.data.valid.size()) +
        " entries; only the first is used for per-iter eval metrics\n");
  }

  const Notice notice = [&](std::string_view text) { say("fit: " + std::string(text) + "\n"); };
  const LoadedTrainValid data =
      initial ? load_train_and_valid_with_mappers(config, std::move(initial->bin_mappers), initial->config.data,
                                                  notice)
              : load_train_and_valid_from_csv(config, notice);
  if (!initial) check_feature_settings(config.tree, data.mappers.size());
  say("fit: " + std::to_string(data.train.dataset.n_rows()) + " rows x " +
      std::to_string(data.train.dataset.n_features()) + " features\n");

  // The drop rate is the model's when continuing: the configuration is its
  // by now.
  // Softmax trains without DART, but the loop's rule goes by the rate alone.
  if (config.booster.dart_drop_rate > 0.0f && !config.data.valid.empty()) {
    const std::string rate = "booster.dart_drop_rate=" + format_shortest(config.booster.dart_drop_rate);
    const std::string why =
        config.dispatch.objective_name == "softmax"
            ? "a fit with " + rate +
                  " records no validation loss and cannot stop early, though softmax models ignore the drop rate "
                  "otherwise and train without DART; set it to 0 for both"
            : "a DART fit (" + rate +
                  ") records no validation loss and cannot stop early: each round rescales the trees it drops, "
                  "which changes the validation scores of the earlier rounds, so they cannot be carried from round "
                  "to round";
    say("fit: " + why + "; the validation file is scored only in the progress lines (booster.log_intervals)\n");
  }

  const std::string& objective = config.dispatch.objective_name;
  const std::vector<std::string> names = internal::metric_names(config.metrics.fit, objective);
  const std::vector<BuiltinMetric> metrics = internal::resolve_metrics(names, objective);
  // The names are checked only when the booster is made, after this line.
  say("fit: training " + std::to_string(config.booster.n_iters) + " iterations (" + printable_text(objective) +
      " / " + printable_text(config.dispatch.grower_name) + " / " + printable_text(config.dispatch.sampler_name) +
      ")\n");

  const TickCallback progress = [&](const FitTick& tick) {
    std::string line = "  [" + std::to_string(tick.iter) + "]";
    line += metric_section(" train", metrics, objective, tick.train_scores, tick.train_labels);
    if (!tick.valid_scores.empty()) {
      line += metric_section(" | valid", metrics, objective, tick.valid_scores, tick.valid_labels);
    }
    say(line + "\n");
  };
  std::unique_ptr<IBooster> booster = train_with_progress(
      config, data, progress, initial ? std::move(initial->booster) : nullptr, std::nullopt, {}, say, notice);

  if (!opts.model_out.empty()) {
    say("fit: saving model to " + printable_text(opts.model_out) + "\n");
    io::save_booster(*booster, opts.model_out, data.mappers, config);
  }
  return 0;
}

}  // namespace tavrel::cli
