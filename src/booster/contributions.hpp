#pragma once
// Feature contributions: per row, path-dependent TreeSHAP summed over the
// trees, scaled by the learning rate, with the bias (the trees' expected
// values, scaled, plus the initial score) last. Row-major in `out`, rows x
// (n_features + 1) doubles; a row's values add up to its raw margin.

#include <cstddef>
#include <span>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// The row loop over dense trees. Before any row, with std::invalid_argument:
// a tree without per-node covers ("tree_shap: tree carries no per-node
// covers (model predates format v6 or was hand-built)") or not shaped as a
// tree; then X with more than kMaxPredictRows rows, an out shorter than rows
// x (n_features + 1), and (with rows) an X or an n_features too narrow for the
// trees' split features. Every row's slice is overwritten; nothing past the
// block is touched. One row per loop index; results do not depend on the
// thread count.
void contribs_over(std::span<const DenseTree> trees, float learning_rate, float init_score, FeatureMatrix X,
                   std::span<double> out, std::size_t n_features);

// Dense trees go to contribs_over as they are.
void pred_contribs(std::span<const DenseTree> trees, float learning_rate, float init_score, FeatureMatrix X,
                   std::span<double> out, std::size_t n_features);
// Oblivious trees are converted with dense_equivalent first, on every call
// and before any row; a tree without leaf covers throws its message there.
void pred_contribs(std::span<const ObliviousTree> trees, float learning_rate, float init_score, FeatureMatrix X,
                   std::span<double> out, std::size_t n_features);

}  // namespace tavrel::internal
