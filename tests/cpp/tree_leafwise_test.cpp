#include "tree/leafwise_grower.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "common/feature_matrix.hpp"
#include "data/dataset.hpp"
#include "data_test_util.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/depthwise_grower.hpp"
#include "tree/grower_steps.hpp"
#include "tree/leaf_step.hpp"
#include "tree/leafwise_grower_impl.hpp"
#include "tree_test_util.hpp"

namespace tavrel {
namespace {

using Grower = LeafwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;
using Depthwise = DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;
using namespace grower_detail;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using Fixture = test::GrowerFixture;
using test::eight_rows;
using test::every_kth;
using test::node_depths;
using test::random_fixture;
using test::same_bits;

// The shared small configuration without a leaf budget.
TreeConfig small_config() {
  TreeConfig c = test::small_config();
  c.max_leaves = 0;
  return c;
}

// Everything a grown tree must satisfy, checked against the raw rows: the
// per-row outputs equal a walk of the DenseTree on the floats, covers count
// the sampled rows through each node, params match the reachable nodes, the
// leaf budget and depth limit hold, nodes planned for cancelled splits are
// inert, and (without monotone bounds) each leaf's value is the regularised
// output of its sampled rows.
void check_tree(const Fixture& f, const GrowResult<DenseTree>& res, std::span<const std::uint32_t> rows,
                const TreeConfig& config) {
  const DenseTree& tree = res.tree;
  const std::size_t n_nodes = tree.nodes.size();
  ASSERT_EQ(tree.gains.size(), n_nodes);
  ASSERT_EQ(tree.covers.size(), n_nodes);
  ASSERT_EQ(n_nodes % 2, 1u);
  ASSERT_NO_FATAL_FAILURE(test::check_rows_follow_tree(f, res));

  const std::vector<int> depth = node_depths(tree);
  std::size_t leaves = 0, deepest = 0;
  for (std::size_t n = 0; n < n_nodes; ++n) {
    const DenseTree::Node& node = tree.nodes[n];
    if (depth[n] < 0) {  // planned for a cancelled split
      EXPECT_TRUE(node.is_leaf());
      EXPECT_EQ(node.threshold_or_value, 0.0f);
      EXPECT_EQ(tree.covers[n], 0.0f);
      EXPECT_EQ(tree.gains[n], 0.0f);
      continue;
    }
    if (node.is_leaf()) {
      ++leaves;
      deepest = std::max(deepest, static_cast<std::size_t>(depth[n]));
      EXPECT_EQ(tree.gains[n], 0.0f);
      continue;
    }
    ASSERT_GT(node.left, n);
    ASSERT_EQ(node.right, node.left + 1);
    ASSERT_LT(node.right, n_nodes);
    EXPECT_GT(tree.gains[n], 0.0f);
    EXPECT_LT(depth[n], static_cast<int>(config.max_depth));
    EXPECT_GE(tree.covers[n], 2.0f * static_cast<float>(config.min_data_in_leaf));
  }
  EXPECT_EQ(tree.params.n_leaves, leaves);
  EXPECT_EQ(tree.params.depth, deepest);
  if (config.max_leaves != 0) {
    EXPECT_LE(leaves, config.max_leaves);
  }

  test::check_covers_and_leaf_values(f, tree, rows, config, depth);
}

// Without cancelled splits, the k-th performed split (k = 0, 1, ...) made
// nodes 2k + 1 and 2k + 2, so the order of the splits is known. Best first
// means: when split k was made, no node that already existed and was split
// later had a larger gain (nor an equal gain and a smaller id).
void check_best_first(const DenseTree& tree) {
  std::vector<std::uint32_t> order;  // parent of nodes 2k + 1, 2k + 2
  for (std::size_t child = 1; child < tree.nodes.size(); child += 2) {
    std::uint32_t parent = 0;
    while (tree.nodes[parent].is_leaf() || tree.nodes[parent].left != child) ++parent;
    order.push_back(parent);
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t existing = 2 * k + 1;  // node ids below this existed at step k
    for (std::size_t j = k + 1; j < order.size(); ++j) {
      if (order[j] >= existing) continue;
      const float gk = tree.gains[order[k]], gj = tree.gains[order[j]];
      EXPECT_TRUE(gk > gj || (gk == gj && order[k] < order[j]))
          << "split " << k << " (node " << order[k] << ", gain " << gk << ") before node " << order[j]
          << " (gain " << gj << ")";
    }
  }
}

// A leaf's best split, searched afresh from its sampled rows.
SplitOutput search_leaf(const Fixture& f, const DenseTree& tree, std::span<const std::uint32_t> rows,
                        std::uint32_t leaf, const TreeConfig& config) {
  SplitInput input;
  for (const std::uint32_t r : rows) {
    if (tree.leaf_for(f.X(), r) == leaf) input.rows.push_back(r);
  }
  std::vector<std::uint32_t> features(f.n_features);
  for (std::size_t c = 0; c < f.n_features; ++c) features[c] = static_cast<std::uint32_t>(c);
  CpuHistogramEngine{}.populate(f.dataset, f.grad, f.hess, input, features);
  return HistogramNodeSplitFinder::find(input, config);
}

void expect_same_result(const GrowResult<DenseTree>& a, const GrowResult<DenseTree>& b) {
  ASSERT_EQ(a.tree.nodes.size(), b.tree.nodes.size());
  for (std::size_t n = 0; n < a.tree.nodes.size(); ++n) {
    const DenseTree::Node& x = a.tree.nodes[n];
    const DenseTree::Node& y = b.tree.nodes[n];
    ASSERT_TRUE(x.feature_id == y.feature_id && same_bits(x.threshold_or_value, y.threshold_or_value) &&
                x.left == y.left && x.right == y.right && x.default_left == y.default_left)
        << "node " << n;
  }
  EXPECT_EQ(a.tree.params.depth, b.tree.params.depth);
  EXPECT_EQ(a.tree.params.n_leaves, b.tree.params.n_leaves);
  EXPECT_EQ(std::memcmp(a.tree.gains.data(), b.tree.gains.data(), a.tree.gains.size() * sizeof(float)), 0);
  EXPECT_EQ(a.tree.covers, b.tree.covers);
  ASSERT_EQ(a.row_values.size(), b.row_values.size());
  EXPECT_EQ(std::memcmp(a.row_values.data(), b.row_values.data(), a.row_values.size() * sizeof(float)), 0);
  EXPECT_EQ(a.row_leaves, b.row_leaves);
}

// ---------------------------------------------------------------------------
// Growing whole trees.

TEST(LeafwiseGrower, RandomTreesAgreeWithRawRows) {
  struct Case {
    const char* name;
    std::size_t rows, features;
    std::int32_t max_bin;
    std::size_t sample_every;  // 1 = all rows
    std::function<void(TreeConfig&)> set;
  };
  const Case cases[] = {
      {"defaults (31 leaves, depth 6)", 3000, 5, 255, 1, [](TreeConfig&) {}},
      {"sampled rows", 3000, 5, 255, 3, [](TreeConfig& c) { c.max_leaves = 20; }},
      {"deep, small leaves", 3000, 5, 64, 1,
       [](TreeConfig& c) {
         c.max_depth = 20;
         c.max_leaves = 200;
         c.min_data_in_leaf = 2;
         c.min_child_hess = 0.0f;
       }},
      {"16-bit bins", 4000, 4, 1000, 2, [](TreeConfig& c) { c.max_leaves = 40; }},
      {"l1 and l2", 3000, 5, 255, 1,
       [](TreeConfig& c) {
         c.lambda_l1 = 0.5f;
         c.lambda_l2 = 3.0f;
       }},
      {"feature fraction", 3000, 6, 255, 1, [](TreeConfig& c) { c.feature_fraction = 0.5f; }},
      {"interaction groups", 3000, 6, 255, 1,
       [](TreeConfig& c) { c.interaction_constraints = {"0,1", "2+4", "1,5"}; }},
      {"monotone", 3000, 5, 255, 2, [](TreeConfig& c) { c.monotone_constraints = {1, -1, 0, 1}; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Fixture f = random_fixture(k.rows, k.features, k.max_bin, 11);
    ASSERT_EQ(f.dataset.u8_bins, k.max_bin <= 256);
    TreeConfig c;
    k.set(c);
    Grower g(c);
    const auto rows = every_kth(k.rows, k.sample_every, 1 % k.sample_every);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    EXPECT_GT(res.tree.params.n_leaves, 4u);
    check_tree(f, res, rows, c);
    check_best_first(res.tree);
    test::check_paths_in_groups(res.tree, c);
    test::check_monotone_sweeps(f, res.tree, c.monotone_constraints);
  }
}

TEST(LeafwiseGrower, LeafBudget) {
  const Fixture f = random_fixture(4000, 5, 64, 21);
  const auto rows = every_kth(f.n_rows, 1);
  // Budget 1 keeps the root; otherwise exactly the budget is reached.
  for (const std::uint32_t budget : {1u, 2u, 3u, 31u, 100u}) {
    SCOPED_TRACE(budget);
    TreeConfig c;
    c.max_leaves = budget;
    c.max_depth = 30;
    Grower g(c);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    EXPECT_EQ(res.tree.params.n_leaves, budget);
    EXPECT_EQ(res.tree.nodes.size(), 2 * budget - 1);
    check_tree(f, res, rows, c);
    check_best_first(res.tree);
  }

  // No budget: growth ends only when no leaf can split (fresh search of
  // every leaf below the depth limit finds nothing).
  for (const std::uint8_t max_depth : {std::uint8_t{4}, std::uint8_t{40}}) {
    SCOPED_TRACE(static_cast<int>(max_depth));
    TreeConfig c;
    c.max_leaves = 0;
    c.max_depth = max_depth;
    c.min_data_in_leaf = 30;
    Grower g(c);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    check_tree(f, res, rows, c);
    EXPECT_GT(res.tree.params.n_leaves, max_depth > 5 ? 31u : 8u);
    const std::vector<int> depth = node_depths(res.tree);
    for (std::size_t n = 0; n < res.tree.nodes.size(); ++n) {
      if (depth[n] < 0 || !res.tree.nodes[n].is_leaf() || depth[n] >= max_depth) continue;
      EXPECT_FALSE(search_leaf(f, res.tree, rows, static_cast<std::uint32_t>(n), c).valid) << "leaf " << n;
    }
  }
}

TEST(LeafwiseGrower, SmallerBudgetsGrowPrefixesOfLargerOnes) {
  // Splits are taken best first and never re-evaluated, so the tree of a
  // budget L is the tree of budget L + k stopped after L - 1 splits.
  const Fixture f = random_fixture(3000, 5, 128, 4);
  const auto rows = every_kth(f.n_rows, 2);
  TreeConfig c;
  c.max_depth = 12;
  c.max_leaves = 40;
  Grower big_grower(c);
  const auto big = big_grower.grow(f.dataset, f.grad, f.hess, rows);
  for (std::uint32_t budget = 2; budget < 40; budget += 7) {
    SCOPED_TRACE(budget);
    c.max_leaves = budget;
    Grower g(c);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    for (std::size_t n = 0; n < res.tree.nodes.size(); ++n) {
      const DenseTree::Node& node = res.tree.nodes[n];
      if (node.is_leaf()) continue;
      EXPECT_EQ(node.feature_id, big.tree.nodes[n].feature_id);
      EXPECT_EQ(node.threshold_or_value, big.tree.nodes[n].threshold_or_value);
      EXPECT_EQ(node.left, big.tree.nodes[n].left);
      EXPECT_EQ(res.tree.gains[n], big.tree.gains[n]);
    }
  }
}

TEST(LeafwiseGrower, LargestGainFirstTiesToTheOlderNode) {
  // The root splits at 3.5 into nodes 1 and 2; with a budget of three leaves
  // only one of them splits again.
  struct Case {
    const char* name;
    std::vector<float> grad;
    std::uint32_t splits_second;
  };
  const Case cases[] = {
      {"equal gains: node 1", {-4, -4, -1, -1, 1, 1, 4, 4}, 1},
      {"node 2 gains more", {-4, -4, -1, -1, 1, 1, 5, 5}, 2},
      {"node 1 gains more", {-5, -5, -1, -1, 1, 1, 4, 4}, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Fixture f = eight_rows(k.grad);
    TreeConfig c = small_config();
    c.max_leaves = 3;
    Grower g(c);
    const auto rows = every_kth(8, 1);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    const DenseTree& t = res.tree;
    ASSERT_EQ(t.nodes.size(), 5u);
    EXPECT_EQ(t.nodes[0].threshold_or_value, 3.5f);
    const std::uint32_t other = 3 - k.splits_second;
    EXPECT_FALSE(t.nodes[k.splits_second].is_leaf());
    EXPECT_TRUE(t.nodes[other].is_leaf());
    EXPECT_EQ(t.nodes[k.splits_second].left, 3u);
    EXPECT_EQ(t.nodes[k.splits_second].threshold_or_value, k.splits_second == 1 ? 1.5f : 5.5f);
    EXPECT_EQ(t.params.depth, 2u);
    EXPECT_EQ(t.params.n_leaves, 3u);
    check_tree(f, res, rows, c);
  }

  // The order itself.
  const auto candidate = [](double gain, std::uint32_t node) {
    Candidate c;
    c.split.gain = gain;
    c.split.valid = true;
    c.input.node_id = node;
    return c;
  };
  const CandidateOrder below;
  EXPECT_TRUE(below(candidate(1.0, 1), candidate(2.0, 5)));
  EXPECT_FALSE(below(candidate(2.0, 5), candidate(1.0, 1)));
  EXPECT_TRUE(below(candidate(2.0, 5), candidate(2.0, 3)));
  EXPECT_FALSE(below(candidate(2.0, 3), candidate(2.0, 5)));
  EXPECT_FALSE(below(candidate(2.0, 3), candidate(2.0, 3)));
}

TEST(LeafwiseGrower, GatesAndDepth) {
  // Root totals G = 2, H = 8: a lone root has value -2 / 9.
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 2, 2});
  struct Case {
    const char* name;
    std::function<void(TreeConfig&)> set;
    std::size_t n_nodes;
    std::size_t depth;
  };
  const Case cases[] = {
      {"max_depth 0 with a valid root split", [](TreeConfig& c) { c.max_depth = 0; }, 1, 0},
      {"max_leaves 1", [](TreeConfig& c) { c.max_leaves = 1; }, 1, 0},
      {"min_data_in_leaf 5 (8 < 10 rows)", [](TreeConfig& c) { c.min_data_in_leaf = 5; }, 1, 0},
      {"min_data_in_leaf 4 (root only)", [](TreeConfig& c) { c.min_data_in_leaf = 4; }, 3, 1},
      {"min_child_hess above every split", [](TreeConfig& c) { c.min_child_hess = 4.5f; }, 1, 0},
      {"min_gain_to_split above every gain", [](TreeConfig& c) { c.min_gain_to_split = 100.0f; }, 1, 0},
      {"max_depth 1", [](TreeConfig& c) { c.max_depth = 1; }, 3, 1},
  };
  const auto rows = every_kth(8, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TreeConfig c = small_config();
    k.set(c);
    Grower g(c);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    EXPECT_EQ(res.tree.nodes.size(), k.n_nodes);
    EXPECT_EQ(res.tree.params.depth, k.depth);
    if (k.n_nodes == 1) {
      EXPECT_EQ(res.tree.nodes[0].threshold_or_value, static_cast<float>(-2.0 / 9.0));
      EXPECT_EQ(res.tree.params.n_leaves, 1u);
      EXPECT_EQ(res.row_leaves, std::vector<std::uint32_t>(8, 0u));
    }
    check_tree(f, res, rows, c);
  }

  // On random data: every split node holds at least 2 x min_data_in_leaf
  // sampled rows (check_tree), and the depth limit holds at every budget.
  const Fixture r = random_fixture(3000, 4, 255, 8);
  const auto all = every_kth(r.n_rows, 1);
  for (const std::uint8_t max_depth : {std::uint8_t{1}, std::uint8_t{3}, std::uint8_t{5}}) {
    SCOPED_TRACE(static_cast<int>(max_depth));
    TreeConfig c;
    c.max_depth = max_depth;
    c.max_leaves = 0;
    c.min_data_in_leaf = 60;
    Grower g(c);
    const auto res = g.grow(r.dataset, r.grad, r.hess, all);
    EXPECT_EQ(res.tree.params.depth, max_depth);
    check_tree(r, res, all, c);
  }
}

TEST(LeafwiseGrower, TwoLeavesGrowTheDepthOneTree) {
  const Fixture f = random_fixture(5000, 6, 255, 13);
  for (const std::size_t every : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(every);
    const auto rows = every_kth(f.n_rows, every);
    TreeConfig lw;
    lw.max_leaves = 2;
    lw.max_depth = 10;
    lw.feature_fraction = 0.7f;
    TreeConfig dw = lw;
    dw.max_depth = 1;
    Grower a(lw);
    Depthwise b(dw);
    for (int tree = 0; tree < 2; ++tree) {  // the second tree: the next feature sample
      const auto x = a.grow(f.dataset, f.grad, f.hess, rows);
      const auto y = b.grow(f.dataset, f.grad, f.hess, rows);
      ASSERT_EQ(x.tree.nodes.size(), 3u);
      expect_same_result(x, y);
    }
  }
}

TEST(LeafwiseGrower, UnlimitedLeavesPartitionRowsLikeDepthwise) {
  // Without a budget every splittable node above the depth limit splits,
  // whatever the order: the same leaves as depthwise, numbered differently.
  const Fixture f = random_fixture(6000, 5, 255, 14);
  const auto rows = every_kth(f.n_rows, 2, 1);
  TreeConfig c;
  c.max_depth = 5;
  c.max_leaves = 0;
  Grower a(c);
  Depthwise b(c);
  const auto x = a.grow(f.dataset, f.grad, f.hess, rows);
  const auto y = b.grow(f.dataset, f.grad, f.hess, rows);
  EXPECT_EQ(x.tree.params.n_leaves, y.tree.params.n_leaves);
  EXPECT_EQ(x.tree.params.depth, y.tree.params.depth);
  EXPECT_EQ(x.tree.nodes.size(), y.tree.nodes.size());
  std::map<std::uint32_t, std::uint32_t> leaf_map;
  for (std::size_t r = 0; r < f.n_rows; ++r) {
    const auto [it, fresh] = leaf_map.emplace(x.row_leaves[r], y.row_leaves[r]);
    ASSERT_EQ(it->second, y.row_leaves[r]) << "row " << r;
    ASSERT_TRUE(same_bits(x.row_values[r], y.row_values[r])) << "row " << r;
  }
  EXPECT_EQ(leaf_map.size(), x.tree.params.n_leaves);
}

TEST(LeafwiseGrower, SampledRowsFitUnsampledRowsAreRouted) {
  // Rows 4 and 5 are NaN and not sampled: they follow default_left.
  const std::vector<float> x = {0, 1, 2, 3, kNaN, kNaN, 4, 5, 6, 7};
  const Fixture f = eight_rows({-4, -4, -1, -1, 9, 9, 1, 1, 4, 4}, x);
  TreeConfig c = small_config();
  c.max_leaves = 4;
  Grower g(c);
  const std::vector<std::uint32_t> rows = {0, 1, 2, 3, 6, 7, 8, 9};
  const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
  EXPECT_EQ(res.tree.params.n_leaves, 4u);
  EXPECT_EQ(res.tree.covers[0], 8.0f);
  check_tree(f, res, rows, c);

  // No sampled row at all: one leaf of zero totals, every row routed to it.
  const std::vector<std::uint32_t> none;
  const auto empty = g.grow(f.dataset, f.grad, f.hess, none);
  ASSERT_EQ(empty.tree.nodes.size(), 1u);
  EXPECT_EQ(empty.tree.params.n_leaves, 1u);
  EXPECT_EQ(empty.tree.covers, std::vector<float>{0.0f});
  EXPECT_EQ(empty.tree.nodes[0].threshold_or_value, 0.0f);
  EXPECT_EQ(empty.row_leaves, std::vector<std::uint32_t>(10, 0u));
  EXPECT_EQ(empty.row_values, std::vector<float>(10, 0.0f));
}

// Answers like the node finder, except that one node is told to split at a
// bin that sends all its rows one way.
struct OneSidedFinder {
  static inline std::uint32_t node = 0;
  static inline std::uint16_t bin = 0;
  static SplitOutput find(const SplitInput& input, const TreeConfig& config) {
    if (input.node_id != node) return HistogramNodeSplitFinder::find(input, config);
    return SplitOutput{1e9, 0, bin, true, true};
  }
};

TEST(LeafwiseGrower, OneSidedSplitIsUndone) {
  // The root splits at 3.5; node 1 (rows 0-3) or node 2 (rows 4-7) is then
  // made to "split" with every row on one side.
  const Fixture f = eight_rows({-4, -4, -1, -1, 1, 1, 4, 4});
  struct Case {
    const char* name;
    std::uint32_t node;
    std::uint16_t bin;
    std::uint32_t other;  // the node that splits with the last of the budget
  };
  for (const Case k : {Case{"all left", 1, 6, 2}, Case{"all right", 2, 0, 1}}) {
    SCOPED_TRACE(k.name);
    OneSidedFinder::node = k.node;
    OneSidedFinder::bin = k.bin;
    TreeConfig c = small_config();
    c.max_leaves = 3;
    LeafwiseGrower<CpuHistogramEngine, OneSidedFinder> g(c);
    const auto rows = every_kth(8, 1);
    const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
    const DenseTree& t = res.tree;
    // Nodes 3 and 4 were planned for the undone split; the budget was not
    // spent on it, so the other child of the root still split (5 and 6).
    ASSERT_EQ(t.nodes.size(), 7u);
    EXPECT_TRUE(t.nodes[k.node].is_leaf());
    EXPECT_EQ(t.gains[k.node], 0.0f);
    EXPECT_EQ(t.covers[k.node], 4.0f);
    const float own = k.node == 1 ? 2.0f : -2.0f;  // -G / (H + 1) of its four rows
    EXPECT_EQ(t.nodes[k.node].threshold_or_value, own);
    EXPECT_FALSE(t.nodes[k.other].is_leaf());
    EXPECT_EQ(t.nodes[k.other].left, 5u);
    EXPECT_EQ(t.params.n_leaves, 3u);
    EXPECT_EQ(t.params.depth, 2u);
    for (std::uint32_t r = 0; r < 8; ++r) {
      if ((r < 4) == (k.node == 1)) {
        EXPECT_EQ(res.row_leaves[r], k.node) << r;
      }
    }
    check_tree(f, res, rows, c);
  }
}

TEST(LeafwiseGrower, SameTreesForAnyThreadCount) {
  // One thread splits one candidate at a time; a team also splits the next
  // candidate ahead of its turn, which may then be left over when the budget
  // runs out. Enough rows for the engine's parallel parts, on 8-bit and
  // 16-bit bins; budgets large, small and none; monotone and interaction
  // constraints, whose state the children split ahead take from their own
  // parent.
  struct Case {
    const char* name;
    std::uint32_t max_leaves;
    std::uint8_t max_depth;
    bool constrained;
  };
  const Case cases[] = {{"63 leaves", 63, 12, false},
                        {"5 leaves", 5, 12, false},
                        {"no budget, depth 4", 0, 4, false},
                        {"constrained, 24 leaves", 24, 12, true}};
  for (const std::int32_t max_bin : {255, 2000}) {
    const Fixture f = random_fixture(150000, 6, max_bin, 3);
    for (const Case& k : cases) {
      SCOPED_TRACE(testing::Message() << k.name << ", max_bin " << max_bin);
      TreeConfig c;
      c.max_depth = k.max_depth;
      c.max_leaves = k.max_leaves;
      c.feature_fraction = 0.8f;
      if (k.constrained) {
        c.monotone_constraints = {1, 0, -1};
        c.interaction_constraints = {"0,1,2", "2,3,4,5"};
      }
      const auto rows = every_kth(f.n_rows, 5);
      const auto all = every_kth(f.n_rows, 1);
      std::vector<GrowResult<DenseTree>> results;
      for (const int threads : {1, 2, 8}) {
        test::ThreadsGuard guard(threads);
        Grower g(c);
        results.push_back(g.grow(f.dataset, f.grad, f.hess, rows));
        results.push_back(g.grow(f.dataset, f.grad, f.hess, all));  // next feature sample
      }
      check_tree(f, results[0], rows, c);
      check_tree(f, results[1], all, c);
      if (k.max_leaves != 0) {
        EXPECT_EQ(results[0].tree.params.n_leaves, k.max_leaves);
      }
      for (std::size_t i = 2; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        expect_same_result(results[i % 2], results[i]);
      }
    }
  }
}

TEST(LeafwiseGrower, RecycledBuffersAreReused) {
  const Fixture f = random_fixture(500, 3, 16, 2);
  Grower g(TreeConfig{});
  const auto rows = every_kth(f.n_rows, 1);
  auto first = g.grow(f.dataset, f.grad, f.hess, rows);
  const float* values = first.row_values.data();
  const std::uint32_t* leaves = first.row_leaves.data();
  g.recycle(std::move(first.row_values), std::move(first.row_leaves));
  const auto second = g.grow(f.dataset, f.grad, f.hess, rows);
  EXPECT_EQ(second.row_values.data(), values);
  EXPECT_EQ(second.row_leaves.data(), leaves);
  EXPECT_TRUE(g.recycled.row_values.empty());
  check_tree(f, second, rows, TreeConfig{});
}

TEST(LeafwiseGrower, HostGrowerIsNeverResident) {
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  Grower g(small_config());
  std::vector<float> scores(8, 0.0f);
  EXPECT_FALSE(g.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, scores, 0.1f));
  EXPECT_FALSE(g.resident());
  g.resident_end(scores);
  EXPECT_FALSE(g.resident());
}

TEST(LeafwiseGrower, RefusesBadArguments) {
  TreeConfig bad;
  bad.interaction_constraints = {"0,x"};
  EXPECT_THROW(Grower{bad}, std::invalid_argument);

  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  Grower g(small_config());
  const std::vector<std::vector<std::uint32_t>> bad_rows = {{0, 8}, {3, 1}, {2, 2}};
  for (const auto& rows : bad_rows) {
    try {
      g.grow(f.dataset, f.grad, f.hess, rows);
      ADD_FAILURE() << "accepted bad rows";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "LeafwiseGrower::grow: sampled rows must be ascending, distinct and below 8");
    }
  }
  const std::vector<float> short_grad(7, 0.0f);
  const auto rows = every_kth(8, 1);
  EXPECT_THROW(g.grow(f.dataset, short_grad, f.hess, rows), std::invalid_argument);
  // A refused call takes nothing: the generator and buffers are untouched.
  const auto res = g.grow(f.dataset, f.grad, f.hess, rows);
  EXPECT_EQ(res.tree.nodes.size(), 3u);
}

// ---------------------------------------------------------------------------
// Steps on their own.

TEST(LeafSteps, PartitionRowsIsStableOnBothBinWidths) {
  for (const std::int32_t max_bin : {255, 2000}) {
    SCOPED_TRACE(max_bin);
    const Fixture f = random_fixture(20000, 2, max_bin, 9);
    const std::vector<std::vector<std::uint32_t>> parents = {every_kth(f.n_rows, 1), every_kth(f.n_rows, 7, 3),
                                                             {}};
    const std::uint16_t mid = max_bin > 256 ? 700 : 100;
    const SplitOutput splits[] = {{1.0, 0, mid, true, true}, {1.0, 1, 3, false, true}, {1.0, 0, 5, true, true}};
    for (std::size_t s = 0; s < 3; ++s) {
      SplitInput parent;
      parent.rows.assign(parents[s].begin(), parents[s].end());
      parent.histograms.emplace_back(4);
      const HistCell* block = parent.histograms[0].data();
      PendingSplit p = partition_rows(f.dataset, std::move(parent), splits[s], 10, 11);
      RowList left, right;  // what the partition should give
      const std::uint32_t missing = static_cast<std::uint32_t>(f.dataset.n_bins(splits[s].feature)) - 1;
      f.dataset.visit_bins(splits[s].feature, [&](auto bins) {
        for (const std::uint32_t r : parents[s]) {
          const std::uint32_t b = bins[r];
          ((b == missing ? splits[s].default_left : b <= splits[s].bin) ? left : right).push_back(r);
        }
      });
      EXPECT_EQ(p.left.rows, left);
      EXPECT_EQ(p.right.rows, right);
      EXPECT_EQ(p.left.node_id, 10u);
      EXPECT_EQ(p.right.node_id, 11u);
      EXPECT_EQ(p.left.sum_count, 0u);
      EXPECT_TRUE(p.left.histograms.empty() && p.right.histograms.empty());
      ASSERT_EQ(p.parent_histograms.size(), 1u);
      EXPECT_EQ(p.parent_histograms[0].data(), block);  // moved, not copied
    }
  }
}

// On both bin widths, small (one thread) and large (a thread team, on 8-bit
// bins the built child's rows read while being copied): the built child's
// histograms are exactly its own rows' and the other's exactly the parent's
// minus them.
TEST(LeafSteps, SplitChildrenBuildsTheSmallerAndDerivesTheLarger) {
  struct Case {
    std::size_t rows;
    std::int32_t max_bin;
    int threads;
  };
  for (const Case k : {Case{5000, 64, 8}, Case{120000, 64, 1}, Case{120000, 64, 8}, Case{120000, 2000, 8}}) {
    SCOPED_TRACE(testing::Message() << k.rows << " rows, max_bin " << k.max_bin << ", threads " << k.threads);
    test::ThreadsGuard guard(k.threads);
    const Fixture f = random_fixture(k.rows, 3, k.max_bin, 12);
    const std::vector<std::uint32_t> features = {0, 2};
    CpuHistogramEngine engine;
    TreeConfig c;
    c.max_depth = 3;
    const auto rows = every_kth(f.n_rows, 2);
    Candidate root = LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>::host_open_root(
        engine, f.dataset, c, f.grad, f.hess, features, rows);
    ASSERT_TRUE(root.split.valid);
    EXPECT_EQ(root.input.sum_count, rows.size());
    EXPECT_EQ(root.depth, 0u);
    EXPECT_TRUE(root.input.histograms[1].empty());  // not sampled
    root.depth = 2;
    SplitInput parent;
    parent.rows = root.input.rows;
    engine.populate(f.dataset, f.grad, f.hess, parent, features);

    ChildPair pair = LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>::host_split_children(
        engine, f.dataset, f.grad, f.hess, features, root, 7, 8);
    EXPECT_EQ(pair.depth, 3u);
    EXPECT_EQ(&pair.left(), &pair.children[0]);
    EXPECT_EQ(pair.left().node_id, 7u);
    EXPECT_EQ(pair.right().node_id, 8u);
    EXPECT_EQ(pair.left().rows.size() + pair.right().rows.size(), rows.size());
    EXPECT_FALSE(pair.splits[0].valid || pair.splits[1].valid);
    EXPECT_EQ(pair.slots, (std::array<std::uint32_t, 2>{0, 0}));
    const std::size_t built = built_child(pair.left().rows.size(), pair.right().rows.size());
    SplitInput direct;
    direct.rows = pair.children[built].rows;
    engine.populate(f.dataset, f.grad, f.hess, direct, features);
    for (std::size_t side = 0; side < 2; ++side) {
      const SplitInput& child = pair.children[side];
      ASSERT_EQ(child.histograms.size(), 3u);
      EXPECT_TRUE(child.histograms[1].empty());
      EXPECT_EQ(child.sum_count, child.rows.size());
      for (const std::uint32_t feat : features) {
        for (std::size_t b = 0; b < direct.histograms[feat].size(); ++b) {
          HistCell want = direct.histograms[feat][b];
          if (side != built) {
            want.grad = parent.histograms[feat][b].grad - want.grad;
            want.hess = parent.histograms[feat][b].hess - want.hess;
          }
          ASSERT_TRUE(same_bits(child.histograms[feat][b].grad, want.grad)) << side << " " << feat << "/" << b;
          ASSERT_TRUE(same_bits(child.histograms[feat][b].hess, want.hess)) << side << " " << feat << "/" << b;
        }
      }
    }

    // At the depth limit nothing is searched.
    LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>::host_find_children(c, pair, false);
    EXPECT_FALSE(pair.splits[0].valid || pair.splits[1].valid);
    LeafStep<CpuHistogramEngine, HistogramNodeSplitFinder>::host_find_children(c, pair, true);
    EXPECT_EQ(pair.splits[0].valid, HistogramNodeSplitFinder::find(pair.left(), c).valid);
    EXPECT_TRUE(pair.splits[0].valid || pair.splits[1].valid);
  }
}

}  // namespace
}  // namespace tavrel
