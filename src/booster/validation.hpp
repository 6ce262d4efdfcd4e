#pragma once
// Validation of single-output boosters, over the tree kind only: the raw
// scores a loss is taken on, and the running validation scores a fit loop
// seeds once and advances by one tree per round. The booster members eval,
// valid_loss, seed_valid_scores and accumulate_last_round forward here.
//
// Inputs that would make the trees read outside X, an operation write
// outside its span, or a loss read past its labels are refused with
// std::invalid_argument before any work ("<operation>: ...").

#include <cstddef>
#include <span>
#include <vector>

#include "booster/input_checks.hpp"
#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// The raw scores of every row of X over all trees, as predict_raw gives
// them, for a loss against `n_labels` labels. Refuses fewer labels than X has
// rows. No rows: an empty vector, nothing allocated.
template <class Tree>
std::vector<float> eval_scores(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                               std::size_t n_labels);

// n_iters 0: every element of scores becomes init_score, and X is not read.
// Otherwise scores receive predict_raw over the first min(n_iters, trees)
// trees, bit for bit.
template <class Tree>
void seed_valid_scores(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                       std::span<float> scores, std::size_t n_iters);

// scores[i] += learning_rate * (leaf value of row i in the last tree), the
// product rounded to float before the sum, for i < scores.size(). Throws
// std::logic_error when there is no tree; refuses scores longer than X has
// rows and an X narrower than the last tree's split features. Empty scores:
// nothing allocated, X not read.
template <class Tree>
void accumulate_last_round(std::span<const Tree> trees, float learning_rate, FeatureMatrix X,
                           std::span<float> scores);

extern template std::vector<float> eval_scores<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                                          std::size_t);
extern template std::vector<float> eval_scores<ObliviousTree>(std::span<const ObliviousTree>, float, float,
                                                              FeatureMatrix, std::size_t);
extern template void seed_valid_scores<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                                  std::span<float>, std::size_t);
extern template void seed_valid_scores<ObliviousTree>(std::span<const ObliviousTree>, float, float, FeatureMatrix,
                                                      std::span<float>, std::size_t);
extern template void accumulate_last_round<DenseTree>(std::span<const DenseTree>, float, FeatureMatrix,
                                                      std::span<float>);
extern template void accumulate_last_round<ObliviousTree>(std::span<const ObliviousTree>, float, FeatureMatrix,
                                                          std::span<float>);

}  // namespace tavrel::internal
