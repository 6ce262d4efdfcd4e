#include "cli/fit_loop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "booster/memory_checks.hpp"
#include "common/numbers.hpp"
#include "cuda/device.hpp"
#include "registry/registry.hpp"

namespace tavrel::cli {
namespace {

void select_device_for(const Config& config) {
  if (std::string_view(config.dispatch.grower_name).starts_with("cuda")) select_device(config.parallel.device_id);
}

// Full predictions of the model so far over the training and validation
// rows, handed to the callback.
struct Ticker {
  const TickCallback& on_tick;
  const LabeledData& train;
  const LabeledData* valid;
  std::size_t start;  // the rounds the model held before the fit
  std::size_t n_iters;
  std::vector<float> train_buffer;
  std::vector<float> valid_buffer;

  void tick(const IBooster& booster, std::size_t iter) {
    booster.predict(train.features.matrix(), train_buffer);
    FitTick t;
    t.iter = start + iter;
    t.n_iters = start + n_iters;
    t.train_scores = train_buffer;
    t.train_labels = train.labels;
    if (valid != nullptr) {
      booster.predict(valid->features.matrix(), valid_buffer);
      t.valid_scores = valid_buffer;
      t.valid_labels = valid->labels;
    }
    on_tick(t);
  }
};

// Labels all equal, or every feature in one bin, on the rows of positive
// weight (a row of weight 0 moves no value, so labels or bins that differ
// only there give no split a gain): no setting would let a tree split. (A
// feature's bins, downloaded once from a device that binned them; the first
// feature that varies ends the look.)
bool nothing_to_split(const Dataset& train) {
  const std::span<const float> labels = train.labels();
  const std::span<const float> weights = train.weights();
  const auto counts = [&](std::size_t r) { return weights.empty() || weights[r] > 0.0f; };
  std::size_t first = 0;
  while (first < labels.size() && !counts(first)) ++first;
  const auto varies_from_first = [&](auto values) {
    for (std::size_t r = first + 1; r < values.size(); ++r) {
      if (counts(r) && values[r] != values[first]) return true;
    }
    return false;
  };
  if (first == labels.size() || !varies_from_first(labels)) return true;
  for (std::size_t f = 0; f < train.n_features(); ++f) {
    if (train.visit_bins(f, varies_from_first)) return false;
  }
  return true;
}

// Whether the held tree's root splits in a new model's first round made
// with `relax` applied to the configuration: the root's own split search
// (one level deep, so no more than the root is grown), as every finder
// judges a split, child by child. A probe that fails says nothing.
template <class Relax>
bool root_splits_with(const IBooster& booster, const Config& config, const Dataset& train, const HeldRoot& held,
                      Relax relax) {
  Config relaxed = config;
  relaxed.tree.max_depth = 1;
  relaxed.tree.max_leaves = 2;
  relax(relaxed);
  try {
    return booster.first_root_splits(relaxed, train, held.tree_class);
  } catch (const std::exception&) {
    return false;
  }
}

// The rows the row sampler would draw at the most its settings allow:
// every row for bernoulli; for goss, the top rate raised until the two
// rates make 1. The setting it raises, or empty for a fit that samples no
// rows.
std::string sample_all_rows(Config& config) {
  SamplerConfig& s = config.sampler;
  if (config.dispatch.sampler_name == "bernoulli") {
    s.subsample = 1.0f;
    return "sampler.subsample";
  }
  if (config.dispatch.sampler_name == "goss") {
    s.top_rate = 1.0f - s.other_rate;
    while (s.top_rate + s.other_rate > 1.0f) s.top_rate = std::nextafter(s.top_rate, 0.0f);
    return "sampler.top_rate";
  }
  return {};
}

// After a new model's first round: a tree that one gate alone held at its
// root is said, with the change that lets it split, each change checked by
// the root's own split search: a smaller tree.min_data_in_leaf (or a
// larger sample) for the rows under its gate; the hessian settings scaled
// with weights that sum to less than the rows they weigh; a smaller
// tree.min_child_hess for a small hessian sum of few or unbalanced rows; the
// two gates together where each alone would not do. A class no row has is
// said as it is. Where no change of these lets the root split, nothing is.
void tell_held_root(const IBooster& booster, const Config& config, const Dataset& train, const Notice& notice) {
  if (!notice) return;
  const HeldRoot held = booster.held_root();
  if (!held.held() || nothing_to_split(train)) return;
  const auto splits_with = [&](auto relax) { return root_splits_with(booster, config, train, held, relax); };
  const auto fewer_rows = [](Config& c) { c.tree.min_data_in_leaf = 1; };
  const auto no_hess_floor = [](Config& c) { c.tree.min_child_hess = 0.0f; };
  const std::string tree = "a tree of round " + std::to_string(booster.n_iters()) + " cannot split: ";
  if (held.rows != 0) {
    const bool sampled = held.rows < train.n_rows();
    const std::string of = sampled ? " (sampled of " + std::to_string(train.n_rows()) + ")" : "";
    const std::string rows = tree + "its " + std::to_string(held.rows) + " rows" + of +
                             " are fewer than 2 x tree.min_data_in_leaf (" +
                             std::to_string(config.tree.min_data_in_leaf) + "), the least a node splits with";
    const std::string what = sampled ? "the root" : "a table this small";
    Config all_rows = config;
    const std::string sampler_key = sampled ? sample_all_rows(all_rows) : std::string();
    const bool by_rows = splits_with(fewer_rows);
    const bool by_sample =
        !sampler_key.empty() && splits_with([&](Config& c) { c.sampler = all_rows.sampler; });
    if (by_rows || by_sample) {
      std::string change = by_rows ? "A smaller tree.min_data_in_leaf" : "";
      if (by_sample) change += by_rows ? ", or a larger " + sampler_key + "," : "A larger " + sampler_key;
      notice(rows + ". " + change + " lets " + what + " split");
      return;
    }
    if (splits_with([&](Config& c) {
          fewer_rows(c);
          no_hess_floor(c);
        })) {
      notice(rows + ", and every split it could make leaves a child under tree.min_child_hess (" +
             format_shortest(config.tree.min_child_hess) +
             "). A smaller tree.min_data_in_leaf and a smaller tree.min_child_hess together let " + what + " split");
    }
    return;
  }
  const std::string limit = "below 2 x tree.min_child_hess (" + format_shortest(config.tree.min_child_hess) + ")";
  const std::span<const float> labels = train.labels();
  const auto class_id = static_cast<float>(held.tree_class);
  if (config.dispatch.objective_name == "softmax" &&
      std::none_of(labels.begin(), labels.end(), [&](float y) { return y == class_id; })) {
    notice(tree + "no row has class " + std::to_string(held.tree_class) + " (objective.n_classes=" +
           std::to_string(config.objective.n_classes) + " counts classes 0 to " +
           std::to_string(config.objective.n_classes - 1) + "), so the hessian sum of its tree's rows, " +
           format_shortest(held.hess) + ", is " + limit + " and every split would leave a child under it");
    return;
  }
  const std::string sum = tree + "its rows' hessian sum, " + format_shortest(held.hess) + ", is " + limit +
                          ", so every split would leave a child under it. ";
  // Weights are the cause when their mean m over the rows of positive
  // weight is below 1, tree.min_child_hess is not scaled down with them
  // already (it is above its default times m, beyond the 0.1% a setting
  // written in decimals may round up by), and scaling it and
  // tree.lambda_l2 alike lets the root split. Not so where the rows' own
  // hessians are short (a rare class, even under weights a little below 1).
  const std::span<const float> weights = train.weights();
  double weight_sum = 0.0;
  std::size_t weighted_rows = 0;
  for (const float w : weights) {
    if (!(w > 0.0f)) continue;
    weight_sum += static_cast<double>(w);
    ++weighted_rows;
  }
  const double mean = weighted_rows == 0 ? 1.0 : weight_sum / static_cast<double>(weighted_rows);
  const double min_child_hess = static_cast<double>(config.tree.min_child_hess);
  const auto scaled = [&](Config& c) {
    c.tree.min_child_hess = static_cast<float>(min_child_hess * mean);
    c.tree.lambda_l2 = static_cast<float>(static_cast<double>(c.tree.lambda_l2) * mean);
  };
  if (mean < 1.0 && min_child_hess > 1.001 * static_cast<double>(TreeConfig{}.min_child_hess) * mean &&
      static_cast<double>(held.hess) >= 2.0 * min_child_hess * mean && splits_with(scaled)) {
    notice(sum +
           "tree.min_child_hess and tree.lambda_l2 are in weighted hessian units: weights that sum to far less than "
           "the row count (normalised to sum 1, say) need them scaled alike");
    return;
  }
  if (splits_with(no_hess_floor)) {
    notice(sum +
           "Few rows, or classes so unbalanced that the start is sure of nearly every row, give a small sum; a "
           "smaller tree.min_child_hess lets such a root split");
  }
}

// "valid <objective> loss <value>", the objective named once where its name
// says loss already ("valid logloss 0.5").
std::string valid_loss_text(std::string_view objective, float loss) {
  const std::string name = "valid " + std::string(objective);
  return (objective.ends_with("loss") ? name : name + " loss") + " " + format_shortest(loss);
}

}  // namespace

std::unique_ptr<IBooster> train_with_progress(const Config& config, const LabeledData& train,
                                              const LabeledData* valid, const TickCallback& on_tick,
                                              std::unique_ptr<IBooster> initial, LossHistory history,
                                              const RoundCheck& after_round, const ReportLine& report,
                                              const Notice& notice) {
  const BoosterConfig& settings = config.booster;
  select_device_for(config);
  std::unique_ptr<IBooster> booster = initial ? std::move(initial) : make_booster(config);
  // A continued model's first round is a late round of that model: only a
  // new one's (or one without rounds) is watched. Rounds are told as the
  // model counts them, from its first: what --num-iteration and a cut take.
  const std::size_t start = booster->n_iters();
  const bool new_model = start == 0;

  const std::size_t n_iters = settings.n_iters;
  const bool ticking = static_cast<bool>(on_tick) && settings.log_intervals > 0;
  std::uint32_t interval = settings.n_iters / std::max<std::uint32_t>(settings.log_intervals, 1);
  if (interval == 0) interval = 1;
  const bool valid_has_rows = valid != nullptr && valid->features.n_rows > 0;
  // Every prediction reads the feature positions the model's splits name:
  // validation rows of another width hold other features at those positions.
  if (valid != nullptr && valid->features.n_features != train.features.n_features) {
    throw std::invalid_argument("fit: the validation set has " + std::to_string(valid->features.n_features) +
                                " features but the training set has " + std::to_string(train.features.n_features));
  }

  Ticker ticker{on_tick, train, valid, start, n_iters, std::vector<float>(train.features.n_rows, 0.0f),
                std::vector<float>(valid_has_rows ? valid->features.n_rows : 0, 0.0f)};
  const auto tick_due = [&](std::size_t k) { return ticking && (k % interval == 0 || k == n_iters); };
  // A model of 0 rounds is its start value: a new one takes it from the
  // training rows; a continued one keeps what it has. Tick 0 reports that
  // start too, not the raw 0 of a model that has none yet.
  if (n_iters == 0 || ticking) booster->set_start(train.dataset);
  if (ticking) ticker.tick(*booster, 0);

  const bool early_stopping = settings.early_stopping_rounds > 0 && valid != nullptr;
  if (early_stopping) {
    if (!valid_has_rows) throw ConfigError("early stopping needs a non-empty validation set");
    if (settings.dart_drop_rate > 0.0f) {
      throw ConfigError("booster.early_stopping_rounds cannot be combined with booster.dart_drop_rate");
    }
  }
  const bool record = history.has_value() && valid_has_rows && settings.dart_drop_rate == 0.0f;
  if (n_iters == 0) return booster;

  if (!early_stopping && !record) {
    for (std::size_t k = 1; k <= n_iters; ++k) {
      booster->update_one_iter(train.dataset);
      if (k == 1 && new_model) tell_held_root(*booster, config, train.dataset, notice);
      if (after_round) after_round();
      if (tick_due(k)) ticker.tick(*booster, k);
    }
    return booster;
  }

  const FeatureMatrix valid_rows = valid->features.matrix();
  std::vector<float> scores;
  std::size_t prior = 0;
  float best = 0.0f;
  std::size_t best_index = 0;
  for (std::size_t i = 0; i < n_iters; ++i) {
    const std::size_t k = i + 1;
    try {
      booster->update_one_iter(train.dataset);
    } catch (const TrainingDiverged& e) {
      // No round after a non-finite one can improve on a finite best: with
      // early stopping the fit ends as an early stop does, at the best round.
      if (!early_stopping || i == 0 || !std::isfinite(best)) throw;
      const std::size_t kept = prior + best_index + 1;
      booster->truncate(kept);
      const std::string line = "fit: " + std::string(e.what()) +
                               "; early stopping cuts the model back to its best round, " + std::to_string(kept) +
                               " (" + valid_loss_text(config.dispatch.objective_name, best) + ")\n";
      if (report) {
        report(line);
      } else {
        std::fputs(line.c_str(), stderr);
      }
      break;
    }
    if (i == 0 && new_model) tell_held_root(*booster, config, train.dataset, notice);
    if (after_round) after_round();
    if (tick_due(k)) ticker.tick(*booster, k);
    if (i == 0) {
      prior = booster->n_iters() - 1;
      const std::size_t rows = valid->features.n_rows;
      const std::size_t width = booster->score_width();
      scores = tavrel::internal::sized_buffer<float>(
          "fit", width > 1 ? tavrel::internal::class_figure(rows, width) : std::to_string(rows) + " rows", rows * width,
          "the validation scores");
      booster->seed_valid_scores(valid_rows, scores, prior);
      if (record) history->get().insert(history->get().end(), prior, std::numeric_limits<float>::quiet_NaN());
    }
    booster->accumulate_last_round(valid_rows, scores);
    const float loss = booster->valid_loss(scores, valid->labels);
    if (record) history->get().push_back(loss);
    if (!early_stopping) continue;
    // A finite loss improves on a NaN best, so one NaN round cannot end the fit.
    if (i == 0 || loss < best || (std::isnan(best) && !std::isnan(loss))) {
      best = loss;
      best_index = i;
    } else if (i - best_index >= settings.early_stopping_rounds) {
      booster->truncate(prior + best_index + 1);
      if (report) {
        const std::string line = "fit: early stop at iter " + std::to_string(prior + k) + " (best iter " +
                                 std::to_string(prior + best_index + 1) + ", " +
                                 valid_loss_text(config.dispatch.objective_name, best) + ")\n";
        report(line);
      }
      break;
    }
  }
  return booster;
}

std::unique_ptr<IBooster> train_with_progress(const Config& config, const LoadedTrainValid& data,
                                              const TickCallback& on_tick, std::unique_ptr<IBooster> initial,
                                              LossHistory history, const RoundCheck& after_round,
                                              const ReportLine& report, const Notice& notice) {
  return train_with_progress(config, data.train, data.valid ? &*data.valid : nullptr, on_tick, std::move(initial),
                             history, after_round, report, notice);
}

std::unique_ptr<IBooster> train_in_memory(const Config& config, const Dataset& dataset,
                                          const RoundCallback& on_round) {
  select_device_for(config);
  std::unique_ptr<IBooster> booster = make_booster(config);
  const std::size_t n_iters = config.booster.n_iters;
  if (n_iters == 0) booster->set_start(dataset);
  for (std::size_t k = 1; k <= n_iters; ++k) {
    booster->update_one_iter(dataset);
    if (on_round) on_round(k, n_iters);
  }
  return booster;
}

}  // namespace tavrel::cli
