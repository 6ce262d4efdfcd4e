/*
 * Checks tree_shap, which splits a tree's output for one row into a contribution per feature plus
 * a bias, against brute-force Shapley values, hand-worked numbers and the tree's own walk_row.
 * Results are added into a caller's span whose last slot takes the bias, so the tests fill it with
 * a known value first. The weights come from the node covers, and a tree without them is refused.
 * Oblivious trees are first turned into dense ones by dense_equivalent, whose layout, covers and
 * routing are checked too, and the dense tree is then explained in the same way.
 */
#include "tree/tree_shap.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/parallel.hpp"
#include "data_test_util.hpp"
#include "shap_test_util.hpp"

namespace {

using tavrel::DenseTree;
using tavrel::FeatureMatrix;
using tavrel::ObliviousTree;
using tavrel::test::ThreadsGuard;
using tavrel::test::brute_force_shapley;
using tavrel::test::random_tree;
using Node = DenseTree::Node;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;

Node leaf(float v) { return Node{kLeaf, v, 0, 0, false}; }

TEST(TreeShap, MatchesBruteForceShapleyOnRandomTrees) {
  std::mt19937 rng(2024);
  const std::size_t n_features = 4;
  std::uniform_int_distribution<int> val(-5, 5);
  std::uniform_int_distribution<int> missing(0, 5);
  // A feature tested twice on one path must still count as a single player in the Shapley sum, so
  // the trials need trees where that happens. This counter proves that they occurred.
  int repeated = 0;
  for (int trial = 0; trial < 60; ++trial) {
    const DenseTree tree = random_tree(rng, n_features, 2 + trial % 5);
    // Count trees whose paths test a feature twice.
    for (const Node& nd : tree.nodes) {
      // The leaf test comes first because a leaf's child indices are not real links. The match is
      // narrow: it looks for a split whose left child tests the same feature, and the break counts
      // a tree once however many such pairs it has.
      if (!nd.is_leaf() && !tree.nodes[nd.left].is_leaf() && tree.nodes[nd.left].feature_id == nd.feature_id) {
        ++repeated;
        break;
      }
    }
    std::vector<float> x(8 * n_features);
    // Values are multiples of 0.5 from -2.5 to 2.5, and about one in six is NaN, so the default
    // direction is exercised along with ordinary comparisons.
    for (float& v : x) v = missing(rng) == 0 ? kNaN : 0.5f * static_cast<float>(val(rng));
    const FeatureMatrix X(x.data(), 8, n_features);
    for (std::uint32_t r = 0; r < 8; ++r) {
      // One slot per feature plus the bias at index n_features. It must start at zero because
      // tree_shap adds to what is there.
      std::vector<double> phi(n_features + 1, 0.0);
      tavrel::tree_shap(tree, X, r, phi);
      const std::vector<double> want = brute_force_shapley(tree, X, r);
      double sum = 0.0;
      for (std::size_t f = 0; f <= n_features; ++f) {
        EXPECT_NEAR(phi[f], want[f], 1e-9) << "trial " << trial << " row " << r << " feature " << f;
        sum += phi[f];
      }
      // Local accuracy: contributions plus bias give the tree's output.
      EXPECT_NEAR(sum, tree.walk_row(X, r), 1e-9) << trial;
    }
  }
  // Fails if the random trees stop producing repeated features, since the comparison above would
  // then pass without covering that case.
  EXPECT_GT(repeated, 5);
}

TEST(TreeShap, StumpBiasAndContribution) {
  const double a = 3.0, b = -1.0;
  const DenseTree t({Node{0, 0.5f, 1, 2, false}, leaf(3.0f), leaf(-1.0f)}, {1, 2}, {0, 0, 0}, {10, 6, 4});
  const float x[1] = {0.0f};  // goes left
  std::vector<double> phi(3, 0.0);
  // The span starts at phi[1], so feature 0 lands in phi[1] and the bias in phi[2]. phi[0] lies
  // before the span and must keep its zero.
  tavrel::tree_shap(t, FeatureMatrix(x, 1, 1), 0, std::span<double>(phi.data() + 1, 2));
  // The bias is the cover-weighted mean of the leaves: (6 * 3 - 4) / 10 = 1.4. The row reaches the
  // leaf of value 3, so feature 0 gets 3 - 1.4 = 1.6.
  const double bias = (6 * a + 4 * b) / 10;
  EXPECT_DOUBLE_EQ(phi[2], bias);
  EXPECT_DOUBLE_EQ(phi[1], a - bias);
  EXPECT_EQ(phi[0], 0.0);  // outside the span
}

TEST(TreeShap, SingleLeafGivesOnlyBias) {
  const DenseTree t({leaf(2.5f)}, {0, 1}, {0}, {0.0f});  // cover 0 does not matter
  const float x[2] = {1, 2};
  // The ones show that the call accumulates: the bias slot becomes 1 + 2.5 = 3.5, while the two
  // feature slots stay at 1 because nothing is split on.
  std::vector<double> phi = {1.0, 1.0, 1.0};
  tavrel::tree_shap(t, FeatureMatrix(x, 1, 2), 0, phi);
  EXPECT_EQ(phi, (std::vector<double>{1.0, 1.0, 3.5}));
}

TEST(TreeShap, ZeroCoverBelowRootGivesNoNaN) {
  // Node 2 has cover 0: its cold side is not visited and nothing is NaN.
  const DenseTree t({Node{0, 0.0f, 1, 2, false}, leaf(1.0f), Node{1, 0.0f, 3, 4, true}, leaf(5.0f), leaf(7.0f)},
                    {2, 3}, {0, 0, 0, 0, 0}, {4, 4, 0, 0, 0});
  // Both rows have f0 = 1 and so enter node 2, whose cover is 0; row 0 ends at the leaf of value 5
  // and row 1 at that of value 7. Weighting node 2's children by cover would mean 0 / 0, which is
  // NaN.
  const float rows[4] = {1.0f, -1.0f, 1.0f, 1.0f};
  for (std::uint32_t r = 0; r < 2; ++r) {
    std::vector<double> phi(3, 0.0);
    tavrel::tree_shap(t, FeatureMatrix(rows, 2, 2), r, phi);
    for (double v : phi) EXPECT_FALSE(std::isnan(v)) << r;
  }
}

TEST(TreeShap, RefusesTreesItCannotExplainAndLeavesPhiAlone) {
  const float x[2] = {0, 0};
  const FeatureMatrix X(x, 1, 2);
  struct Case {
    DenseTree tree;
    std::size_t phi_size;
    std::string message;
  };
  // This stump splits on feature 1, so it needs a phi of at least three slots: features 0 and 1
  // and the bias.
  const std::vector<Node> stump_nodes = {Node{1, 0.0f, 1, 2, false}, leaf(1), leaf(2)};
  std::vector<Case> cases;
  cases.push_back({DenseTree(stump_nodes, {1, 2}, {}, {}), 3,
                   "tree_shap: tree carries no per-node covers (model predates format v6 or was hand-built)"});
  cases.push_back({DenseTree({Node{0, 0.0f, 1, 7, false}, leaf(1), leaf(2)}, {1, 2}, {}, {2, 1, 1}), 3,
                   "tree_shap: node 0 has a child index out of range"});
  // The root names itself as both children, so the walk comes back to a node still on its own
  // path. That is reported as a cycle, unlike the last case, where two links lead to the same
  // leaf.
  cases.push_back({DenseTree({Node{0, 0.0f, 0, 0, false}}, {1, 2}, {}, {1}), 3, "tree_shap: tree has a cycle"});
  // A phi of size 2 has room for feature 0 and the bias only, so feature 1 has no slot of its own.
  cases.push_back({DenseTree(stump_nodes, {1, 2}, {}, {2, 1, 1}), 2,
                   "tree_shap: tree splits on feature 1 but phi covers 1 features"});
  // Here phi has nine slots, enough for feature 5, so the error has to come from the column count
  // of X.
  cases.push_back({DenseTree({Node{5, 0.0f, 1, 2, false}, leaf(1), leaf(2)}, {1, 2}, {}, {2, 1, 1}), 9,
                   "tree_shap: tree splits on feature 5 but X has 2 columns"});
  cases.push_back({DenseTree(), 3, "tree_shap: tree has no nodes"});
  // Both children are node 1: a tree read from a damaged file, not a tree.
  cases.push_back({DenseTree({Node{0, 0.0f, 1, 1, false}, leaf(1)}, {1, 1}, {}, {2, 1}), 3,
                   "tree_shap: node 1 is reached by more than one path"});
  for (const Case& c : cases) {
    // The value 4 is a marker. Finding it in every slot after the exception shows that the tree is
    // rejected before anything is written, so a caller's partial sums survive a refusal.
    std::vector<double> phi(c.phi_size, 4.0);
    try {
      tavrel::tree_shap(c.tree, X, 0, phi);
      // This records a failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "no error for: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(phi, std::vector<double>(c.phi_size, 4.0));
  }
}

// A loaded model can hold a chain far deeper than any call stack would
// allow one frame per level for.
TEST(TreeShap, DeepChainNeedsNoCallStack) {
  const std::uint32_t splits = 200000;
  std::vector<Node> nodes;
  std::vector<float> covers;
  for (std::uint32_t k = 0; k < splits; ++k) {
    // Split k at 2k: its left child is a leaf, its right child split k + 1.
    nodes.push_back(Node{0, static_cast<float>(k), 2 * k + 1, 2 * k + 2, false});
    nodes.push_back(leaf(static_cast<float>(k % 3) - 1.0f));
    // A split's cover is the number of leaves below it, each with cover 1. The root has 200001 and
    // the last split has 2, and each split equals its left leaf plus the next split. All of these
    // are whole numbers small enough for float to hold exactly.
    covers.push_back(static_cast<float>(splits - k + 1));
    covers.push_back(1.0f);
  }
  nodes.push_back(leaf(5.0f));
  covers.push_back(1.0f);
  // The size is read before the vector is moved into the tree, because a moved-from vector can no
  // longer be relied on for it.
  const std::size_t n = nodes.size();
  const DenseTree tree(std::move(nodes), {splits, splits + 1}, std::vector<float>(n, 0.0f), std::move(covers));
  // Row 0 exceeds every threshold and ends at the final leaf, value 5. Row 1 is 7.5: it goes right
  // at splits 0 to 7, then left at split 8, whose leaf holds 8 % 3 - 1 = 1.
  const float x[2] = {static_cast<float>(splits) + 0.5f, 7.5f};  // row 0 runs to the bottom
  const FeatureMatrix X(x, 2, 1);
  for (std::uint32_t r = 0; r < 2; ++r) {
    std::vector<double> phi(2, 0.0);
    tavrel::tree_shap(tree, X, r, phi);
    EXPECT_NEAR(phi[0] + phi[1], tree.walk_row(X, r), 1e-9) << r;
    // An empty set of known features makes the expected value the plain cover-weighted mean, which
    // must equal the bias slot exactly.
    EXPECT_EQ(phi[1], tavrel::tree_expected_value(tree, X, r, {}));
  }
}

TEST(TreeShap, WrongStoredDepthIsHarmless) {
  std::mt19937 rng(5);
  DenseTree tree = random_tree(rng, 3, 9);
  // A stored depth of 0 is a real contradiction only if the tree is deep, so a shallow one stops
  // the test here.
  ASSERT_GE(tree.params.depth, 4u);
  std::vector<float> x = {0.5f, -0.5f, kNaN, 1.0f, 1.0f, -1.0f};
  const FeatureMatrix X(x.data(), 2, 3);
  std::vector<double> right(4, 0.0), wrong(4, 0.0);
  tavrel::tree_shap(tree, X, 1, right);
  // The depth field is a stored number that can disagree with the nodes. Overwriting it shows that
  // the result follows the node links and not this field.
  tree.params.depth = 0;
  tavrel::tree_shap(tree, X, 1, wrong);
  EXPECT_EQ(right, wrong);
}

TEST(TreeShap, ExpectedValueWithAllOrNoFeaturesKnown) {
  std::mt19937 rng(11);
  const DenseTree tree = random_tree(rng, 3, 5);
  const std::vector<float> x = {0.5f, kNaN, -1.0f};
  const FeatureMatrix X(x.data(), 1, 3);
  const bool all[3] = {true, true, true};
  // With every feature known no branch is averaged, so the expected value is exactly the leaf that
  // the row reaches.
  EXPECT_EQ(tavrel::tree_expected_value(tree, X, 0, all), static_cast<double>(tree.walk_row(X, 0)));
  std::vector<double> phi(4, 0.0);
  tavrel::tree_shap(tree, X, 0, phi);
  EXPECT_EQ(tavrel::tree_expected_value(tree, X, 0, {}), phi[3]);
}

// The prepared form gives the bits of the checked one.
TEST(TreeShap, PreparedTreeGivesSameBits) {
  std::mt19937 rng(17);
  const std::vector<float> x = {0.5f, kNaN, -1.0f, 1.0f, 0.0f, 2.5f};
  const FeatureMatrix X(x.data(), 2, 3);
  for (int trial = 0; trial < 20; ++trial) {
    const DenseTree tree = random_tree(rng, 3, 2 + trial % 6);
    // The preparation depends on the tree alone, so one result serves both rows.
    const tavrel::TreeShapPrep prep = tavrel::prepare_tree_shap(tree);
    for (std::uint32_t r = 0; r < 2; ++r) {
      // Both buffers start at the same nonzero value, so the comparison also covers the rounding
      // of the final additions.
      std::vector<double> checked(4, 0.5), prepared(4, 0.5);
      tavrel::tree_shap(tree, X, r, checked);
      tavrel::tree_shap(tree, prep, X, r, prepared);
      EXPECT_EQ(checked, prepared) << trial;
    }
  }
}

TEST(TreeShap, ParallelRowsMatchSerial) {
  std::mt19937 rng(99);
  const DenseTree tree = random_tree(rng, 5, 8);
  const std::size_t rows = 400;
  std::vector<float> x(rows * 5);
  std::uniform_int_distribution<int> val(-4, 4);
  // Two separate draws are made: the first picks NaN about once in nine, the second gives the
  // value. The value can therefore still be 4 * 0.5 = 2.
  for (float& v : x) v = val(rng) == 4 ? kNaN : 0.5f * static_cast<float>(val(rng));
  const FeatureMatrix X(x.data(), rows, 5);
  std::vector<double> serial(rows * 6, 0.0), parallel(rows * 6, 0.0);
  // Each row owns six consecutive slots, five features and the bias, starting at r * 6.
  for (std::uint32_t r = 0; r < rows; ++r) tavrel::tree_shap(tree, X, r, std::span<double>(&serial[r * 6], 6));
  {
    const ThreadsGuard four(4);
    // The tasks share the tree and X for reading and write to slices that do not overlap, so they
    // need no lock and their order cannot change the sums.
    tavrel::parallel::for_each_index(rows, [&](std::size_t r) {
      tavrel::tree_shap(tree, X, static_cast<std::uint32_t>(r), std::span<double>(&parallel[r * 6], 6));
    });
  }
  EXPECT_EQ(serial, parallel);
}

TEST(DenseEquivalent, NoSplitsIsOneLeaf) {
  const DenseTree d = tavrel::dense_equivalent(ObliviousTree({}, {1.5f}, {}, {9.0f}));
  ASSERT_EQ(d.nodes.size(), 1u);
  EXPECT_TRUE(d.nodes[0].is_leaf());
  EXPECT_EQ(d.nodes[0].threshold_or_value, 1.5f);
  // The oblivious tree has no gains here, yet the dense one gets an entry per node, with 0 for a
  // leaf.
  EXPECT_EQ(d.gains, std::vector<float>{0.0f});
  EXPECT_EQ(d.covers, std::vector<float>{9.0f});
  EXPECT_EQ(d.params.depth, 0u);
  EXPECT_EQ(d.params.n_leaves, 1u);
}

TEST(DenseEquivalent, DepthTwoLayoutAndRouting) {
  // Nodes are laid out in preorder: a node, its whole left subtree, then its right one. The left
  // child is thus the next index, and the root's right child is 0 + 1 + 3 = 4, after a left
  // subtree of three nodes.
  const ObliviousTree o({{0, 0.0f, true}, {1, 1.0f, false}}, {10, 11, 12, 13}, {5.0f, 6.0f}, {1, 2, 3, 4});
  const DenseTree d = tavrel::dense_equivalent(o);
  ASSERT_EQ(d.nodes.size(), 7u);
  // root, left level-1 node, leaves 0 and 1, right level-1 node, leaves 2 and 3.
  EXPECT_EQ(d.nodes[0].feature_id, 0u);
  EXPECT_EQ(d.nodes[0].left, 1u);
  EXPECT_EQ(d.nodes[0].right, 4u);
  EXPECT_TRUE(d.nodes[0].default_left);
  EXPECT_EQ(d.nodes[1].feature_id, 1u);
  EXPECT_EQ(d.nodes[1].threshold_or_value, 1.0f);
  EXPECT_EQ(d.nodes[1].left, 2u);
  EXPECT_EQ(d.nodes[1].right, 3u);
  EXPECT_EQ(d.nodes[4].left, 5u);
  EXPECT_EQ(d.nodes[4].right, 6u);
  const float leaf_values[4] = {d.nodes[2].threshold_or_value, d.nodes[3].threshold_or_value,
                                d.nodes[5].threshold_or_value, d.nodes[6].threshold_or_value};
  EXPECT_EQ(std::vector<float>(leaf_values, leaf_values + 4), (std::vector<float>{10, 11, 12, 13}));
  // The level-1 split becomes nodes 1 and 4, and both carry its full gain of 6.
  EXPECT_EQ(d.gains, (std::vector<float>{5, 6, 0, 0, 6, 0, 0}));
  // Leaf covers are summed upwards: 1 + 2 = 3 and 3 + 4 = 7 at level 1, then 3 + 7 = 10 at the
  // root.
  EXPECT_EQ(d.covers, (std::vector<float>{10, 3, 1, 2, 7, 3, 4}));
  EXPECT_EQ(d.params.depth, 2u);
  EXPECT_EQ(d.params.n_leaves, 4u);

  // Row 2 is (1, NaN): right at the root, then right again because level 1 does not default left,
  // giving 13. Row 3 is (NaN, 5): it defaults left, then goes right, giving 11. Row 4 ties at both
  // levels and goes left twice, giving 10.
  const std::vector<float> x = {-1, 0, -1, 2, 1, kNaN, kNaN, 5, 0, 1};
  const FeatureMatrix X(x.data(), 5, 2);
  for (std::uint32_t r = 0; r < 5; ++r) EXPECT_EQ(d.walk_row(X, r), o.walk_row(X, r)) << r;
}

TEST(DenseEquivalent, RefusesMissingCoversAndBadLeafCounts) {
  try {
    tavrel::dense_equivalent(ObliviousTree({}, {1.0f}, {}, {}));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "oblivious tree carries no covers (model predates leaf-cover recording); retrain to enable "
              "pred_contribs");
  }
  // One split calls for two leaves, but three are given. The covers also number three, so they
  // agree with the values and the leaf count alone is wrong.
  EXPECT_THROW(tavrel::dense_equivalent(ObliviousTree({{0, 0.0f, false}}, {1, 2, 3}, {0}, {1, 1, 1})),
               std::invalid_argument);
}

TEST(DenseEquivalent, ShapOfObliviousTreeSumsToOutput) {
  // Feature 0 is tested at levels 0 and 1. Going left at 0 and then right at 1 is impossible for a
  // number, but NaN does it because the two defaults differ: row 1 goes left, right, left to leaf
  // 2, value 3.
  const ObliviousTree o({{0, 0.0f, true}, {0, 1.0f, false}, {1, -1.0f, true}},
                        {1, -2, 3, 4, -5, 6, 7, 8}, {1, 1, 1}, {3, 1, 4, 1, 5, 9, 2, 6});
  const DenseTree d = tavrel::dense_equivalent(o);
  const std::vector<float> x = {-1, 0, kNaN, kNaN, 0.5f, -3, 2, 2};
  const FeatureMatrix X(x.data(), 4, 2);
  for (std::uint32_t r = 0; r < 4; ++r) {
    std::vector<double> phi(3, 0.0);
    tavrel::tree_shap(d, X, r, phi);
    EXPECT_NEAR(phi[0] + phi[1] + phi[2], o.walk_row(X, r), 1e-12) << r;
    // A correct total could hide credit given to the wrong feature, so each slot is also compared
    // with the brute-force value.
    const std::vector<double> want = brute_force_shapley(d, X, r);
    for (int f = 0; f < 3; ++f) EXPECT_NEAR(phi[f], want[f], 1e-12);
  }
}

}  // namespace
