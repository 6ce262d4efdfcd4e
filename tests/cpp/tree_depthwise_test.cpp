/*
 * Grows trees from small hand-made and larger random datasets, then compares them with values
 * worked out by hand and with a walk over the raw rows. A typical grower test builds a fixture, a
 * TreeConfig and a Grower, calls grow, pins the numbers it can derive and hands the result to
 * check_tree for the general rules. A Grower carries state from one tree to the next, namely its
 * feature-sampling sequence and its recycled buffers, so the order of grow calls on one object
 * matters. The step tests near the end skip grow: they fill a node array or a LevelPlan by hand
 * and run one step on it, because a step consumes or rewrites its input.
 */
#include "tree/depthwise_grower.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/feature_matrix.hpp"
#include "data/dataset.hpp"
#include "data_test_util.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/grower_steps.hpp"
#include "tree/level_step.hpp"
#include "tree_test_util.hpp"

namespace tavrel {
namespace {

using Grower = DepthwiseGrower<CpuHistogramEngine, HistogramNodeSplitFinder>;
using namespace grower_detail;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using namespace test;  // the grower fixtures and checks
using Fixture = GrowerFixture;

// Everything a grown tree must satisfy, checked against the raw rows:
// per-row outputs equal a walk of the DenseTree on the floats, covers count
// the sampled rows through each node, params match the reachable nodes, the
// constraints hold on every path, and (without monotone bounds) each leaf's
// value is the regularised output of its sampled rows.
void check_tree(const Fixture& f, const GrowResult<DenseTree>& res, std::span<const std::uint32_t> rows,
                const TreeConfig& config) {
  const DenseTree& tree = res.tree;
  const std::size_t n_nodes = tree.nodes.size();
  ASSERT_EQ(tree.gains.size(), n_nodes);
  ASSERT_EQ(tree.covers.size(), n_nodes);
  // A tree starts as one root and a split appends two nodes, so the count stays odd. A cancelled
  // split keeps its pair in the array, which preserves this.
  ASSERT_EQ(n_nodes % 2, 1u);
  // A fatal assertion inside a helper returns from that helper alone. The wrapper makes a failure
  // there end this check too.
  ASSERT_NO_FATAL_FAILURE(test::check_rows_follow_tree(f, res));

  // Reachable nodes and their depth.
  std::vector<int> depth_of(n_nodes, -1);
  // Depth -1 marks a node not reached from the root. Seeding the root is enough for one forward
  // pass, because children have larger ids than their parent and so get their depth before the
  // loop arrives at them.
  depth_of[0] = 0;
  std::size_t leaves = 0, max_depth = 0;
  for (std::size_t n = 0; n < n_nodes; ++n) {
    if (depth_of[n] < 0) continue;
    const DenseTree::Node& node = tree.nodes[n];
    if (node.is_leaf()) {
      ++leaves;
      max_depth = std::max<std::size_t>(max_depth, static_cast<std::size_t>(depth_of[n]));
      EXPECT_EQ(tree.gains[n], 0.0f);
      continue;
    }
    // Children follow their parent, left then right, in pairs.
    ASSERT_GT(node.left, n);
    ASSERT_EQ(node.right, node.left + 1);
    // This has to be fatal, since both child ids index depth_of a few lines below.
    ASSERT_LT(node.right, n_nodes);
    EXPECT_GT(tree.gains[n], 0.0f);
    for (const std::uint32_t c : {node.left, node.right}) depth_of[c] = depth_of[n] + 1;
    // Node ids grow with depth (breadth-first numbering).
    EXPECT_GE(static_cast<std::size_t>(config.max_depth), static_cast<std::size_t>(depth_of[n] + 1));
    // Both sides of a split need min_data_in_leaf sampled rows, so with a minimum of 2 a split
    // node must cover at least 4.
    EXPECT_GE(tree.covers[n], 2.0f * static_cast<float>(config.min_data_in_leaf));
  }
  // In breadth-first order depth never falls as ids rise. Pairs with an unreached node are skipped
  // because it has no depth to compare.
  for (std::size_t n = 1; n < n_nodes; ++n) {
    if (depth_of[n] >= 0 && depth_of[n - 1] >= 0) {
      EXPECT_LE(depth_of[n - 1], depth_of[n]);
    }
    if (depth_of[n] < 0) {  // planned for a cancelled split
      EXPECT_TRUE(tree.nodes[n].is_leaf());
      EXPECT_EQ(tree.nodes[n].threshold_or_value, 0.0f);
      EXPECT_EQ(tree.covers[n], 0.0f);
      EXPECT_EQ(tree.gains[n], 0.0f);
    }
  }
  // Unreached placeholders also answer is_leaf, so the leaf count in params must come from
  // reachable nodes, as the local count does.
  EXPECT_EQ(tree.params.n_leaves, leaves);
  EXPECT_EQ(tree.params.depth, max_depth);

  test::check_covers_and_leaf_values(f, tree, rows, config, depth_of);
  test::check_paths_in_groups(tree, config);
}

// ---------------------------------------------------------------------------
// Hand fixtures on one feature with values 0..7 and edges 0.5 .. 6.5, so
// value v has bin v and the threshold of bin j is j + 0.5.

TEST(DepthwiseGrower, StumpSplitChoiceIsExact) {
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  TreeConfig c = small_config();
  Grower g(c);
  const auto rows = all_rows(8);
  const auto res = grow(g, f, rows);
  const DenseTree& t = res.tree;
  ASSERT_EQ(t.nodes.size(), 3u);
  EXPECT_EQ(t.nodes[0].feature_id, 0u);
  EXPECT_EQ(t.nodes[0].threshold_or_value, 3.5f);
  EXPECT_TRUE(t.nodes[0].default_left);  // equal gains: missing-left wins
  EXPECT_EQ(t.nodes[0].left, 1u);
  EXPECT_EQ(t.nodes[0].right, 2u);
  // Each side has four rows of hessian 1 and the L2 term is 1, so the left value is -(-4) / (4 +
  // 1) = 0.8 and the right one is its negative.
  EXPECT_EQ(t.nodes[1].threshold_or_value, 0.8f);
  EXPECT_EQ(t.nodes[2].threshold_or_value, -0.8f);
  // Gain is the sum of G * G / (H + 1) over the children minus the parent's: 16 / 5 + 16 / 5 - 0 =
  // 6.4. Leaves keep a gain of 0.
  EXPECT_EQ(t.gains, (std::vector<float>{6.4f, 0.0f, 0.0f}));
  EXPECT_EQ(t.covers, (std::vector<float>{8.0f, 4.0f, 4.0f}));
  EXPECT_EQ(t.params.depth, 1u);
  EXPECT_EQ(t.params.n_leaves, 2u);
  check_tree(f, res, rows, c);
}

// Runs the same eight rows through one changed limit at a time, so a wrong node count points to
// the gate named in the trace.
TEST(DepthwiseGrower, GatesStopSplits) {
  // Root totals G = 2, H = 8: a lone root has value -2 / 9.
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 2, 2});
  // The set function edits a fresh small_config; n_nodes and depth are the expected shape, where 1
  // and 0 mean the root stayed a leaf.
  struct Case {
    const char* name;
    std::function<void(TreeConfig&)> set;
    std::size_t n_nodes;
    std::size_t depth;
  };
  // Row and hessian limits apply to both children. With 4 rows per leaf the root can split 4 and
  // 4, but its children would need 8 rows each. Hessians sum to 8, so no cut gives both sides 4.5,
  // while the middle cut gives exactly 4 and 4, which passes because the limit is inclusive.
  const Case cases[] = {
      {"max_depth 0", [](TreeConfig& c) { c.max_depth = 0; }, 1, 0},
      {"min_data_in_leaf 5 (8 < 10 rows)", [](TreeConfig& c) { c.min_data_in_leaf = 5; }, 1, 0},
      {"min_data_in_leaf 4 (root only)", [](TreeConfig& c) { c.min_data_in_leaf = 4; }, 3, 1},
      {"min_child_hess above every split", [](TreeConfig& c) { c.min_child_hess = 4.5f; }, 1, 0},
      {"min_child_hess met exactly", [](TreeConfig& c) { c.min_child_hess = 4.0f; }, 3, 1},
      {"min_gain_to_split above every gain", [](TreeConfig& c) { c.min_gain_to_split = 100.0f; }, 1, 0},
      {"max_depth 1", [](TreeConfig& c) { c.max_depth = 1; }, 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TreeConfig c = small_config();
    k.set(c);
    Grower g(c);
    const auto rows = all_rows(8);
    const auto res = grow(g, f, rows);
    EXPECT_EQ(res.tree.nodes.size(), k.n_nodes);
    EXPECT_EQ(res.tree.params.depth, k.depth);
    if (k.n_nodes == 1) {
      // The divisor 9 is the hessian sum 8 plus the L2 term of 1.
      EXPECT_EQ(res.tree.nodes[0].threshold_or_value, static_cast<float>(-2.0 / 9.0));
      EXPECT_EQ(res.tree.params.n_leaves, 1u);
      for (std::size_t r = 0; r < 8; ++r) EXPECT_EQ(res.row_leaves[r], 0u);
    }
    check_tree(f, res, rows, c);
  }
}

// Checks the numbering and values of a full tree of depth 2, where each level's pairs are appended
// in the order of their parents.
TEST(DepthwiseGrower, TwoLevelsAreNumberedBreadthFirst) {
  const Fixture f = eight_rows({-4, -4, -1, -1, 1, 1, 4, 4});
  TreeConfig c = small_config();
  c.max_depth = 2;
  Grower g(c);
  const auto rows = all_rows(8);
  const auto res = grow(g, f, rows);
  const DenseTree& t = res.tree;
  ASSERT_EQ(t.nodes.size(), 7u);
  // The middle cut has sums of -10 and 10 with hessian 4 each, scoring 100 / 5 + 100 / 5 = 40.
  // Cutting at 1.5 would score 64 / 3 + 64 / 7, about 30.5.
  EXPECT_EQ(t.nodes[0].threshold_or_value, 3.5f);
  EXPECT_EQ(t.nodes[1].threshold_or_value, 1.5f);
  EXPECT_EQ(t.nodes[2].threshold_or_value, 5.5f);
  EXPECT_EQ(t.nodes[1].left, 3u);
  EXPECT_EQ(t.nodes[1].right, 4u);
  EXPECT_EQ(t.nodes[2].left, 5u);
  EXPECT_EQ(t.nodes[2].right, 6u);
  // Rows 0 and 1 have G = -8 and H = 2, hence 8 / (2 + 1). Rows 2 and 3 have G = -2, hence 2 / 3
  // in node 4, and the right half mirrors both.
  EXPECT_EQ(t.nodes[3].threshold_or_value, static_cast<float>(8.0 / 3.0));
  EXPECT_EQ(t.nodes[4].threshold_or_value, static_cast<float>(2.0 / 3.0));
  EXPECT_EQ(t.nodes[5].threshold_or_value, static_cast<float>(-2.0 / 3.0));
  EXPECT_EQ(t.nodes[6].threshold_or_value, static_cast<float>(-8.0 / 3.0));
  EXPECT_EQ(t.params.depth, 2u);
  EXPECT_EQ(t.params.n_leaves, 4u);
  EXPECT_EQ(res.row_leaves, (std::vector<std::uint32_t>{3, 3, 4, 4, 5, 5, 6, 6}));
  check_tree(f, res, rows, c);
}

TEST(DepthwiseGrower, MonotoneConstraintRefusesTheWrongDirection) {
  // Left rows pull the value down, right rows up: an increasing step.
  const Fixture f = eight_rows({1, 1, 1, 1, -1, -1, -1, -1});
  for (const int sign : {0, 1, -1}) {
    SCOPED_TRACE(sign);
    TreeConfig c = small_config();
    c.monotone_constraints = {sign};
    Grower g(c);
    const auto rows = all_rows(8);
    const auto res = grow(g, f, rows);
    // Any cut leaves a positive gradient sum on the left and a negative one on the right, so the
    // output can only rise. Under -1 no cut is allowed and the root stays alone.
    EXPECT_EQ(res.tree.nodes.size(), sign < 0 ? 1u : 3u);
    check_tree(f, res, rows, c);
  }
}

TEST(DepthwiseGrower, MonotoneBoundsClampDeeperLeaves) {
  // Under +1 the children's mid-point bounds each side; the leaves below
  // must keep the tree non-decreasing in the feature.
  const Fixture f = eight_rows({-1, 6, -1, -1, 3, 3, -6, 3});
  // Rows 1 and 6 pull against the trend: on its own row 1 would get a lower output than row 0, and
  // row 7 a lower one than row 6. Unbounded deeper splits could therefore break the order.
  TreeConfig c = small_config();
  c.monotone_constraints = {1};
  Grower g(c);
  const auto rows = all_rows(8);
  const auto res = grow(g, f, rows);
  // Row r holds feature value r, so comparing neighbouring rows sweeps the feature from low to
  // high.
  for (std::size_t r = 1; r < 8; ++r) EXPECT_LE(res.row_values[r - 1], res.row_values[r]) << r;
  check_tree(f, res, rows, c);
}

TEST(DepthwiseGrower, MissingValuesFollowTheLearnedDirection) {
  // Rows 4 and 5 are NaN. When they pull like the low rows they go left,
  // like the high rows right; sampled or not, they follow default_left.
  const std::vector<float> x = {0, 1, 2, 3, kNaN, kNaN, 4, 5, 6, 7};
  struct Case {
    float nan_grad;
    bool sample_nan;
    bool default_left;
  };
  // In the third case the NaN rows have gradient 1, which would send them right if they counted.
  // They are not sampled, so both directions gain the same and the tie goes left, which shows that
  // unsampled gradients stay out of the choice.
  for (const Case k : {Case{-1, true, true}, Case{1, true, false}, Case{1, false, true}}) {
    SCOPED_TRACE(k.nan_grad);
    const Fixture f = eight_rows({-1, -1, -1, -1, k.nan_grad, k.nan_grad, 1, 1, 1, 1}, x);
    TreeConfig c = small_config();
    c.max_depth = 1;
    Grower g(c);
    const std::vector<std::uint32_t> rows =
        k.sample_nan ? all_rows(10) : std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7, 8, 9};
    const auto res = grow(g, f, rows);
    ASSERT_EQ(res.tree.nodes.size(), 3u);
    EXPECT_EQ(res.tree.nodes[0].threshold_or_value, 3.5f);
    EXPECT_EQ(res.tree.nodes[0].default_left, k.default_left);
    // With a single split, leaf 1 is the left child and leaf 2 the right one, so the ids show the
    // side a missing value took.
    EXPECT_EQ(res.row_leaves[4], k.default_left ? 1u : 2u);
    EXPECT_EQ(res.row_leaves[5], k.default_left ? 1u : 2u);
    check_tree(f, res, rows, c);
  }
}

