#pragma once
// The member bodies of MulticlassBooster<G, S>: the softmax round and the
// forwarders of its other operations. Include only where multiclass boosters
// are explicitly instantiated (the units of combinations.hpp, and tests with
// growers of their own). The per-row work is in softmax and the per-tree-kind
// work in multiclass_inference and the shared facets, compiled once.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "booster/contributions.hpp"
#include "booster/dump.hpp"
#include "booster/importance.hpp"
#include "booster/leaf_indices.hpp"
#include "booster/memory_checks.hpp"
#include "booster/multiclass_booster.hpp"
#include "booster/multiclass_inference.hpp"
#include "booster/round_support.hpp"
#include "booster/softmax.hpp"
#include "booster/train_contribution.hpp"
#include "common/random.hpp"

namespace tavrel {

template <class G, class S>
MulticlassBooster<G, S>::MulticlassBooster(const Config& cfg)
    : config(cfg.booster),
      n_classes(cfg.objective.n_classes),
      grower(cfg.tree),
      sampler(cfg),
      rng(cfg.booster.random_seed) {
  if (n_classes < 2) throw ConfigError("objective.n_classes must be >= 2 for softmax");
  if (n_classes > kMaxClasses) {
    throw ConfigError("objective.n_classes must be <= " + std::to_string(kMaxClasses) + " for softmax (got " +
                      std::to_string(n_classes) + ")");
  }
}

template <class G, class S>
MulticlassBooster<G, S>::~MulticlassBooster() = default;

template <class G, class S>
void MulticlassBooster<G, S>::update_one_iter(const Dataset& train) {
  constexpr const char* kWho = "update_one_iter";
  const std::size_t n = train.n_rows();
  const std::span<const float> labels = train.labels();
  const std::span<const float> weights = train.weights();
  internal::check_round_dataset(train_scores.size() / n_classes, n, labels.size(), weights.size());

  if (train_scores.empty()) begin_training(train);

  // Probabilities of the scores as they stand before any tree of the round.
  std::vector<float> probabilities = internal::sized_buffer<float>(
      kWho, internal::class_figure(n, n_classes), train_scores.size(), "the class probabilities");
  internal::compute_class_probabilities(train_scores, n_classes, probabilities);
  std::vector<std::uint32_t> classes(n);
  internal::label_classes(labels, n_classes, classes);

  // A round that makes a leaf value or a training score non-finite stops the
  // training and takes its trees back: the model keeps whole rounds.
  const std::size_t round = trees.size() / n_classes + 1;
  const std::size_t round_start = trees.size();
  const auto refuse = [&](internal::Divergence what) {
    trees.erase(trees.begin() + static_cast<std::ptrdiff_t>(round_start), trees.end());
    internal::refuse_divergence(round, what);
  };
  held = HeldRoot{};
  std::vector<char> class_has_rows;  // filled at the round's first held tree
  for (std::size_t k = 0; k < n_classes; ++k) {
    internal::compute_class_gradients(probabilities, n_classes, k, classes, weights, grad, hess);
    std::size_t count = n;
    if constexpr (internal::samples_rows_v<S>) {
      if (row_indices.size() != n) row_indices.resize(n);
      count = sampler.sample(grad, hess, rng, row_indices);
    } else {
      internal::fill_all_row_ids(row_indices, n);
    }
    GrowResult<Tree> result =
        grower.grow(train, grad, hess, std::span<const std::uint32_t>(row_indices.data(), count));
    const HeldRoot tree_held{result.short_root, k};
    if (tree_held.held() && !(held.held() && class_has_rows[held.tree_class] != 0)) {
      if (class_has_rows.empty()) {
        class_has_rows.assign(n_classes, 0);
        for (const std::uint32_t c : classes) class_has_rows[c] = 1;
      }
      if (!held.held() || class_has_rows[k] != 0) held = tree_held;
    }
    if (!internal::leaves_finite(result.tree)) {
      // A first round's scores are the initial ones, moved by no learning rate.
      const bool overflow = round == 1 && internal::gradients_overflow(grad, hess);
      refuse(overflow ? internal::Divergence::gradients : internal::Divergence::leaf_value);
    }
    if (!internal::update_class_scores(train_scores, n_classes, k, result.row_values, config.learning_rate)) {
      refuse(internal::Divergence::training_score);
    }
    trees.push_back(std::move(result.tree));
    grower.recycle(std::move(result.row_values), std::move(result.row_leaves));
  }
}

template <class G, class S>
void MulticlassBooster<G, S>::begin_training(const Dataset& train) {
  constexpr const char* kWho = "update_one_iter";
  const std::size_t n = train.n_rows();
  const std::span<const float> labels = train.labels();
  const std::span<const float> weights = train.weights();
  // Refuse labels that are not class ids (NaN, 2.6 or 7 would silently
  // count as some class) and weights that can only turn the model NaN, size
  // the training state and seed the scores, from the class frequencies or,
  // for a model that has its start, from that and its trees.
  // A new model's class count is the call's to change; a kept one's is not.
  const bool fresh = !has_start && trees.empty();
  internal::check_training_values(labels, weights, {internal::LabelDomain::Kind::class_id, n_classes, 0.0f, fresh},
                                  train.row_lines());
  internal::check_thresholds_on_cuts(std::span<const Tree>(trees), train);
  if (n > std::numeric_limits<std::size_t>::max() / n_classes) {
    throw std::invalid_argument("update_one_iter: " + std::to_string(n) + " rows x " + std::to_string(n_classes) +
                                " classes do not fit in memory");
  }
  // Every round holds the scores and their probabilities, rows x K each:
  // refused before any work when the process cannot get them.
  internal::check_memory(kWho, internal::class_figure(n, n_classes),
                         2.0 * static_cast<double>(n * n_classes) * sizeof(float),
                         "the training scores and probabilities");
  std::vector<float> initial =
      has_start || !trees.empty() ? init_scores : internal::initial_class_scores(labels, weights, n_classes);
  std::vector<float> scores =
      internal::sized_buffer<float>(kWho, internal::class_figure(n, n_classes), n * n_classes, "the training scores");
  internal::seed_class_scores(scores, n_classes, initial);
  if (!trees.empty()) {
    std::vector<float> contribution(n);
    for (std::size_t a = 0; a < trees.size(); ++a) {
      std::fill(contribution.begin(), contribution.end(), 0.0f);
      internal::accumulate_train_contribution(trees[a], train, contribution);
      internal::update_class_scores(scores, n_classes, a % n_classes, contribution, config.learning_rate);
    }
  }
  // Only a fully prepared state is kept: a tree the dataset cannot route
  // leaves the booster as it was.
  grad.resize(n);
  hess.resize(n);
  init_scores = std::move(initial);
  has_start = true;
  train_scores = std::move(scores);
  // A continued model draws afresh, from the seeds and the rounds (not
  // trees) it holds; a part of a round counts as one.
  if (!trees.empty()) {
    const std::size_t rounds = (trees.size() + n_classes - 1) / n_classes;
    random::seed_after_rounds(rng, config.random_seed, rounds);
    grower.seed_after_rounds(rounds);
  }
}

template <class G, class S>
void MulticlassBooster<G, S>::set_start(const Dataset& train) {
  if (has_start || !trees.empty()) return;
  internal::check_round_dataset(0, train.n_rows(), train.labels().size(), train.weights().size());
  begin_training(train);
}

template <class G, class S>
bool MulticlassBooster<G, S>::first_root_splits(const Config& relaxed, const Dataset& train,
                                                std::size_t tree_class) const {
  MulticlassBooster probe(relaxed);
  probe.update_one_iter(train);
  return tree_class < probe.trees.size() && probe.trees[tree_class].params.n_leaves > 1;
}

template <class G, class S>
std::vector<float> MulticlassBooster<G, S>::raw_scores(FeatureMatrix X, std::size_t n_iters) const {
  return internal::class_raw_scores(std::span<const Tree>(trees), {n_classes, init_scores, config.learning_rate}, X,
                                    n_iters);
}

template <class G, class S>
float MulticlassBooster<G, S>::logloss_from_scores(std::span<const float> scores,
                                                   std::span<const float> labels) const {
  return internal::class_valid_loss(n_classes, scores, labels);
}

template <class G, class S>
float MulticlassBooster<G, S>::eval(FeatureMatrix X, std::span<const float> labels) const {
  return internal::eval_classes(std::span<const Tree>(trees), {n_classes, init_scores, config.learning_rate}, X,
                                labels);
}

template <class G, class S>
void MulticlassBooster<G, S>::predict(FeatureMatrix X, std::span<float> out) const {
  internal::predict_classes(std::span<const Tree>(trees), {n_classes, init_scores, config.learning_rate}, X, out, 0,
                            "predict");
}

template <class G, class S>
std::vector<double> MulticlassBooster<G, S>::feature_importance(ImportanceType type) const {
  return internal::feature_importance(std::span<const Tree>(trees), type);
}

template <class G, class S>
void MulticlassBooster<G, S>::predict_at(FeatureMatrix X, std::span<float> out, std::size_t n_iters) const {
  internal::predict_classes(std::span<const Tree>(trees), {n_classes, init_scores, config.learning_rate}, X, out,
                            n_iters, "predict_at");
}

template <class G, class S>
void MulticlassBooster<G, S>::predict_staged(FeatureMatrix X, std::span<float> out) const {
  internal::predict_staged_classes(std::span<const Tree>(trees), {n_classes, init_scores, config.learning_rate}, X,
                                   out);
}

template <class G, class S>
void MulticlassBooster<G, S>::predict_proba(FeatureMatrix X, std::span<double> out) const {
  internal::predict_class_probabilities(std::span<const Tree>(trees),
                                        {n_classes, init_scores, config.learning_rate}, X, out);
}

template <class G, class S>
void MulticlassBooster<G, S>::predict_leaf(FeatureMatrix X, std::span<std::uint32_t> out) const {
  internal::predict_leaf<Tree>(trees, X, out);
}

template <class G, class S>
std::string MulticlassBooster<G, S>::dump(std::span<const std::string> feature_names) const {
  return internal::dump_class_trees(std::span<const Tree>(trees), n_classes, feature_names);
}

template <class G, class S>
void MulticlassBooster<G, S>::pred_contribs(FeatureMatrix X, std::span<double> out, std::size_t n_features) const {
  internal::pred_contribs(std::span<const Tree>(trees), n_classes, config.learning_rate, init_scores, X, out,
                          n_features);
}

template <class G, class S>
void MulticlassBooster<G, S>::seed_valid_scores(FeatureMatrix X, std::span<float> scores,
                                                std::size_t n_iters) const {
  internal::seed_class_valid_scores(std::span<const Tree>(trees), {n_classes, init_scores, config.learning_rate}, X,
                                    scores, n_iters);
}

template <class G, class S>
void MulticlassBooster<G, S>::accumulate_last_round(FeatureMatrix X, std::span<float> scores) const {
  internal::accumulate_last_class_round(std::span<const Tree>(trees),
                                        {n_classes, init_scores, config.learning_rate}, X, scores);
}

template <class G, class S>
float MulticlassBooster<G, S>::valid_loss(std::span<const float> scores, std::span<const float> labels) const {
  return logloss_from_scores(scores, labels);
}

template <class G, class S>
void MulticlassBooster<G, S>::truncate(std::size_t n_iters) {
  // n_iters * K is at most the tree count whenever it is compared, so the
  // product cannot wrap.
  if (n_iters > trees.size() / n_classes) return;
  const std::size_t keep = n_iters * n_classes;
  while (trees.size() > keep) trees.pop_back();
}

}  // namespace tavrel
