#pragma once
// Fixtures for the tree grower tests: raw rows with their binned dataset and
// one round's gradients, row subsets, and checks of a grown tree against the
// raw rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "common/feature_matrix.hpp"
#include "config/config.hpp"
#include "data/bin_mappers.hpp"
#include "data/dataset.hpp"
#include "tree/grow_result.hpp"
#include "tree/grower_steps.hpp"
#include "tree/split_types.hpp"
#include "tree/tree.hpp"

namespace tavrel::test {

// Raw rows, their binned dataset and one round's gradients.
struct GrowerFixture {
  std::size_t n_rows = 0;
  std::size_t n_features = 0;
  std::vector<float> x;  // row-major
  std::vector<float> labels;
  std::vector<float> grad;
  std::vector<float> hess;
  Dataset dataset;

  FeatureMatrix X() const { return FeatureMatrix(x.data(), n_rows, n_features); }
  std::uint32_t bin(std::size_t feature, std::uint32_t row) const {
    return dataset.visit_bins(feature, [&](auto bins) { return static_cast<std::uint32_t>(bins[row]); });
  }
};

// "f0", "f1", ...
inline std::vector<std::string> feature_names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t c = 0; c < n; ++c) out.push_back(std::string("f").append(std::to_string(c)));
  return out;
}

// Bins every feature with explicit edges; no hessians means all ones.
inline GrowerFixture with_edges(std::size_t n_features, std::vector<float> x,
                                const std::vector<std::vector<float>>& edges, std::vector<float> grad,
                                std::vector<float> hess = {}) {
  GrowerFixture f;
  f.n_features = n_features;
  f.n_rows = x.size() / n_features;
  f.x = std::move(x);
  f.labels.assign(f.n_rows, 0.0f);
  f.grad = std::move(grad);
  f.hess = hess.empty() ? std::vector<float>(f.n_rows, 1.0f) : std::move(hess);
  std::vector<BinMapper> ms;
  for (const auto& e : edges) ms.push_back(BinMapper::from_edges(e));
  f.dataset = Dataset::bin(f.X(), f.labels, BinMappers(std::move(ms), feature_names(edges.size())), DataConfig{},
                           nullptr, {});
  return f;
}

// One feature with values 0..7 (or the given ones) binned by edges
// 0.5 .. 6.5: value v has bin v, and the threshold of bin j is j + 0.5.
// Hessians are all one.
inline GrowerFixture eight_rows(std::vector<float> grad, std::vector<float> x = {0, 1, 2, 3, 4, 5, 6, 7}) {
  return with_edges(1, std::move(x), {{0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f}}, std::move(grad));
}

// Random rows (a few NaN), quantile-binned with max_bin bins; gradients
// depend on several features so that trees grow deep. The same seed gives
// the same rows, gradients and bins.
inline GrowerFixture random_fixture(std::size_t n_rows, std::size_t n_features, std::int32_t max_bin,
                                    std::uint32_t seed) {
  GrowerFixture f;
  f.n_rows = n_rows;
  f.n_features = n_features;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  std::uniform_real_distribution<float> h(0.5f, 1.5f);
  f.x.resize(n_rows * n_features);
  for (std::size_t r = 0; r < n_rows; ++r) {
    for (std::size_t c = 0; c < n_features; ++c) {
      float v = u(rng);
      if (c % 3 == 1) v = std::round(v);  // a few features with repeated values
      if ((r * 31 + c * 7) % 23 == 0) v = std::numeric_limits<float>::quiet_NaN();
      f.x[r * n_features + c] = v;
    }
  }
  f.labels.assign(n_rows, 0.0f);
  f.grad.resize(n_rows);
  f.hess.resize(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    const float* row = &f.x[r * n_features];
    float g = noise(rng);
    for (std::size_t c = 0; c < n_features; ++c) {
      const float v = std::isnan(row[c]) ? 3.0f : row[c];
      g += (c % 2 == 0 ? 1.0f : -0.5f) * std::sin(v * static_cast<float>(c + 1) * 0.3f);
    }
    f.grad[r] = g;
    f.hess[r] = h(rng);
  }
  BinMapperConfig bc;
  bc.max_bin = max_bin;
  const BinMappers mappers = BinMappers::fit(f.X(), feature_names(n_features), bc, {});
  f.dataset = Dataset::bin(f.X(), f.labels, mappers, DataConfig{}, nullptr, {});
  return f;
}

inline std::vector<std::uint32_t> all_rows(std::size_t n) {
  std::vector<std::uint32_t> rows(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<std::uint32_t>(i);
  return rows;
}

// Rows offset, offset + k, offset + 2k, ... below n.
inline std::vector<std::uint32_t> every_kth(std::size_t n, std::size_t k, std::size_t offset = 0) {
  std::vector<std::uint32_t> rows;
  for (std::size_t i = offset; i < n; i += k) rows.push_back(static_cast<std::uint32_t>(i));
  return rows;
}

template <class G>
auto grow(G& g, const GrowerFixture& f, std::span<const std::uint32_t> rows) {
  return g.grow(f.dataset, f.grad, f.hess, rows);
}

inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; }

// Gates open for the eight-row fixtures: one row per leaf, no hessian floor.
inline TreeConfig small_config() {
  TreeConfig c;
  c.min_data_in_leaf = 1;
  c.min_child_hess = 0.0f;
  c.lambda_l2 = 1.0f;
  c.max_depth = 6;
  return c;
}

