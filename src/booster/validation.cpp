/*
 * Turns trees and a feature matrix into raw scores, either by a full pass through predict_raw or
 * by adding just the newest tree to scores already held. A caller seeds its buffer once with
 * seed_valid_scores and then calls accumulate_last_round after each new tree. Skipping or
 * repeating a call leaves the buffer out of step with the trees, since nothing here records which
 * were added. eval_scores stands apart from that sequence and builds a fresh vector.
 */
#include "booster/validation.hpp"

#include <algorithm>
#include <stdexcept>

#include "booster/prediction.hpp"
#include "common/parallel.hpp"

namespace tavrel::internal {

template <class Tree>
std::vector<float> eval_scores(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                               std::size_t n_labels) {
  const std::size_t n = X.extent(0);
  check_label_count("eval", n_labels, n, "rows");
  check_row_limit("eval", n);  // before the buffer is sized from the rows
  std::vector<float> scores(n);
  predict_raw<Tree>(trees, init_score, learning_rate, X, scores, 0, "eval");
  return scores;
}

template <class Tree>
void seed_valid_scores(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                       std::span<float> scores, std::size_t n_iters) {
  // Zero has to be caught here: predict_raw takes an iteration count of 0 as all trees, which is
  // how eval_scores calls it, so passing it on would add trees where none are wanted.
  if (n_iters == 0) {
    std::fill(scores.begin(), scores.end(), init_score);
    return;
  }
  predict_raw<Tree>(trees, init_score, learning_rate, X, scores, n_iters, "seed_valid_scores");
}

template <class Tree>
void accumulate_last_round(std::span<const Tree> trees, float learning_rate, FeatureMatrix X,
                           std::span<float> scores) {
  if (trees.empty()) throw std::logic_error("accumulate_last_round: the booster holds no tree");
  const std::size_t n = scores.size();
  // Comes after the tree test, so a booster without trees throws even when scores is empty.
  if (n == 0) return;
  check_output_rows("accumulate_last_round", n, X);
  check_row_limit("accumulate_last_round", n);
  // Covers the last tree alone, since no other tree is read here; a feature that only an earlier
  // tree splits on does not matter.
  check_columns("accumulate_last_round", X, required_columns(trees.last(1)));

  // The newest tree's unscaled outputs, then one rounded product and one
  // rounded sum per score.
  std::vector<float> tmp(n, 0.0f);
  trees.back().predict(X, tmp);
  float* dst = scores.data();
  const float* add = tmp.data();
  // Index i touches element i alone, so the iterations need no order among themselves.
  parallel::for_each_index(n, [dst, add, learning_rate](std::size_t i) {
    const float step = learning_rate * add[i];
    dst[i] = dst[i] + step;
  });
}

template std::vector<float> eval_scores<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                                   std::size_t);
template std::vector<float> eval_scores<ObliviousTree>(std::span<const ObliviousTree>, float, float, FeatureMatrix,
                                                       std::size_t);
template void seed_valid_scores<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                           std::span<float>, std::size_t);
template void seed_valid_scores<ObliviousTree>(std::span<const ObliviousTree>, float, float, FeatureMatrix,
                                               std::span<float>, std::size_t);
template void accumulate_last_round<DenseTree>(std::span<const DenseTree>, float, FeatureMatrix,
                                               std::span<float>);
template void accumulate_last_round<ObliviousTree>(std::span<const ObliviousTree>, float, FeatureMatrix,
                                                   std::span<float>);

}  // namespace tavrel::internal