TEST(DepthwiseGrower, SampledRowsFitUnsampledRowsAreRouted) {
  const Fixture f = eight_rows({-4, -4, -1, -1, 1, 1, 4, 4});
  TreeConfig c = small_config();
  c.max_depth = 1;
  Grower g(c);
  // Only rows 0, 1, 6 and 7 are sampled: leaves from them alone.
  const std::vector<std::uint32_t> rows = {0, 1, 6, 7};
  const auto res = grow(g, f, rows);
  ASSERT_EQ(res.tree.nodes.size(), 3u);
  // Covers count the four sampled rows, although row outputs exist for all eight.
  EXPECT_EQ(res.tree.covers, (std::vector<float>{4.0f, 2.0f, 2.0f}));
  EXPECT_EQ(res.tree.nodes[1].threshold_or_value, static_cast<float>(8.0 / 3.0));
  // Bins 1 to 5 separate the sampled rows equally well: the lowest wins.
  EXPECT_EQ(res.tree.nodes[0].threshold_or_value, 1.5f);
  check_tree(f, res, rows, c);

  // No sampled row at all: one leaf of zero totals, every row routed to it.
  const std::vector<std::uint32_t> none;
  const auto empty = grow(g, f, none);
  ASSERT_EQ(empty.tree.nodes.size(), 1u);
  EXPECT_EQ(empty.tree.covers, std::vector<float>{0.0f});
  EXPECT_EQ(empty.tree.nodes[0].threshold_or_value, 0.0f);
  EXPECT_EQ(empty.row_leaves, std::vector<std::uint32_t>(8, 0u));
  EXPECT_EQ(empty.row_values, std::vector<float>(8, 0.0f));
}