inline float leaf_value(const DenseTree& tree, std::uint32_t leaf) { return tree.nodes[leaf].threshold_or_value; }
inline float leaf_value(const ObliviousTree& tree, std::uint32_t leaf) { return tree.leaves[leaf]; }

// Every row's leaf, and its value bit for bit, are those of walking the tree
// on the row's raw floats. Call through ASSERT_NO_FATAL_FAILURE.
template <class Tree>
void check_rows_follow_tree(const GrowerFixture& f, const GrowResult<Tree>& res) {
  ASSERT_EQ(res.row_values.size(), f.n_rows);
  ASSERT_EQ(res.row_leaves.size(), f.n_rows);
  for (std::size_t r = 0; r < f.n_rows; ++r) {
    const std::uint32_t leaf = res.tree.leaf_for(f.X(), static_cast<std::uint32_t>(r));
    ASSERT_EQ(res.row_leaves[r], leaf) << "row " << r;
    ASSERT_TRUE(same_bits(res.row_values[r], leaf_value(res.tree, leaf))) << "row " << r;
  }
}

// Depth of every node reachable from the root, -1 for the others.
inline std::vector<int> node_depths(const DenseTree& tree) {
  std::vector<int> depth(tree.nodes.size(), -1);
  depth[0] = 0;
  for (std::size_t n = 0; n < tree.nodes.size(); ++n) {
    const DenseTree::Node& node = tree.nodes[n];
    if (depth[n] < 0 || node.is_leaf()) continue;
    depth[node.left] = depth[n] + 1;
    depth[node.right] = depth[n] + 1;
  }
  return depth;
}

// Covers count the sampled rows through each reachable node (depth >= 0),
// and without monotone bounds each leaf's value is the regularised output of
// its sampled rows.
inline void check_covers_and_leaf_values(const GrowerFixture& f, const DenseTree& tree,
                                         std::span<const std::uint32_t> rows, const TreeConfig& config,
                                         const std::vector<int>& depth) {
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<double> count(n_nodes, 0.0), g(n_nodes, 0.0), h(n_nodes, 0.0);
  for (const std::uint32_t r : rows) {
    std::uint32_t n = 0;
    for (;;) {
      count[n] += 1.0;
      g[n] += f.grad[r];
      h[n] += f.hess[r];
      const DenseTree::Node& node = tree.nodes[n];
      if (node.is_leaf()) break;
      n = goes_left(f.X()(r, node.feature_id), node.threshold_or_value, node.default_left) ? node.left
                                                                                           : node.right;
    }
  }
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (depth[n] < 0) continue;
    EXPECT_EQ(tree.covers[n], static_cast<float>(count[n])) << "node " << n;
    if (tree.nodes[n].is_leaf() && config.monotone_constraints.empty()) {
      const double want = leaf_output(g[n], h[n], config.lambda_l1, config.lambda_l2);
      EXPECT_NEAR(tree.nodes[n].threshold_or_value, want, 1e-3 * (1.0 + std::abs(want))) << "node " << n;
    }
  }
}

// Interaction constraints: every reachable path's features lie in one
// group, or the path uses a single feature.
inline void check_paths_in_groups(const DenseTree& tree, const TreeConfig& config) {
  const grower_detail::InteractionGroups groups = grower_detail::parse_interaction_groups(config);
  if (groups.empty()) return;
  const std::size_t n_nodes = tree.nodes.size();
  std::vector<bool> reached(n_nodes, false);
  std::vector<std::set<std::uint32_t>> path(n_nodes);
  reached[0] = true;
  for (std::size_t n = 0; n < n_nodes; ++n) {
    const DenseTree::Node& node = tree.nodes[n];
    if (!reached[n] || node.is_leaf() || node.left >= n_nodes || node.right >= n_nodes) continue;
    for (const std::uint32_t child : {node.left, node.right}) {
      reached[child] = true;
      path[child] = path[n];
      path[child].insert(node.feature_id);
    }
  }
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (path[n].size() <= 1) continue;
    const bool inside = std::any_of(groups.begin(), groups.end(), [&](const auto& group) {
      return std::all_of(path[n].begin(), path[n].end(), [&](std::uint32_t p) {
        return std::find(group.begin(), group.end(), p) != group.end();
      });
    });
    EXPECT_TRUE(inside) << "node " << n;
  }
}

// Sweeps each constrained feature over a grid with the other values of one
// of the first 50 raw rows fixed: the tree's output moves only the allowed way.
inline void check_monotone_sweeps(const GrowerFixture& f, const DenseTree& tree,
                                  const std::vector<std::int32_t>& constraints) {
  for (std::size_t feat = 0; feat < constraints.size(); ++feat) {
    const int sign = constraints[feat];
    if (sign == 0) continue;
    for (std::size_t r = 0; r < 50; ++r) {
      std::vector<float> row(f.x.begin() + static_cast<std::ptrdiff_t>(r * f.n_features),
                             f.x.begin() + static_cast<std::ptrdiff_t>((r + 1) * f.n_features));
      float prev = 0.0f;
      for (int step = 0; step <= 80; ++step) {
        row[feat] = -10.0f + 0.25f * static_cast<float>(step);
        const float v = tree.walk_row(FeatureMatrix(row.data(), 1, f.n_features), 0);
        if (step > 0) {
          EXPECT_GE(static_cast<float>(sign) * (v - prev), 0.0f);
        }
        prev = v;
      }
    }
  }
}

}  // namespace tavrel::test
