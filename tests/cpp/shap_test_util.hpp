/*
 * Grows a tree by recursion from a caller's generator, hands its node and cover vectors to a
 * DenseTree, and computes reference attributions for one row of such a tree. The reference
 * evaluates the tree once per feature subset, then averages each feature's marginal contributions,
 * so its cost doubles with each added feature.
 */
#pragma once
// Fixtures for the TreeSHAP and contribution tests: random dense trees with
// consistent covers, and exact Shapley values by enumerating feature subsets.

#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "common/feature_matrix.hpp"
#include "tree/tree.hpp"
#include "tree/tree_shap.hpp"

namespace tavrel::test {

// Random tree over n_features features (repeats allowed), covers
// consistent (each split's cover is the sum of its children's), children
// appended after their parent.
struct RandomTreeBuilder {
  std::mt19937& rng;
  std::size_t n_features;
  std::vector<DenseTree::Node> nodes;
  std::vector<float> covers;
  std::size_t max_depth_seen = 0;

  // Returns the subtree's cover, which the parent adds to its sibling's. Needs n_features of at
  // least 1, since the feature draw's upper bound is n_features - 1.
  float build(std::size_t depth, std::size_t max_depth) {
    const std::size_t index = nodes.size();
    // Reserves the parent's slot before its children are appended. It is filled in later by index,
    // because the recursion may reallocate both vectors.
    nodes.push_back(DenseTree::Node{});
    covers.push_back(0.0f);
    if (depth > max_depth_seen) max_depth_seen = depth;
    std::uniform_int_distribution<int> coin(0, 3);
    // The root splits unless max_depth is 0; deeper nodes above the limit become leaves one time
    // in four.
    if (depth == max_depth || (depth > 0 && coin(rng) == 0)) {
      std::uniform_real_distribution<float> value(-2.0f, 2.0f);
      std::uniform_int_distribution<int> cover(1, 20);
      nodes[index] = DenseTree::Node{kLeafFeature, value(rng), 0, 0, false};
      covers[index] = static_cast<float>(cover(rng));
      return covers[index];
    }
    std::uniform_int_distribution<std::uint32_t> feature(0, static_cast<std::uint32_t>(n_features - 1));
    std::uniform_int_distribution<int> thr(-2, 2);
    const std::uint32_t f = feature(rng);
    const float t = 0.5f * static_cast<float>(thr(rng));
    const bool dl = coin(rng) < 2;
    const std::uint32_t li = static_cast<std::uint32_t>(nodes.size());
    const float lc = build(depth + 1, max_depth);
    // Read only after the whole left subtree is appended: if the parent is 0 and the left subtree
    // has 3 nodes, li is 1 and ri is 4.
    const std::uint32_t ri = static_cast<std::uint32_t>(nodes.size());
    const float rc = build(depth + 1, max_depth);
    nodes[index] = DenseTree::Node{f, t, li, ri, dl};
    covers[index] = lc + rc;
    return covers[index];
  }
};

inline DenseTree random_tree(std::mt19937& rng, std::size_t n_features, std::size_t max_depth) {
  RandomTreeBuilder b{rng, n_features, {}, {}, 0};
  b.build(0, max_depth);
  const std::size_t n = b.nodes.size();
  std::size_t leaves = 0;
  for (const DenseTree::Node& nd : b.nodes) leaves += nd.is_leaf();
  return DenseTree(std::move(b.nodes), {b.max_depth_seen, leaves}, std::vector<float>(n, 0.0f),
                   std::move(b.covers));
}

// Exact Shapley values of the game v(S) = tree_expected_value(known = S).
inline std::vector<double> brute_force_shapley(const DenseTree& tree, FeatureMatrix X, std::uint32_t row) {
  const std::size_t m = X.extent(1);
  std::vector<double> value(std::size_t{1} << m);
  for (std::size_t mask = 0; mask < value.size(); ++mask) {
    // Bounds the matrix to 8 columns.
    bool known[8] = {};
    for (std::size_t f = 0; f < m; ++f) known[f] = (mask >> f) & 1u;
    value[mask] = tavrel::tree_expected_value(tree, X, row, std::span<const bool>(known, m));
  }
  std::vector<double> fact(m + 1, 1.0);
  for (std::size_t i = 1; i <= m; ++i) fact[i] = fact[i - 1] * static_cast<double>(i);
  std::vector<double> phi(m + 1, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t mask = 0; mask < value.size(); ++mask) {
      if ((mask >> i) & 1u) continue;
      const std::size_t s = static_cast<std::size_t>(__builtin_popcountll(mask));
      // Share of feature orderings in which exactly this subset precedes i: with m = 3 and s = 1,
      // 1! * 1! / 3! = 1/6.
      const double w = fact[s] * fact[m - s - 1] / fact[m];
      phi[i] += w * (value[mask | (std::size_t{1} << i)] - value[mask]);
    }
  }
  // The last slot holds the value with no feature known, so the entries sum to the value with all
  // known.
  phi[m] = value[0];
  return phi;
}

}  // namespace tavrel::test