TEST(DepthwiseGrower, FeatureSamplingFollowsTheSeededSequence) {
  const Fixture f = random_fixture(2000, 6, 32, 5);
  TreeConfig c;
  c.feature_fraction = 0.5f;
  c.feature_seed = 17;
  c.max_depth = 4;
  Grower g(c);
  // A second generator with the same seed replays the grower's draws. The two stay in step as long
  // as one sample is drawn per tree, so the expected set must be drawn exactly once per pass.
  std::mt19937 copy(17);
  const auto rows = all_rows(f.n_rows);
  for (int tree = 0; tree < 3; ++tree) {
    const std::vector<std::uint32_t> want = sample_features(6, 0.5f, copy);
    ASSERT_EQ(want.size(), 3u);
    // The same Grower serves all three trees, because a new one would start again from the seed
    // and repeat the first sample.
    auto res = grow(g, f, rows);
    std::size_t splits = 0;
    for (const auto& node : res.tree.nodes) {
      if (node.is_leaf()) continue;
      ++splits;
      EXPECT_TRUE(std::find(want.begin(), want.end(), node.feature_id) != want.end()) << node.feature_id;
    }
    // Without at least one split the membership check above would pass without testing anything.
    EXPECT_GT(splits, 0u);
    check_tree(f, res, rows, c);
    // Recycling moves the row buffers out of the result, so it has to come after check_tree has
    // read them.
    g.recycle(std::move(res.row_values), std::move(res.row_leaves));
  }
}

