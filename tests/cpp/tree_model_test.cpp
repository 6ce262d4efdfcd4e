/*
 * Checks how decision trees send a row of features to a leaf and how batch prediction builds on
 * that. Hand-built trees go through leaf_for, which gives the index of the leaf reached, and
 * walk_row, which gives its value, with rows chosen to hit ties, NaN and infinities. The
 * single-row results then serve as the yardstick for predict, which adds into the caller's output
 * instead of overwriting it, so that buffer must hold a starting value. Most comparisons are
 * exact, since the same float additions in the same order must give the same bits.
 */
#include "tree/tree.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "data_test_util.hpp"

namespace {

using tavrel::DenseTree;
using tavrel::FeatureMatrix;
using tavrel::ObliviousTree;
using tavrel::test::ThreadsGuard;
using Node = DenseTree::Node;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// Feature id that marks a node as a leaf. In such a node threshold_or_value is the output value
// and the child indices are not followed.
constexpr std::uint32_t kLeaf = 0xFFFFFFFFu;

// Stump on feature 0: left leaf 1 = -1, right leaf 2 = +1.
DenseTree stump(float threshold, bool default_left) {
  return DenseTree({Node{0, threshold, 1, 2, default_left}, Node{kLeaf, -1.0f, 0, 0, false},
                    Node{kLeaf, 1.0f, 0, 0, false}},
                   {1, 2}, {5.0f, 0.0f, 0.0f}, {10.0f, 6.0f, 4.0f});
}

TEST(DenseTree, DefaultNodeIsZeroLeaf) {
  const Node n;
  EXPECT_EQ(n.feature_id, kLeaf);
  EXPECT_EQ(n.threshold_or_value, 0.0f);
  EXPECT_EQ(n.left, 0u);
  EXPECT_EQ(n.right, 0u);
  EXPECT_FALSE(n.default_left);
}

TEST(DenseTree, RoutingRule) {
  struct Case {
    float x, threshold;
    bool default_left;
    std::uint32_t leaf;
  };
  // The rows separate two kinds of NaN: default_left decides only when the feature value is NaN.
  // With a NaN threshold the test x <= threshold is false, so 1.0 goes right even though
  // default_left is true.
  const Case cases[] = {
      {0.5f, 0.5f, false, 1},    // equal goes left
      {0.50001f, 0.5f, true, 2}, // above goes right whatever default_left
      {-3.0f, 0.5f, false, 1},
      {kNaN, kInf, false, 2},    // NaN follows default_left even at +inf
      {kNaN, -kInf, true, 1},    // ... and at -inf
      {kInf, kInf, false, 1},    // +inf threshold sends every value left
      {-kInf, -kInf, false, 1},
      {1.0f, kNaN, true, 2},     // NaN threshold sends every value right
      {-kInf, kNaN, true, 2},
  };
  for (const Case& c : cases) {
    const DenseTree t = stump(c.threshold, c.default_left);
    const float x[1] = {c.x};
    const FeatureMatrix X(x, 1, 1);
    EXPECT_EQ(t.leaf_for(X, 0), c.leaf) << c.x << " vs " << c.threshold;
    EXPECT_EQ(t.walk_row(X, 0), c.leaf == 1 ? -1.0f : 1.0f);
  }
}

TEST(DenseTree, SingleLeafAndAccumulatingPredict) {
  const DenseTree t({Node{kLeaf, 2.5f, 0, 0, false}}, {0, 1}, {0.0f}, {});
  const std::vector<float> x = {1, 2, 3, kNaN};
  const FeatureMatrix X(x.data(), 4, 1);
  for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ(t.leaf_for(X, r), 0u);
  // Starting at 1 shows that predict accumulates: 1 + 2.5 + 2.5 = 6, which float holds exactly.
  std::vector<float> out = {1, 1, 1, 1};
  t.predict(X, out);
  t.predict(X, out);
  for (float v : out) EXPECT_EQ(v, 6.0f);
  t.predict(X, std::span<float>());  // empty output: nothing to do
}

TEST(DenseTree, DeeperWalkUsesOtherFeatures) {
  // root f1 <= 0 ? (f0 <= 2 ? 10 : 20) : 30
  const DenseTree t({Node{1, 0.0f, 1, 2, false}, Node{0, 2.0f, 3, 4, true}, Node{kLeaf, 30.0f, 0, 0, false},
                     Node{kLeaf, 10.0f, 0, 0, false}, Node{kLeaf, 20.0f, 0, 0, false}},
                    {2, 3}, {}, {});
  // Row 1 is (3, 0): f1 = 0 ties with the root threshold and goes left to node 1, then f0 = 3 > 2
  // leads to node 4. Row 3 has f1 = 1 and stops at node 2 without testing f0.
  const std::vector<float> x = {1.0f, -1.0f, 3.0f, 0.0f, kNaN, -5.0f, 0.0f, 1.0f};
  const FeatureMatrix X(x.data(), 4, 2);
  EXPECT_EQ(t.leaf_for(X, 0), 3u);
  EXPECT_EQ(t.leaf_for(X, 1), 4u);
  EXPECT_EQ(t.leaf_for(X, 2), 3u);  // NaN, default_left
  EXPECT_EQ(t.leaf_for(X, 3), 2u);
}

TEST(ObliviousTree, LeafIndexBitsAndConstructorOrder) {
  // The first split supplies the highest bit of the leaf index and a right turn sets the bit. Row
  // 2 is (1, NaN): right gives 1, the defaulted left gives 0, so the index is binary 10 = 2 and
  // the value is 12.
  const ObliviousTree t({{0, 0.0f, false}, {1, 0.0f, true}}, {10, 11, 12, 13}, {7.0f, 8.0f},
                        {1.0f, 2.0f, 3.0f, 4.0f});
  EXPECT_EQ(t.params.depth, 2u);
  EXPECT_EQ(t.params.n_leaves, 4u);
  EXPECT_EQ(t.gains, (std::vector<float>{7.0f, 8.0f}));
  EXPECT_EQ(t.covers, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
  // rows: (left,left) (left,right) (right,left) (right,right), NaN at level 1 goes left.
  const std::vector<float> x = {-1, -1, -1, 1, 1, kNaN, 1, 1};
  const FeatureMatrix X(x.data(), 4, 2);
  for (std::uint32_t r = 0; r < 4; ++r) {
    EXPECT_EQ(t.leaf_for(X, r), r);
    EXPECT_EQ(t.walk_row(X, r), 10.0f + static_cast<float>(r));
  }
}

TEST(ObliviousTree, NoSplitsIsOneLeaf) {
  // With no splits there are no bits to collect, so the index stays 0 and the NaN in the row has
  // no effect.
  const ObliviousTree t({}, {4.0f}, {}, {});
  const float x[2] = {kNaN, 3.0f};
  const FeatureMatrix X(x, 1, 2);
  EXPECT_EQ(t.leaf_for(X, 0), 0u);
  std::vector<float> out = {1.0f};
  t.predict(X, out);
  EXPECT_EQ(out[0], 5.0f);
}

TEST(TreePredict, SameBitsForEveryThreadCount) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  const std::size_t rows = 5000, cols = 3;
  std::vector<float> x(rows * cols);
  for (float& v : x) v = (rng() % 10 == 0) ? kNaN : normal(rng);
  const FeatureMatrix X(x.data(), rows, cols);
  const DenseTree dense({Node{0, 0.1f, 1, 2, true}, Node{2, -0.3f, 3, 4, false}, Node{kLeaf, 0.7f, 0, 0, false},
                         Node{kLeaf, -0.25f, 0, 0, false}, Node{kLeaf, 0.125f, 0, 0, false}},
                        {2, 3}, {}, {});
  const ObliviousTree obl({{1, 0.0f, true}, {2, 0.5f, false}}, {0.1f, 0.2f, 0.3f, 0.4f}, {0, 0}, {});

  // The reference must add the dense tree first and the oblivious one second, as the predict calls
  // below do. Float addition is not associative, so another order could change the last bits and
  // fail the exact comparison.
  std::vector<float> reference(rows, 0.5f);
  for (std::size_t r = 0; r < rows; ++r) {
    reference[r] += dense.walk_row(X, static_cast<std::uint32_t>(r));
    reference[r] += obl.walk_row(X, static_cast<std::uint32_t>(r));
  }
  for (int threads : {1, 2, 8}) {
    // The guard is a named object so that it lives until both predict calls of this pass are done.
    ThreadsGuard s(threads);
    std::vector<float> out(rows, 0.5f);
    dense.predict(X, out);
    obl.predict(X, out);
    EXPECT_EQ(out, reference) << threads;
  }
}

}  // namespace
