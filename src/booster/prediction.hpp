#pragma once
// Raw-score prediction of single-output boosters, over the tree kind only:
// the booster members predict, predict_at and predict_staged forward here.
//
// A raw score is init_score + learning_rate * S, where S is the float sum,
// started at +0.0 and taken in tree order, of the leaf values the row
// reaches; the product and the sum are each rounded to float. The learning
// rate is applied once to the finished sum, so the same trees give the same
// bits through every entry point and for every thread count.
//
// Both functions refuse, with std::invalid_argument and before writing
// anything, inputs that would make the trees read outside X or write outside
// out: see each function.

#include <cstddef>
#include <span>

#include "booster/input_checks.hpp"
#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// out[r] = raw score of row r of X over trees [0, k), for r < out.size(),
// where k = n_iters when 1 <= n_iters <= trees.size(), else trees.size().
// out is the accumulator (no allocation); what it held is discarded.
// Throws std::invalid_argument when out has more elements than X has rows,
// more than kMaxPredictRows elements, or (with out not empty) X has fewer
// columns than required_columns of the trees used. An empty out does nothing.
// `who` begins the messages: the operation the caller answers.
template <class Tree>
void predict_raw(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                 std::span<float> out, std::size_t n_iters = 0, const char* who = "predict");

// Stage-major raw scores: out[t * rows + r] = raw score of row r over trees
// [0, t], for t < trees.size() and r < rows = X.extent(0). One walk of every
// tree per row: a running unscaled sum is kept and each stage is scaled from
// it, so stage t equals predict_raw with n_iters = t + 1 bit for bit.
// Elements of out past trees.size() * rows are left untouched; with no trees
// nothing is written. Throws std::invalid_argument when out has fewer than
// trees.size() * rows elements, X has more than kMaxPredictRows rows, or
// (with rows and trees) X has fewer columns than required_columns.
template <class Tree>
void predict_staged_raw(std::span<const Tree> trees, float init_score, float learning_rate, FeatureMatrix X,
                        std::span<float> out);

extern template void predict_raw<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                            std::span<float>, std::size_t, const char*);
extern template void predict_raw<ObliviousTree>(std::span<const ObliviousTree>, float, float, FeatureMatrix,
                                                std::span<float>, std::size_t, const char*);
extern template void predict_staged_raw<DenseTree>(std::span<const DenseTree>, float, float, FeatureMatrix,
                                                   std::span<float>);
extern template void predict_staged_raw<ObliviousTree>(std::span<const ObliviousTree>, float, float,
                                                       FeatureMatrix, std::span<float>);

}  // namespace tavrel::internal