// Covers the option combinations whose trees are too large to work out by hand, relying on the
// general checks instead of pinned numbers.
TEST(DepthwiseGrower, RandomTreesAgreeWithRawRows) {
  struct Case {
    const char* name;
    std::size_t rows, features;
    std::int32_t max_bin;
    std::size_t sample_every;  // 1 = all rows
    std::function<void(TreeConfig&)> set;
  };
  const Case cases[] = {
      {"defaults", 3000, 5, 255, 1, [](TreeConfig&) {}},
      {"deep, small leaves", 3000, 5, 64, 1,
       [](TreeConfig& c) {
         c.max_depth = 10;
         c.min_data_in_leaf = 2;
         c.min_child_hess = 0.0f;
       }},
      {"sampled rows", 3000, 5, 255, 3, [](TreeConfig& c) { c.max_depth = 8; }},
      {"16-bit bins", 4000, 4, 1000, 2, [](TreeConfig& c) { c.max_depth = 7; }},
      {"l1 and l2", 3000, 5, 255, 1,
       [](TreeConfig& c) {
         c.lambda_l1 = 0.5f;
         c.lambda_l2 = 3.0f;
       }},
      {"interaction groups", 3000, 6, 255, 1,
       [](TreeConfig& c) {
         c.max_depth = 7;
         // The groups overlap: feature 1 is in two of them and feature 3 in none. A path that has
         // used 1 may go on with 0 or with 5, but not with both. The second group is written with
         // a plus sign in place of a comma.
         c.interaction_constraints = {"0,1", "2+4", "1,5"};
       }},
      {"monotone", 3000, 5, 255, 2,
       [](TreeConfig& c) {
         c.max_depth = 7;
         // Four signs are given for five features, so the case also covers a list shorter than the
         // feature count.
         c.monotone_constraints = {1, -1, 0, 1};
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const Fixture f = random_fixture(k.rows, k.features, k.max_bin, 11);
    // An 8-bit bin number runs from 0 to 255, so 256 bins still fit and the case with 1000 bins
    // must use the wider storage.
    ASSERT_EQ(f.dataset.u8_bins, k.max_bin <= 256);
    TreeConfig c;
    k.set(c);
    Grower g(c);
    // The last argument is 1 % 1 = 0 when all rows are wanted and 1 for the sampled cases.
    const auto rows = every_kth(k.rows, k.sample_every, 1 % k.sample_every);
    const auto res = grow(g, f, rows);
    // A tree of depth 2 has at most four leaves, so passing this means some path holds three or
    // more splits and the per-path rules were really exercised.
    EXPECT_GT(res.tree.params.n_leaves, 4u);
    check_tree(f, res, rows, c);
    test::check_monotone_sweeps(f, res.tree, c.monotone_constraints);
  }
}

TEST(DepthwiseGrower, RootSplitOnAFeatureOutsideEveryGroupKeepsToIt) {
  // Feature 1 (in no group) decides the root; its children may split only
  // on feature 1 again, although feature 0 would help them.
  std::vector<float> x, grad;
  // The rows form a 4 by 4 grid, so each value of one feature meets each value of the other and
  // their effects can be separated. Values are stored row by row, feature 0 first.
  for (int r = 0; r < 16; ++r) {
    const float a = static_cast<float>(r % 4);  // feature 0
    const float b = static_cast<float>(r / 4);  // feature 1
    x.push_back(a);
    x.push_back(b);
    // Feature 1 contributes 10 and feature 0 only 1, so the root must choose feature 1 while a
    // smaller effect remains for its children.
    grad.push_back((b < 2 ? -10.0f : 10.0f) + (a < 2 ? -1.0f : 1.0f));
  }
  const std::vector<float> edges = {0.5f, 1.5f, 2.5f};
  Fixture f = with_edges(2, x, {edges, edges}, grad, std::vector<float>(16, 1.0f));
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped);
    TreeConfig c = small_config();
    c.max_depth = 2;
    // A child has G = -80 and H = 8, scoring 800. Cutting it on feature 0 gives sums of -44 and
    // -36 over 4 rows each, or 484 + 324 = 808, a gain of 8. With an L2 term of 1 the cut would
    // score about 646 against 711 and be refused.
    c.lambda_l2 = 0.0f;  // so that splitting a child on feature 0 gains
    // Naming feature 0 alone leaves feature 1 outside the groups.
    if (grouped) c.interaction_constraints = {"0"};
    Grower g(c);
    const auto rows = all_rows(16);
    const auto res = grow(g, f, rows);
    ASSERT_EQ(res.tree.nodes[0].feature_id, 1u);
    // Splitting the children again on feature 1 gains nothing, so under the
    // group they stay leaves.
    EXPECT_EQ(res.tree.nodes[1].is_leaf(), grouped);
    EXPECT_EQ(res.tree.nodes[2].is_leaf(), grouped);
    if (!grouped) {
      EXPECT_EQ(res.tree.nodes[1].feature_id, 0u);
    }
    check_tree(f, res, rows, c);
  }
}

