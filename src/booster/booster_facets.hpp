/*
 * Hands the booster's trees, init_score and learning_rate to free functions at each call, so a
 * result reflects the rounds held at that moment. Predictions are raw scores: the objective's
 * inverse link is left to the caller. Validation seeds one score per row, adds the latest tree
 * after each round and takes the loss from those scores, where eval computes them from the model
 * again. Only truncate changes the model.
 */
#pragma once
// The IBooster operations of Booster<O, G, S> other than the round
// (prediction, validation, inspection, leaf indices, contributions). Each
// forwards to the free functions of its facet, compiled once per tree kind.
// Included by booster_impl.hpp.

#include "booster/booster.hpp"
#include "booster/contributions.hpp"
#include "booster/dump.hpp"
#include "booster/importance.hpp"
#include "booster/input_checks.hpp"
#include "booster/leaf_indices.hpp"
#include "booster/prediction.hpp"
#include "booster/validation.hpp"

namespace tavrel {

template <class O, class G, class S>
float Booster<O, G, S>::eval(FeatureMatrix X, std::span<const float> labels) const {
  const std::vector<float> scores =
      internal::eval_scores<Tree>(trees, init_score, config.learning_rate, X, labels.size());
  return objective.eval(scores, labels);
}

template <class O, class G, class S>
void Booster<O, G, S>::predict(FeatureMatrix X, std::span<float> out) const {
  internal::predict_raw<Tree>(trees, init_score, config.learning_rate, X, out);
}

template <class O, class G, class S>
std::vector<double> Booster<O, G, S>::feature_importance(ImportanceType type) const {
  return internal::feature_importance(std::span<const Tree>(trees), type);
}

template <class O, class G, class S>
void Booster<O, G, S>::predict_at(FeatureMatrix X, std::span<float> out, std::size_t n_iters) const {
  internal::predict_raw<Tree>(trees, init_score, config.learning_rate, X, out, n_iters);
}

template <class O, class G, class S>
void Booster<O, G, S>::predict_staged(FeatureMatrix X, std::span<float> out) const {
  internal::predict_staged_raw<Tree>(trees, init_score, config.learning_rate, X, out);
}

template <class O, class G, class S>
void Booster<O, G, S>::predict_leaf(FeatureMatrix X, std::span<std::uint32_t> out) const {
  // A leaf index depends on the splits alone, so neither init_score nor learning_rate is passed.
  internal::predict_leaf<Tree>(trees, X, out);
}

template <class O, class G, class S>
std::string Booster<O, G, S>::dump(std::span<const std::string> feature_names) const {
  return internal::dump_trees(std::span<const Tree>(trees), feature_names);
}

template <class O, class G, class S>
void Booster<O, G, S>::pred_contribs(FeatureMatrix X, std::span<double> out, std::size_t n_features) const {
  // learning_rate goes before init_score here, the reverse of predict_raw. Both are floats, so
  // swapped arguments would still compile.
  internal::pred_contribs(std::span<const Tree>(trees), config.learning_rate, init_score, X, out, n_features);
}

template <class O, class G, class S>
void Booster<O, G, S>::seed_valid_scores(FeatureMatrix X, std::span<float> scores, std::size_t n_iters) const {
  internal::seed_valid_scores<Tree>(trees, init_score, config.learning_rate, X, scores, n_iters);
}

template <class O, class G, class S>
void Booster<O, G, S>::accumulate_last_round(FeatureMatrix X, std::span<float> scores) const {
  // init_score is not passed because seed_valid_scores has already put it into scores. This must
  // run once per round: a missed call leaves that round's tree out, and a repeated one counts it
  // twice.
  internal::accumulate_last_round<Tree>(trees, config.learning_rate, X, scores);
}

template <class O, class G, class S>
float Booster<O, G, S>::valid_loss(std::span<const float> scores, std::span<const float> labels) const {
  internal::check_label_count("valid_loss", labels.size(), scores.size(), "scores");
  return objective.eval(scores, labels);
}

// Each round adds one tree, so n_iters is the number of trees kept: 10 trees cut to 7 lose the
// last three, 0 empties the model, and 10 or more changes nothing.
template <class O, class G, class S>
void Booster<O, G, S>::truncate(std::size_t n_iters) {
  // The last tree goes first; the kept ones stay where they are.
  while (trees.size() > n_iters) trees.pop_back();
}

}  // namespace tavrel
