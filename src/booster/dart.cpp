/*
 * Carries out both halves of a DART round. The drop step picks tree indices at random, sums those
 * trees' outputs per row and takes the sum, times the learning rate, off the training scores. The
 * scale step later multiplies the leaves of the new tree and of the trees at the same indices, so
 * their positions must not change in between.
 */
#include "booster/dart.hpp"

#include "booster/round_loops.hpp"
#include "booster/train_contribution.hpp"
#include "common/random.hpp"

namespace tavrel::internal {
namespace {

template <class Tree>
bool drop_trees(float rate, float learning_rate, std::mt19937& rng, std::span<const Tree> trees,
                const Dataset& train, std::span<float> train_scores, std::vector<std::size_t>& dropped,
                std::vector<float>& dropped_contrib, float ceiling) {
  // Indices are only appended, so any left from an earlier round would be dropped again here.
  draw_dart_drops(rate, trees.size(), rng, dropped);
  if (dropped.empty()) return true;
  dropped_contrib.assign(train.n_rows(), 0.0f);
  for (const std::size_t d : dropped) accumulate_train_contribution(trees[d], train, dropped_contrib);
  return subtract_dropped_scores(train_scores, dropped_contrib, learning_rate, ceiling);
}

template <class Tree>
void scale_trees(const DartWeights& w, Tree& new_tree, std::span<Tree> trees, const std::vector<std::size_t>& dropped) {
  scale_leaves(new_tree, w.new_tree);
  for (const std::size_t d : dropped) scale_leaves(trees[d], w.dropped_tree);
}

}  // namespace

void draw_dart_drops(float rate, std::size_t n_trees, std::mt19937& rng, std::vector<std::size_t>& dropped) {
  if (rate <= 0.0f || n_trees == 0) return;
  // Widened to double for the comparison: 0.1f becomes about 0.1000000015, so a draw of exactly
  // 0.1 drops the tree.
  const double r = static_cast<double>(rate);
  for (std::size_t i = 0; i < n_trees; ++i) {
    // One draw per tree, dropped or not, so the generator's progress depends on the tree count and
    // not on the outcomes.
    const double u = random::uniform_unit(rng);
    if (r > u) dropped.push_back(i);
  }
}

bool drop_dart_trees(float rate, float learning_rate, std::mt19937& rng, std::span<const DenseTree> trees,
                     const Dataset& train, std::span<float> train_scores, std::vector<std::size_t>& dropped,
                     std::vector<float>& dropped_contrib, float ceiling) {
  return drop_trees(rate, learning_rate, rng, trees, train, train_scores, dropped, dropped_contrib, ceiling);
}

bool drop_dart_trees(float rate, float learning_rate, std::mt19937& rng, std::span<const ObliviousTree> trees,
                     const Dataset& train, std::span<float> train_scores, std::vector<std::size_t>& dropped,
                     std::vector<float>& dropped_contrib, float ceiling) {
  return drop_trees(rate, learning_rate, rng, trees, train, train_scores, dropped, dropped_contrib, ceiling);
}

DartWeights dart_weights(float learning_rate, std::size_t n_dropped) {
  const float k = static_cast<float>(n_dropped);
  const float d = learning_rate + k;
  // With learning_rate 0.5 and two dropped trees, d is 2.5: the new tree gets 0.4 and each dropped
  // one 0.8.
  return DartWeights{1.0f / d, k / d};
}

void scale_dart_trees(const DartWeights& w, DenseTree& new_tree, std::span<DenseTree> trees,
                      const std::vector<std::size_t>& dropped) {
  scale_trees(w, new_tree, trees, dropped);
}

void scale_dart_trees(const DartWeights& w, ObliviousTree& new_tree, std::span<ObliviousTree> trees,
                      const std::vector<std::size_t>& dropped) {
  scale_trees(w, new_tree, trees, dropped);
}

void scale_leaves(DenseTree& tree, float factor) {
  for (DenseTree::Node& node : tree.nodes) {
    // A split node keeps its threshold in the same field; scaling that would send rows down other
    // branches.
    if (node.is_leaf()) node.threshold_or_value = node.threshold_or_value * factor;
  }
}

void scale_leaves(ObliviousTree& tree, float factor) {
  for (float& v : tree.leaves) v = v * factor;
}

}  // namespace tavrel::internal