TEST(DepthwiseGrower, SameTreesForAnyThreadCount) {
  // Enough rows for several partition blocks per node and for split
  // histogram work, on 8-bit and on 16-bit bins.
  for (const std::int32_t max_bin : {255, 2000}) {
    SCOPED_TRACE(max_bin);
    const Fixture f = random_fixture(150000, 6, max_bin, 3);
    TreeConfig c;
    c.max_depth = 7;
    c.feature_fraction = 0.8f;
    const auto rows = every_kth(f.n_rows, 5, 0);
    std::vector<GrowResult<DenseTree>> results;
    for (const int threads : {1, 2, 8}) {
      test::ThreadsGuard guard(threads);
      // A fresh Grower per thread count restarts the feature sampling, so the first and second
      // trees are comparable between thread counts.
      Grower g(c);
      results.push_back(grow(g, f, rows));
      results.push_back(grow(g, f, all_rows(f.n_rows)));  // second tree: next feature sample
    }
    // The later results are compared with the one-thread trees, so this raw-row check also vouches
    // for those that match results[0].
    check_tree(f, results[0], rows, c);
    for (std::size_t i = 2; i < results.size(); ++i) {
      SCOPED_TRACE(i);
      // Each thread count adds two results, so even positions hold first trees and odd ones second
      // trees. Index i % 2 picks the one-thread tree of the same kind; for example, result 5 is
      // compared with result 1.
      const auto& a = results[i % 2];
      const auto& b = results[i];
      ASSERT_EQ(a.tree.nodes.size(), b.tree.nodes.size());
      bool same_nodes = true;
      for (std::size_t n = 0; n < a.tree.nodes.size(); ++n) {
        // Comparing bytes is stricter than ==, which would accept 0.0 against -0.0.
        same_nodes = same_nodes && a.tree.nodes[n].feature_id == b.tree.nodes[n].feature_id &&
                     std::memcmp(&a.tree.nodes[n].threshold_or_value, &b.tree.nodes[n].threshold_or_value, 4) == 0 &&
                     a.tree.nodes[n].default_left == b.tree.nodes[n].default_left;
      }
      EXPECT_TRUE(same_nodes);
      EXPECT_EQ(std::memcmp(a.tree.gains.data(), b.tree.gains.data(), a.tree.gains.size() * 4), 0);
      EXPECT_EQ(a.tree.covers, b.tree.covers);
      EXPECT_EQ(std::memcmp(a.row_values.data(), b.row_values.data(), a.row_values.size() * 4), 0);
      EXPECT_EQ(a.row_leaves, b.row_leaves);
    }
  }
}

