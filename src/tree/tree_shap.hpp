#pragma once
// Per-feature contributions of one tree to one row's raw output by
// path-dependent TreeSHAP, plus the tree's cover-weighted expected value as
// the bias. Oblivious trees go through their dense equivalent.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"

namespace tavrel {

// Adds the tree's contribution of feature f to phi[f] for every feature on
// the row's paths, and the tree's expected value to phi.back(). Unscaled
// leaf values, double arithmetic. Throws std::invalid_argument, leaving phi
// untouched, when the tree has no per-node covers, when it is malformed
// (no nodes, a child index out of range, a node reached twice), or when it
// splits on a feature at or beyond phi.size() - 1 or X's column count. The
// path buffer is sized from the depth found by walking the tree, never from
// params.depth, and lives in per-thread scratch.
void tree_shap(const DenseTree& tree, FeatureMatrix X, std::uint32_t row, std::span<double> phi);

// What tree_shap learns from the tree alone. A caller that explains many
// rows prepares each tree once and then runs the per-row walk unchecked.
struct TreeShapPrep {
  std::size_t depth = 0;        // deepest node reachable from the root
  double expected_value = 0.0;  // the bias: cover-weighted mean of the leaves
};

// The covers and shape checks of tree_shap, with its messages, and the
// depth and expected value. Does not look at feature ids.
TreeShapPrep prepare_tree_shap(const DenseTree& tree);

// tree_shap on a tree that prepare_tree_shap accepted, without checks: the
// caller keeps every split feature below phi.size() - 1 and X's columns.
// Gives the same bits as the checked form.
void tree_shap(const DenseTree& tree, const TreeShapPrep& prep, FeatureMatrix X, std::uint32_t row,
               std::span<double> phi);

// Expected output when the features marked in `known` take the row's values
// and the others are averaged out by cover. Same checks as tree_shap, with
// the known mask's length in place of phi's.
double tree_expected_value(const DenseTree& tree, FeatureMatrix X, std::uint32_t row,
                           std::span<const bool> known);

// A dense tree routing every row to the same leaf value, with per-node
// covers: nodes in pre-order, each split node carrying its level's gain.
// Throws std::invalid_argument when the tree has no leaf covers, or when its
// leaf count is not 2^depth.
DenseTree dense_equivalent(const ObliviousTree& tree);

}  // namespace tavrel
