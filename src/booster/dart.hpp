#pragma once
// DART: dropping existing trees at the start of a round and re-weighting the
// new and dropped trees after it. One implementation per tree kind; the
// booster members forward here.

#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "data/dataset.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// Unless rate <= 0 or n_trees is 0 (no draw then): for every tree index in
// ascending order takes u from two generator outputs (low half first) and
// appends the index when double(rate) > u. A NaN rate draws and drops nothing.
void draw_dart_drops(float rate, std::size_t n_trees, std::mt19937& rng, std::vector<std::size_t>& dropped);

// The drop step of a round: draws, then (when something was dropped) sums the
// dropped trees' unscaled outputs per row into dropped_contrib (n_rows values)
// and subtracts learning_rate times that sum from train_scores. Both vectors
// are expected empty on entry. False when the subtraction turned a finite
// score non-finite or took one past `ceiling` (update_scores of round_loops).
[[nodiscard]] bool drop_dart_trees(float rate, float learning_rate, std::mt19937& rng,
                                   std::span<const DenseTree> trees, const Dataset& train,
                                   std::span<float> train_scores, std::vector<std::size_t>& dropped,
                                   std::vector<float>& dropped_contrib,
                                   float ceiling = std::numeric_limits<float>::max());
[[nodiscard]] bool drop_dart_trees(float rate, float learning_rate, std::mt19937& rng,
                                   std::span<const ObliviousTree> trees, const Dataset& train,
                                   std::span<float> train_scores, std::vector<std::size_t>& dropped,
                                   std::vector<float>& dropped_contrib,
                                   float ceiling = std::numeric_limits<float>::max());

// 1 / (learning_rate + k) and k / (learning_rate + k), all in float.
struct DartWeights {
  float new_tree = 1.0f;
  float dropped_tree = 0.0f;
};
DartWeights dart_weights(float learning_rate, std::size_t n_dropped);

// Multiplies every leaf value (nothing else) by factor.
void scale_leaves(DenseTree& tree, float factor);
void scale_leaves(ObliviousTree& tree, float factor);

// The trees' side of a re-weighting round (dropped not empty), once its
// scores passed (reweight_train_scores of round_loops, from the unscaled
// outputs, so that a round refused leaves every tree as it was): scales the
// new tree by w.new_tree and every dropped tree by w.dropped_tree.
void scale_dart_trees(const DartWeights& w, DenseTree& new_tree, std::span<DenseTree> trees,
                      const std::vector<std::size_t>& dropped);
void scale_dart_trees(const DartWeights& w, ObliviousTree& new_tree, std::span<ObliviousTree> trees,
                      const std::vector<std::size_t>& dropped);

}  // namespace tavrel::internal