TEST(DepthwiseGrower, RecycledBuffersAreReused) {
  const Fixture f = random_fixture(500, 3, 16, 2);
  TreeConfig c;
  Grower g(c);
  const auto rows = all_rows(f.n_rows);
  auto first = grow(g, f, rows);
  // The addresses are taken before the move, as a moved-from vector no longer owns the buffer.
  // Moving hands the allocation over unchanged, so equal addresses later prove that nothing was
  // reallocated.
  const float* values = first.row_values.data();
  const std::uint32_t* leaves = first.row_leaves.data();
  g.recycle(std::move(first.row_values), std::move(first.row_leaves));
  const auto second = grow(g, f, rows);
  EXPECT_EQ(second.row_values.data(), values);
  EXPECT_EQ(second.row_leaves.data(), leaves);
  // Taking the buffers must leave the grower's store empty, otherwise a later tree could be given
  // memory that this result now owns.
  EXPECT_TRUE(g.recycled.row_values.empty());
  // The reused buffers still held the first tree's outputs, so a full check shows they were
  // overwritten.
  check_tree(f, second, rows, c);
}

TEST(DepthwiseGrower, HostGrowerIsNeverResident) {
  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  Grower g(small_config());
  std::vector<float> scores(8, 0.0f);
  EXPECT_FALSE(g.resident_begin(f.dataset, DeviceObjectiveKind::squared_error, scores, 0.1f));
  EXPECT_FALSE(g.resident());
  // Ending without a successful begin is accepted here and must not change the state.
  g.resident_end(scores);
  EXPECT_FALSE(g.resident());
}

