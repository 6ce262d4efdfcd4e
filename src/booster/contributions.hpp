#pragma once
// Feature contributions: per row, path-dependent TreeSHAP summed over the
// trees, scaled by the learning rate, with the bias (the trees' expected
// values, scaled, plus the initial score) last. Row-major in `out`, rows x
// classes x (n_features + 1) doubles; a row's values for a class add up to
// that class's raw score.

#include <cstddef>
#include <span>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel::internal {

// The row loop over dense trees, for a model of n_classes raw scores per row
// (1 for single-output models) whose trees are round-major (tree t belongs to
// class t mod n_classes). Row r, class k: the slice of n_features + 1 values
// at (r * n_classes + k) * (n_features + 1) is set to 0, receives the TreeSHAP
// of trees k, k + n_classes, ... in order, is scaled by the learning rate, and
// its bias (last value) receives init_scores[k] (nothing for a class without
// an initial score). Before any row, with std::invalid_argument: a tree
// without per-node covers ("tree_shap: tree carries no per-node covers (model
// predates format v6 or was hand-built)") or not shaped as a tree; then X with
// more than kMaxPredictRows rows, an out shorter than rows x n_classes x
// (n_features + 1), and (with rows) an X or an n_features too narrow for the
// trees' split features. Every slice of the block is overwritten; nothing past
// it is touched. One row per loop index; results do not depend on the thread
// count.
void contribs_over(std::span<const DenseTree> trees, std::size_t n_classes, float learning_rate,
                   std::span<const float> init_scores, FeatureMatrix X, std::span<double> out,
                   std::size_t n_features);

// Dense trees go to contribs_over as they are.
void pred_contribs(std::span<const DenseTree> trees, std::size_t n_classes, float learning_rate,
                   std::span<const float> init_scores, FeatureMatrix X, std::span<double> out,
                   std::size_t n_features);
// Oblivious trees are converted with dense_equivalent first, on every call
// and before any row; a tree without leaf covers throws its message there.
void pred_contribs(std::span<const ObliviousTree> trees, std::size_t n_classes, float learning_rate,
                   std::span<const float> init_scores, FeatureMatrix X, std::span<double> out,
                   std::size_t n_features);

// Single-output models: one class, one initial score; rows x (n_features + 1).
inline void contribs_over(std::span<const DenseTree> trees, float learning_rate, float init_score, FeatureMatrix X,
                          std::span<double> out, std::size_t n_features) {
  contribs_over(trees, 1, learning_rate, std::span<const float>(&init_score, 1), X, out, n_features);
}
inline void pred_contribs(std::span<const DenseTree> trees, float learning_rate, float init_score, FeatureMatrix X,
                          std::span<double> out, std::size_t n_features) {
  pred_contribs(trees, 1, learning_rate, std::span<const float>(&init_score, 1), X, out, n_features);
}
inline void pred_contribs(std::span<const ObliviousTree> trees, float learning_rate, float init_score,
                          FeatureMatrix X, std::span<double> out, std::size_t n_features) {
  pred_contribs(trees, 1, learning_rate, std::span<const float>(&init_score, 1), X, out, n_features);
}

}  // namespace tavrel::internal
