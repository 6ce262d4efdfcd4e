#pragma once
// The boosting round of Booster<O, G, S>: one template for every
// combination. Include only where boosters are explicitly instantiated
// (the units of combinations.hpp, and tests with growers of their own). The
// per-row work is in round_loops, train_contribution, dart and leaf_renewal,
// compiled once; the members below only sequence it.

#include <type_traits>
#include <utility>

#include "booster/booster.hpp"
#include "booster/dart.hpp"
#include "booster/leaf_renewal.hpp"
#include "booster/round_loops.hpp"
#include "booster/round_support.hpp"
#include "booster/train_contribution.hpp"
#include "common/profiler.hpp"
#include "common/random.hpp"

namespace tavrel {

template <class O, class G, class S>
Booster<O, G, S>::Booster(const Config& cfg)
    : config(internal::checked_booster_config(cfg.booster)),
      objective(cfg),
      grower(internal::grower_tree_config(cfg.tree, std::is_same_v<O, PoissonObjective>)),
      sampler(cfg),
      rng(cfg.booster.random_seed) {
  // After the members' own checks, whose messages come first.
  internal::check_float_settings(cfg, std::is_same_v<O, HuberObjective>, std::is_same_v<O, QuantileObjective>);
}

template <class O, class G, class S>
Booster<O, G, S>::~Booster() = default;

template <class O, class G, class S>
void Booster<O, G, S>::update_one_iter(const Dataset& train) {
  using detail::FitProfiler;
  const std::size_t n = train.n_rows();
  internal::check_round_dataset(train_scores.size(), n, train.labels().size(), train.weights().size());

  if (train_scores.empty()) begin_training(train);

  if constexpr (internal::may_be_resident_v<O, S>) {
    if (try_resident_round(train)) return;
  }

  // Chained clock readings: the six phases add up to the round's time.
  detail::Profiler<FitProfiler>::instance();
  detail::Stopwatch watch;

  // A round that makes a leaf value, a training score or the model's
  // prediction for a training row non-finite stops the training, before its
  // tree joins the model (poisson: also a score whose exponential
  // overflows).
  const std::size_t round = trees.size() + 1;
  constexpr internal::Divergence kScoreDivergence = score_divergence();
  std::vector<std::size_t> dropped;
  std::vector<float> dropped_contrib;
  if (!drop_dart_trees(train, dropped, dropped_contrib)) internal::refuse_divergence(round, kScoreDivergence);
  detail::add_lap(watch, &FitProfiler::dart);

  objective.compute(train_scores, train.labels(), grad, hess);
  if (!train.weights().empty()) internal::apply_row_weights(grad, hess, train.weights());
  detail::add_lap(watch, &FitProfiler::objective);

  const std::size_t count = choose_rows(train);
  detail::add_lap(watch, &FitProfiler::sample);

  GrowResult<Tree> result =
      grower.grow(train, grad, hess, std::span<const std::uint32_t>(row_indices.data(), count));
  held = HeldRoot{result.short_root};
  detail::add_lap(watch, &FitProfiler::grow);

  if constexpr (internal::renews_leaves_v<O>) {
    renew_leaves(result.tree, result.row_leaves, result.row_values, train.labels(), train.weights(),
                 internal::monotone_constraints_of(grower));
  }
  detail::add_lap(watch, &FitProfiler::renew);

  if (!internal::leaves_finite(result.tree)) refuse_leaf_values(round, train.labels());
  constexpr float ceiling = internal::score_ceiling_v<O>;
  // DART: the scores from the unscaled outputs first; the trees are scaled
  // only once the model, as it will predict with DART's weights, passes, so
  // a refused round leaves them as they were.
  const internal::DartWeights w =
      dropped.empty() ? internal::DartWeights{} : internal::dart_weights(config.learning_rate, dropped.size());
  const bool finite =
      dropped.empty() ? internal::update_train_scores(train_scores, result.row_values, config.learning_rate, ceiling)
                      : internal::reweight_train_scores(train_scores, result.row_values, dropped_contrib, w.new_tree,
                                                        w.dropped_tree, config.learning_rate, ceiling);
  if (!finite) internal::refuse_divergence(round, kScoreDivergence);
  check_predictions(round, result.tree, train, {dropped, w.new_tree, w.dropped_tree, dropped_contrib});
  if (!dropped.empty()) internal::scale_dart_trees(w, result.tree, std::span<Tree>(trees), dropped);
  detail::add_lap(watch, &FitProfiler::score);

  trees.push_back(std::move(result.tree));
  grower.recycle(std::move(result.row_values), std::move(result.row_leaves));
}

template <class O, class G, class S>
void Booster<O, G, S>::begin_training(const Dataset& train) {
  // Refuse data that can only train to NaN, size the training state and
  // seed the scores. A new model's initial score comes first so that an
  // objective's own label check (poisson's) keeps its message (it reads
  // weights that are not checked yet, and counts only positive ones); a
  // model that has its start must be able to fit the labels from it.
  const std::size_t n = train.n_rows();
  const bool kept = has_start || !trees.empty();
  if constexpr (std::is_same_v<O, PoissonObjective>) {
    // Made here first to name the row.
    if (!kept) internal::check_non_negative_labels(train.labels(), train.row_lines());
  }
  const float fresh_init = kept ? 0.0f : objective.init_score(train.labels(), train.weights());
  using Kind = internal::LabelDomain::Kind;
  constexpr Kind kind = std::is_same_v<O, LogLossObjective>   ? Kind::probability
                        : std::is_same_v<O, PoissonObjective> ? Kind::count
                                                              : Kind::finite;
  const float max_count = std::is_same_v<O, PoissonObjective> ? PoissonObjective::max_label() : 0.0f;
  internal::check_training_values(train.labels(), train.weights(), {kind, 0, max_count}, train.row_lines());
  if (kept) internal::check_continued_start(init_score, train.labels(), train.weights(), train.row_lines());
  if (!trees.empty()) internal::check_thresholds_on_cuts(std::span<const Tree>(trees), train);
  grad.resize(n);
  hess.resize(n);
  if (trees.empty()) {
    if (!kept) init_score = fresh_init;
    train_scores.assign(n, init_score);
  } else {
    // A continued model draws afresh: DART, the row sampler and feature
    // sampling start from the seeds and the rounds the model holds, not
    // where its first fit started.
    random::seed_after_rounds(rng, config.random_seed, trees.size());
    grower.seed_after_rounds(trees.size());
    std::vector<float> contrib(n, 0.0f);
    for (const Tree& tree : trees) internal::accumulate_train_contribution(tree, train, contrib);
    train_scores.resize(n);
    internal::seed_train_scores(train_scores, contrib, config.learning_rate, init_score);
  }
  has_start = true;
}

template <class O, class G, class S>
void Booster<O, G, S>::set_start(const Dataset& train) {
  if (has_start || !trees.empty()) return;
  internal::check_round_dataset(train_scores.size(), train.n_rows(), train.labels().size(), train.weights().size());
  begin_training(train);
}

template <class O, class G, class S>
bool Booster<O, G, S>::first_root_splits(const Config& relaxed, const Dataset& train, std::size_t) const {
  Booster probe(relaxed);
  probe.update_one_iter(train);
  return !probe.trees.empty() && probe.trees.front().params.n_leaves > 1;
}

template <class O, class G, class S>
std::size_t Booster<O, G, S>::choose_rows(const Dataset& train) {
  if constexpr (internal::samples_rows_v<S>) {
    return refill_row_indices(train);
  } else {
    internal::fill_all_row_ids(row_indices, train.n_rows());
    return row_indices.size();
  }
}

template <class O, class G, class S>
std::size_t Booster<O, G, S>::refill_row_indices(const Dataset& train)
  requires internal::samples_rows_v<S>
{
  const std::size_t n = train.n_rows();
  if (row_indices.size() != n) row_indices.resize(n);
  return sampler.sample(grad, hess, rng, row_indices);
}

template <class O, class G, class S>
void Booster<O, G, S>::renew_leaves(Tree& tree, const std::vector<std::uint32_t>& row_leaves,
                                    std::vector<float>& row_values, std::span<const float> labels,
                                    std::span<const float> weights, std::span<const std::int32_t> monotone)
  requires internal::renews_leaves_v<O>
{
  // clang 14 instantiates this body for the objectives its constraint
  // excludes, for which internal::renew_leaves has no instance.
  if constexpr (internal::renews_leaves_v<O>) {
    internal::renew_leaves(objective, tree, row_leaves, row_values, labels, train_scores, weights, monotone);
  }
}

template <class O, class G, class S>
bool Booster<O, G, S>::drop_dart_trees(const Dataset& train, std::vector<std::size_t>& dropped,
                                       std::vector<float>& dropped_contrib) {
  return internal::drop_dart_trees(config.dart_drop_rate, config.learning_rate, rng, std::span<const Tree>(trees),
                                   train, train_scores, dropped, dropped_contrib, internal::score_ceiling_v<O>);
}

template <class O, class G, class S>
void Booster<O, G, S>::refuse_leaf_values(std::size_t round, std::span<const float> labels) {
  // Only the first round's scores are the initial score alone; later, a
  // learning rate has moved them and may be the cause.
  bool overflow = false;
  if (round == 1) {
    overflow = internal::gradients_overflow(grad, hess);
    if constexpr (internal::renews_leaves_v<O>) {
      overflow = overflow || internal::residuals_overflow(labels, train_scores);
    }
  }
  internal::refuse_divergence(round, overflow ? internal::Divergence::gradients : internal::Divergence::leaf_value);
}

template <class O, class G, class S>
void Booster<O, G, S>::check_predictions(std::size_t round, const Tree& added, const Dataset& train,
                                         const internal::RoundScaling& scaling) {
  const internal::PredictionForm form{init_score, config.learning_rate, internal::score_ceiling_v<O>};
  if (!prediction_guard.admits(std::span<const Tree>(trees), added, train, form, scaling)) {
    // Poisson's score divergence already names the prediction.
    internal::refuse_divergence(round, std::is_same_v<O, PoissonObjective> ? internal::Divergence::training_prediction
                                                                           : internal::Divergence::prediction);
  }
}

template <class O, class G, class S>
bool Booster<O, G, S>::try_resident_round(const Dataset& train)
  requires internal::may_be_resident_v<O, S>
{
  // clang 14 instantiates this body for the combinations its constraint
  // excludes, where resident_round does not exist.
  if constexpr (!internal::may_be_resident_v<O, S>) {
    return false;
  } else {
    // The environment is looked up first, in every round.
    const bool ok = !internal::host_objective_forced() && config.dart_drop_rate <= 0.0f;
    if (resident) {
      if (ok && resident_dataset == &train) {
        resident_round(train);
        return true;
      }
      grower.resident_end(train_scores);  // the device's scores come back first
      resident = false;
      resident_dataset = nullptr;
    }
    if (!ok) return false;
    const bool started =
        grower.resident_begin(train, internal::device_objective_kind_v<O>, train_scores, config.learning_rate);
    resident = started;
    resident_dataset = started ? &train : nullptr;
    if (!started) return false;
    resident_round(train);
    return true;
  }
}

template <class O, class G, class S>
void Booster<O, G, S>::resident_round(const Dataset& train)
  requires internal::may_be_resident_v<O, S>
{
  using detail::FitProfiler;
  detail::Profiler<FitProfiler>::instance();
  detail::Stopwatch watch;
  const std::size_t count = choose_rows(train);
  detail::add_lap(watch, &FitProfiler::sample);
  // The device derives gradients from its own scores and adds the new tree
  // to them; the per-row outputs are not needed on the host.
  GrowResult<Tree> result = grower.grow(train, std::span<const float>{}, std::span<const float>{},
                                        std::span<const std::uint32_t>(row_indices.data(), count));
  held = HeldRoot{result.short_root};
  detail::add_lap(watch, &FitProfiler::grow);
  // The leaf values checked as in a host round; the scores on the device,
  // where the tree was added to them.
  const std::size_t round = trees.size() + 1;
  if (!internal::leaves_finite(result.tree)) {
    // The device's gradients stay there: a first round forms them again
    // on the host from the initial scores, which the host still holds.
    if (round == 1) {
      objective.compute(train_scores, train.labels(), grad, hess);
      if (!train.weights().empty()) internal::apply_row_weights(grad, hess, train.weights());
    }
    refuse_leaf_values(round, train.labels());
  }
  if (grower.resident_diverged()) internal::refuse_divergence(round, score_divergence());
  // The model's predictions on the host, from its trees and the host's bins.
  check_predictions(round, result.tree, train);
  trees.push_back(std::move(result.tree));
}

}  // namespace tavrel

#include "booster/booster_facets.hpp"