TEST(DepthwiseGrower, RefusesBadArguments) {
  TreeConfig bad;
  bad.interaction_constraints = {"0,x"};
  // Braces are needed: with parentheses the statement would declare a variable named bad instead
  // of constructing from it. The exception comes from the constructor, before any data is seen.
  EXPECT_THROW(Grower{bad}, std::invalid_argument);

  const Fixture f = eight_rows({-1, -1, -1, -1, 1, 1, 1, 1});
  Grower g(small_config());
  // Eight rows have ids 0 to 7, so 8 is the first id out of range.
  const std::vector<std::uint32_t> beyond = {0, 8};
  EXPECT_THROW(grow(g, f, beyond), std::invalid_argument);
  // Every id is checked, not only the last: rows out of order, repeated, or
  // beyond the dataset ahead of an in-range last id.
  const std::vector<std::vector<std::uint32_t>> bad_rows = {{9, 3}, {3, 1}, {2, 2}};
  for (const auto& bad_ids : bad_rows) {
    // EXPECT_THROW checks just the type, so the exception is caught by hand to compare its text,
    // which ends with the dataset's row count.
    try {
      grow(g, f, bad_ids);
      ADD_FAILURE() << "accepted bad rows";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DepthwiseGrower::grow: sampled rows must be ascending, distinct and below 8");
    }
  }
  const std::vector<float> short_grad(7, 0.0f);
  const auto rows = all_rows(8);
  // Calls the member directly, in order to pass a gradient array one entry shorter than the
  // dataset.
  EXPECT_THROW(g.grow(f.dataset, short_grad, f.hess, rows), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Steps on their own.

TEST(GrowerSteps, CommitSplitNodeAppendsAPair) {
  const Fixture f = eight_rows({0, 0, 0, 0, 0, 0, 0, 0});
  // Five nodes already exist and node 3 is the one to split, so the new pair must land at ids 5
  // and 6.
  std::vector<DenseTree::Node> nodes(5);
  std::vector<std::uint16_t> bins(5, 0);
  std::vector<float> gains(5, 0.0f), covers(5, 1.0f);
  SplitOutput s;
  s.feature = 0;
  s.bin = 2;
  s.gain = 1.25;
  s.default_left = false;
  s.valid = true;
  const std::uint64_t ids = commit_split_node(nodes, bins, gains, covers, f.dataset, 3, s);
  // The return value packs both child ids into 64 bits, with the right id in the upper half and
  // the left id in the lower half.
  EXPECT_EQ(ids, (std::uint64_t{6} << 32) | 5u);
  ASSERT_EQ(nodes.size(), 7u);
  EXPECT_EQ(nodes[3].feature_id, 0u);
  EXPECT_EQ(nodes[3].threshold_or_value, 2.5f);
  EXPECT_EQ(nodes[3].left, 5u);
  EXPECT_EQ(nodes[3].right, 6u);
  EXPECT_FALSE(nodes[3].default_left);
  EXPECT_TRUE(nodes[5].is_leaf() && nodes[6].is_leaf());
  EXPECT_EQ(bins[3], 2u);
  EXPECT_EQ(gains[3], 1.25f);
  EXPECT_EQ(covers.size(), 7u);
  // Existing covers were set to 1, so a 0 here shows that the new entry starts empty instead of
  // copying an old one.
  EXPECT_EQ(covers[6], 0.0f);
}

TEST(GrowerSteps, EqualChildrenDeriveTheRightOne) {
  const Fixture f = eight_rows({0.5f, -1.5f, 2.0f, 4.0f, -3.0f, 0.25f, 1, 1});
  const CpuHistogramEngine engine;
  const std::vector<std::uint32_t> features = {0};
  SplitInput parent;
  // Rows 6 and 7 are left out, so the totals below must come from the node's rows and not from the
  // whole dataset.
  parent.rows = {0, 1, 2, 3, 4, 5};
  engine.populate(f.dataset, f.grad, f.hess, parent, features);
  PendingSplit p;
  p.left.rows = {0, 2, 4};
  p.right.rows = {1, 3, 5};
  // The parent's histograms move into the pending split, so that a child's cells can be obtained
  // as the parent's minus the sibling's.
  p.parent_histograms = std::move(parent.histograms);
  LevelPlan plan;
  DeferredSplit& d = plan.splits.emplace_back();
  d.children = std::move(p);
  LevelStepHost::host_build_children(engine, f.dataset, f.grad, f.hess, features, plan);
  const PendingSplit& done = plan.splits[0].children;

  SplitInput direct;
  direct.rows = {1, 3, 5};
  engine.populate(f.dataset, f.grad, f.hess, direct, features);
  ASSERT_EQ(done.right.histograms.size(), 1u);
  ASSERT_EQ(done.right.histograms[0].size(), direct.histograms[0].size());
  for (std::size_t b = 0; b < direct.histograms[0].size(); ++b) {
    // The gradients are multiples of 0.25 and small, so subtraction is exact in float and a
    // derived histogram must equal one built directly from rows 1, 3 and 5.
    EXPECT_EQ(done.right.histograms[0][b].grad, direct.histograms[0][b].grad) << b;
    EXPECT_EQ(done.right.histograms[0][b].hess, direct.histograms[0][b].hess) << b;
  }
  EXPECT_EQ(done.left.sum_count, 3u);
  EXPECT_EQ(done.right.sum_count, 3u);
  // The left rows sum to -0.5 and the right ones to 2.75, which together make the parent's 2.25.
  EXPECT_EQ(done.left.sum_grad, 0.5f + 2.0f - 3.0f);
  EXPECT_EQ(done.right.sum_grad, -1.5f + 4.0f + 0.25f);
  EXPECT_EQ(done.right.sum_hess, 3.0f);
}

TEST(GrowerSteps, PartitionIsStableAcrossBlocks) {
  const Fixture f = random_fixture(140000, 2, 255, 9);
  // The parents hold 140000 rows, 20000 rows and none, so one plan mixes large, smaller and empty
  // nodes.
  const std::vector<std::vector<std::uint32_t>> parents = {every_kth(f.n_rows, 1, 0), every_kth(f.n_rows, 7, 3),
                                                           {}};
  const SplitOutput splits[] = {{1.0, 0, 100, true, true}, {1.0, 1, 10, false, true}, {1.0, 0, 5, true, true}};
  for (const int threads : {1, 8}) {
    test::ThreadsGuard guard(threads);
    // The plan is rebuilt for each thread count because partitioning empties the parents' row
    // lists.
    LevelPlan copy;
    for (std::size_t s = 0; s < 3; ++s) {
      DeferredSplit& d = copy.splits.emplace_back();
      d.parent.rows.assign(parents[s].begin(), parents[s].end());
      d.split = splits[s];
      d.left_id = static_cast<std::uint32_t>(10 + 2 * s);
      d.right_id = d.left_id + 1;
    }
    LevelStepHost::host_partition(f.dataset, copy);
    for (std::size_t s = 0; s < 3; ++s) {
      RowList left, right;  // what the partition should give
      // A feature's last bin is reserved for missing values.
      const std::uint32_t missing = static_cast<std::uint32_t>(f.dataset.n_bins(splits[s].feature)) - 1;
      f.dataset.visit_bins(splits[s].feature, [&](auto bins) {
        for (const std::uint32_t r : parents[s]) {
          const std::uint32_t b = bins[r];
          // The missing bin must be tested first: it has the highest number, so the plain
          // comparison would ignore default_left and send it right.
          const bool go = b == missing ? splits[s].default_left : b <= splits[s].bin;
          (go ? left : right).push_back(r);
        }
      });
      const DeferredSplit& d = copy.splits[s];
      // List equality includes order, so this also requires that rows keep their parent's order
      // when blocks are filled by different threads.
      EXPECT_EQ(d.children.left.rows, left);
      EXPECT_EQ(d.children.right.rows, right);
      EXPECT_EQ(d.children.left.node_id, d.left_id);
      EXPECT_EQ(d.children.right.node_id, d.right_id);
      EXPECT_TRUE(d.parent.rows.empty());
      // Zero capacity means the memory was given back, which clearing the list alone would not do.
      EXPECT_EQ(d.parent.rows.capacity(), 0u);
    }
  }
}

TEST(GrowerSteps, OneSidedSplitsAreCancelled) {
  const Fixture f = eight_rows({-4, -4, -1, -1, 1, 1, 4, 4});
  const TreeConfig c = small_config();
  const CpuHistogramEngine engine;
  const std::vector<std::uint32_t> features = {0};
  std::vector<DenseTree::Node> nodes(7);
  // The gains, values and leaf ids start at marker numbers, so entries the step leaves alone can
  // be told from those it writes.
  std::vector<float> gains(7, 3.0f);
  std::vector<float> values(8, -1.0f);
  std::vector<std::uint32_t> leaves(8, 99);
  std::size_t n_leaves = 0;

  LevelPlan plan;
  // Split 0 (node 1): every row went right. Split 1 (node 2): two-sided.
  for (std::uint32_t node : {1u, 2u}) {
    DeferredSplit& d = plan.splits.emplace_back();
    d.parent.node_id = node;
    d.parent.rows = node == 1 ? RowList{0, 1, 2, 3} : RowList{4, 5, 6, 7};
    engine.populate(f.dataset, f.grad, f.hess, d.parent, features);
    d.parent.sum_grad = node == 1 ? -10.0f : 10.0f;
    d.parent.sum_hess = 4.0f;
    d.parent.sum_count = 4;
    d.children.parent_histograms = std::move(d.parent.histograms);
    // A moved-from container has no guaranteed contents, so it is cleared explicitly.
    d.parent.histograms.clear();
    d.left_id = node == 1 ? 3 : 5;
    d.right_id = d.left_id + 1;
    if (node == 1) {
      // The whole row list goes to the right child and the left one stays empty, which is what
      // makes this split one-sided.
      d.children.right.rows = std::move(d.parent.rows);
    } else {
      d.children.left.rows = {4, 5};
      d.children.right.rows = {6, 7};
    }
    d.parent.rows.clear();
  }
  plan.splits[0].parent.upper_bound = 1.5;  // the leaf keeps its parent's bounds

  // The step drops split 0 from the plan, turns its node back into a leaf and writes the outputs
  // of that node's rows. The two-sided split stays for the next step.
  cancel_one_sided_splits(c, plan, nodes, gains, n_leaves, values, leaves);
  ASSERT_EQ(plan.splits.size(), 1u);
  EXPECT_EQ(plan.splits[0].parent.node_id, 2u);
  EXPECT_TRUE(nodes[1].is_leaf());
  EXPECT_EQ(nodes[1].threshold_or_value, 1.5f);  // 10 / 5 = 2, clamped
  EXPECT_EQ(gains[1], 0.0f);
  EXPECT_EQ(gains[2], 3.0f);
  EXPECT_EQ(n_leaves, 1u);
  // The parent's row list is already empty, so these rows can only be found through the child that
  // received them. Rows 4 to 7 keep the marker because their split goes on.
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{1, 1, 1, 1, 99, 99, 99, 99}));
  EXPECT_EQ(values[0], 1.5f);
}

}  // namespace
}  // namespace tavrel
