// The round's building blocks on their own: the per-row loops, the binned
// tree contribution, leaf renewal and the divergence check in the form the
// model predicts.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "booster/dart.hpp"
#include "booster/leaf_renewal.hpp"
#include "booster/prediction.hpp"
#include "booster/prediction_guard.hpp"
#include "booster/round_loops.hpp"
#include "booster/softmax.hpp"
#include "booster/train_contribution.hpp"
#include "booster_test_util.hpp"
#include "data_test_util.hpp"

namespace tavrel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> ramp(std::size_t n, float scale, float offset) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 37) % 101) * scale + offset;
  return v;
}

// ---- row loops ----

TEST(RoundLoops, ArithmeticAndSameBitsForEveryThreadCount) {
  const std::size_t n = 1003;
  const auto contrib = ramp(n, 0.173f, -3.1f);
  const auto values = ramp(n, -0.0917f, 1.3f);
  const auto weights = ramp(n, 0.031f, -0.5f);
  const float lr = 0.1f, init = 0.7f, new_w = 0.47619051f, old_w = 0.95238101f;

  std::vector<std::vector<float>> results;
  for (const int threads : {1, 2, 8}) {
    test::ThreadsGuard guard(threads);
    std::vector<float> scores(n), grad = ramp(n, 0.5f, -20.0f), hess = ramp(n, 0.01f, 0.1f);
    internal::seed_train_scores(scores, contrib, lr, init);
    for (std::size_t i = 0; i < n; ++i) {
      const float p = lr * contrib[i];
      ASSERT_EQ(scores[i], p + init);
    }
    std::vector<float> before = scores;
    ASSERT_TRUE(internal::update_train_scores(scores, values, lr));
    for (std::size_t i = 0; i < n; ++i) {
      const float p = lr * values[i];
      ASSERT_EQ(scores[i], before[i] + p);
    }
    before = scores;
    ASSERT_TRUE(internal::subtract_dropped_scores(scores, contrib, lr));
    for (std::size_t i = 0; i < n; ++i) {
      const float p = lr * contrib[i];
      ASSERT_EQ(scores[i], before[i] - p);
    }
    before = scores;
    ASSERT_TRUE(internal::reweight_train_scores(scores, values, contrib, new_w, old_w, lr));
    for (std::size_t i = 0; i < n; ++i) {
      const float a = new_w * values[i], b = old_w * contrib[i], s = a + b, p = s * lr;
      ASSERT_EQ(scores[i], p + before[i]);
    }
    const auto g0 = grad, h0 = hess;
    internal::apply_row_weights(grad, hess, weights);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(grad[i], weights[i] * g0[i]);
      ASSERT_EQ(hess[i], weights[i] * h0[i]);
    }
    scores.insert(scores.end(), grad.begin(), grad.end());
    results.push_back(scores);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST(RoundLoops, EdgeValues) {
  // 0.1f * 3 rounds to the float 0.3f, so the subtraction gives exactly 0;
  // a fused multiply-subtract would leave 2^-27.
  std::vector<float> s = {0.3f};
  const std::vector<float> c = {3.0f};
  EXPECT_TRUE(internal::subtract_dropped_scores(s, c, 0.1f));
  EXPECT_EQ(s[0], 0.0f);

  // A zero weight zeroes a finite gradient and turns an infinite one into NaN.
  std::vector<float> g = {5.0f, kInf}, h = {1.0f, 1.0f};
  const std::vector<float> w = {0.0f, 0.0f};
  internal::apply_row_weights(g, h, w);
  EXPECT_EQ(g[0], 0.0f);
  EXPECT_TRUE(std::isnan(g[1]));

  // Empty vectors: nothing happens.
  std::vector<float> none;
  EXPECT_TRUE(internal::update_train_scores(none, none, 0.5f));
  internal::apply_row_weights(none, none, none);
}

// Each score update reports whether it took a finite score to one that is
// not: an overflow of the sum, or of the product alone (a finite leaf times
// the learning rate), or a NaN leaf; a score that was infinite already (where
// logloss labels of one class start) is none. The same on any thread count.
TEST(RoundLoops, UpdatesReportScoresTurnedNonFinite) {
  constexpr float kMax = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    float score, value;
    bool finite;
  };
  const Case cases[] = {
      {"the largest float", 1e38f, 1.2e38f, true},
      {"the sum overflows", 3e38f, 1e38f, false},
      {"the product overflows", 0.0f, kMax, false},
      {"a NaN leaf", 1.0f, std::numeric_limits<float>::quiet_NaN(), false},
      {"infinite already", -kInf, 1.0f, true},
  };
  const std::size_t n = 1003, row = 777;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int threads : {1, 2, 8}) {
      test::ThreadsGuard guard(threads);
      std::vector<float> scores(n, 1.0f), values(n, 0.5f);
      scores[row] = c.score;
      values[row] = c.value;
      EXPECT_EQ(internal::update_train_scores(scores, values, 2.0f), c.finite);
      scores[row] = c.score;
      EXPECT_EQ(internal::subtract_dropped_scores(scores, values, -2.0f), c.finite);
      scores[row] = c.score;
      EXPECT_EQ(internal::reweight_train_scores(scores, values, std::vector<float>(n, 0.0f), 1.0f, 0.5f, 2.0f),
                c.finite);
      std::vector<float> classes(3 * n, 1.0f);
      classes[3 * row + 2] = c.score;
      EXPECT_EQ(internal::update_class_scores(classes, 3, 2, values, 2.0f), c.finite);
      EXPECT_TRUE(internal::update_class_scores(classes, 3, 1, std::vector<float>(n, 0.5f), 1.0f)) << "class 1";
    }
  }
}

// ---- binned tree contribution ----

DenseTree two_level_tree() {
  // root: feature 0 <= 2.0 (a cut), NaN right; left: feature 1 <= 0.5, NaN left.
  std::vector<DenseTree::Node> nodes(5);
  nodes[0] = {0, 2.0f, 1, 2, false};
  nodes[1] = {1, 0.5f, 3, 4, true};
  nodes[2].threshold_or_value = 0.25f;
  nodes[3].threshold_or_value = -1.5f;
  nodes[4].threshold_or_value = 2.0f;
  return DenseTree(std::move(nodes), {2, 3}, {}, {});
}

TEST(TrainContribution, AgreesWithRawRoutingOnCutThresholds) {
  auto fx = test::make_fixture(test::labels_for(false, 40));
  const DenseTree dense = two_level_tree();
  const ObliviousTree obl({{0, 3.0f, true}, {1, 0.5f, false}}, {1.0f, -2.0f, 4.0f, 0.5f}, {}, {});
  for (const int threads : {1, 2, 8}) {
    test::ThreadsGuard guard(threads);
    std::vector<float> binned(40, 0.0f), raw(40, 0.0f);
    internal::accumulate_train_contribution(dense, fx->dataset, binned);
    dense.predict(fx->matrix(), raw);
    EXPECT_EQ(binned, raw);
    std::fill(binned.begin(), binned.end(), 0.0f);
    std::fill(raw.begin(), raw.end(), 0.0f);
    internal::accumulate_train_contribution(obl, fx->dataset, binned);
    obl.predict(fx->matrix(), raw);
    EXPECT_EQ(binned, raw);
    // Listed rows, in any order and repeated, get their own rows' values.
    const std::vector<std::uint32_t> rows = {39, 0, 7, 7, 3, 22};
    std::vector<float> listed(rows.size(), 1.0f), expected(rows.size());
    internal::accumulate_train_contribution(obl, fx->dataset, rows, listed);
    for (std::size_t k = 0; k < rows.size(); ++k) expected[k] = 1.0f + raw[rows[k]];
    EXPECT_EQ(listed, expected);
    std::fill(raw.begin(), raw.end(), 0.0f);
    dense.predict(fx->matrix(), raw);
    std::fill(listed.begin(), listed.end(), 1.0f);
    internal::accumulate_train_contribution(dense, fx->dataset, rows, listed);
    for (std::size_t k = 0; k < rows.size(); ++k) expected[k] = 1.0f + raw[rows[k]];
    EXPECT_EQ(listed, expected);
  }
}

// Single rows routed by their bins.
TEST(TrainContribution, BinRules) {
  // Feature 0 values: 0.5 (bin 0), 1.5 (bin 1), +inf (the top band, bin 3), NaN (the last bin, 4).
  std::vector<float> X = {0.5f, 0.0f, 1.5f, 0.0f, kInf, 0.0f, test::kNaN, 0.0f};
  const std::vector<float> labels(4, 0.0f);
  const BinMappers mappers({BinMapper::from_edges({1.0f, 2.0f, 3.0f}), BinMapper::from_edges({0.5f})}, {"a", "b"});
  const Dataset ds = Dataset::bin(FeatureMatrix(X.data(), 4, 2), labels, mappers, DataConfig{}, nullptr, {});
  auto route = [&](float threshold, bool default_left) {
    std::vector<DenseTree::Node> nodes(3);
    nodes[0] = {0, threshold, 1, 2, default_left};
    nodes[1].threshold_or_value = 1.0f;  // left
    nodes[2].threshold_or_value = 0.0f;  // right
    std::vector<float> out(4, 0.0f);
    internal::accumulate_train_contribution(DenseTree(std::move(nodes), {1, 2}, {}, {}), ds, out);
    return out;
  };
  // Threshold below the first cut: bin 0, so 0.5 goes left; the raw rule would agree here.
  EXPECT_EQ(route(-7.0f, false), (std::vector<float>{1, 0, 0, 0}));
  // A threshold equal to a cut takes that cut's bin: 2.0 is cut 1.
  EXPECT_EQ(route(2.0f, false), (std::vector<float>{1, 1, 0, 0}));
  // Between cuts: 1.2 rounds up to cut 1 (2.0), unlike raw routing of 1.5.
  EXPECT_EQ(route(1.2f, false), (std::vector<float>{1, 1, 0, 0}));
  // The last bin follows default_left; +inf goes right of every finite
  // threshold and left of +inf, as raw routing sends it.
  EXPECT_EQ(route(2.0f, true), (std::vector<float>{1, 1, 0, 1}));
  EXPECT_EQ(route(kInf, false), (std::vector<float>{1, 1, 1, 0}));
}

// Trees a continuation follows by bins must split on the rows' own cuts
// (or at +inf): any other threshold sends one bin's rows both ways, and so
// does the top band's edge where it is finite (FLT_MAX): +inf, which
// prediction sends right of it, is binned into that band. Where +inf has a
// bin of its own (fitted on values with FLT_MAX and +inf), FLT_MAX parts the
// bins. The thresholds that pass route every row by bins as by its values.
TEST(TrainContribution, ThresholdsMustBeCutsOfTheRows) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr std::size_t kRows = 3;
  const std::vector<float> X = {0.5f, 0.0f, kInf, 1.5f, kInf, 1.0f, kInf, 0.25f, kMax};
  const std::vector<float> labels(kRows, 0.0f);
  const BinMapper own_inf_bin = BinMapper::from_sample({1.0f, kMax, kInf}, BinMapperConfig{});
  ASSERT_EQ(own_inf_bin.cuts, (std::vector<float>{1.0f, kMax, kInf, kInf}));
  const BinMappers mappers({BinMapper::from_edges({1.0f, 2.0f, 3.0f}), BinMapper::from_edges({0.5f}), own_inf_bin},
                           {"a", "b", "c"});
  const Dataset ds = Dataset::bin(FeatureMatrix(X.data(), kRows, 3), labels, mappers, DataConfig{}, nullptr, {});
  const struct {
    std::uint32_t feature;
    float threshold;
    bool followed;
  } cases[] = {{0, 2.0f, true},   {1, 0.5f, true},   {0, kInf, true},   {0, 1.2f, false},
               {0, -7.0f, false}, {1, 0.25f, false}, {0, test::kNaN, false}, {0, kMax, false},
               {1, kMax, false},  {2, kMax, true},   {2, 1.0f, true},   {2, kInf, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.feature) + " at " + std::to_string(c.threshold));
    std::vector<DenseTree::Node> nodes(3);
    nodes[0] = {c.feature, c.threshold, 1, 2, false};
    nodes[1].threshold_or_value = 1.0f;  // left
    nodes[2].threshold_or_value = 0.0f;  // right
    const DenseTree split(std::move(nodes), {1, 2}, {}, {});
    const std::vector<DenseTree> dense = {two_level_tree(), split};
    const std::vector<ObliviousTree> oblivious = {ObliviousTree({{c.feature, c.threshold, false}}, {1.0f, 2.0f}, {}, {})};
    if (c.followed) {
      EXPECT_NO_THROW(internal::check_thresholds_on_cuts(std::span<const DenseTree>(dense), ds));
      EXPECT_NO_THROW(internal::check_thresholds_on_cuts(std::span<const ObliviousTree>(oblivious), ds));
      std::vector<float> by_bins(kRows, 0.0f);
      internal::accumulate_train_contribution(split, ds, by_bins);
      for (std::size_t r = 0; r < kRows; ++r) {
        EXPECT_EQ(by_bins[r], X[r * 3 + c.feature] <= c.threshold ? 1.0f : 0.0f) << "row " << r;
      }
    } else {
      EXPECT_THROW(internal::check_thresholds_on_cuts(std::span<const DenseTree>(dense), ds), std::invalid_argument);
      EXPECT_THROW(internal::check_thresholds_on_cuts(std::span<const ObliviousTree>(oblivious), ds),
                   std::invalid_argument);
    }
  }
}

TEST(TrainContribution, LeavesOnlyAndAccumulation) {
  auto fx = test::make_fixture(test::labels_for(false, 9));
  std::vector<DenseTree::Node> leaf(1);
  leaf[0].threshold_or_value = 0.75f;
  const DenseTree single(std::move(leaf), {0, 1}, {}, {});
  const ObliviousTree flat({}, {-0.5f}, {}, {});
  std::vector<float> out(10, 1.0f);  // one entry past the rows stays untouched
  internal::accumulate_train_contribution(single, fx->dataset, out);
  internal::accumulate_train_contribution(single, fx->dataset, out);
  internal::accumulate_train_contribution(flat, fx->dataset, out);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(out[i], 1.0f + 0.75f + 0.75f - 0.5f);
  EXPECT_EQ(out[9], 1.0f);

  auto empty = test::make_fixture({});
  std::vector<float> none;
  internal::accumulate_train_contribution(two_level_tree(), empty->dataset, none);
}

TEST(TrainContribution, SixteenBitBins) {
  std::vector<float> edges(300);
  std::iota(edges.begin(), edges.end(), 0.0f);
  const std::size_t n = 700;
  std::vector<float> X(n), labels(n, 0.0f);
  for (std::size_t r = 0; r < n; ++r) X[r] = r % 13 == 0 ? test::kNaN : static_cast<float>(r % 311) - 0.5f;
  const BinMappers mappers({BinMapper::from_edges(edges)}, {"a"});
  const Dataset ds = Dataset::bin(FeatureMatrix(X.data(), n, 1), labels, mappers, DataConfig{}, nullptr, {});
  ASSERT_FALSE(ds.u8_bins);
  std::vector<DenseTree::Node> nodes(3);
  nodes[0] = {0, 257.0f, 1, 2, true};
  nodes[1].threshold_or_value = 1.0f;
  nodes[2].threshold_or_value = 3.0f;
  const DenseTree tree(std::move(nodes), {1, 2}, {}, {});
  std::vector<float> binned(n, 0.0f), raw(n, 0.0f);
  internal::accumulate_train_contribution(tree, ds, binned);
  tree.predict(FeatureMatrix(X.data(), n, 1), raw);
  EXPECT_EQ(binned, raw);
}

TEST(TrainContribution, RefusesTreesThatReadOutside) {
  auto fx = test::make_fixture(test::labels_for(false, 5));
  std::vector<float> out(5, 0.0f);
  DenseTree bad_feature = two_level_tree();
  bad_feature.nodes[1].feature_id = 2;
  EXPECT_THROW(internal::accumulate_train_contribution(bad_feature, fx->dataset, out), std::invalid_argument);
  DenseTree bad_child = two_level_tree();
  bad_child.nodes[0].right = 9;
  EXPECT_THROW(internal::accumulate_train_contribution(bad_child, fx->dataset, out), std::invalid_argument);
  const ObliviousTree short_leaves({{0, 2.0f, false}}, {1.0f}, {}, {});
  EXPECT_THROW(internal::accumulate_train_contribution(short_leaves, fx->dataset, out), std::invalid_argument);
  EXPECT_EQ(out, std::vector<float>(5, 0.0f));
}

// ---- leaf renewal ----

// A dense stump: rows with leaf 1 or 2; node 0 a split whose threshold must
// not change.
DenseTree stump(float left, float right) {
  std::vector<DenseTree::Node> nodes(3);
  nodes[0] = {0, 9.0f, 1, 2, false};
  nodes[1].threshold_or_value = left;
  nodes[2].threshold_or_value = right;
  return DenseTree(std::move(nodes), {1, 2}, {}, {});
}

template <class O>
float renew_one_leaf(const O& objective, std::vector<float> residuals) {
  DenseTree tree = stump(100.0f, 200.0f);
  const std::vector<std::uint32_t> leaves(residuals.size(), 1);
  std::vector<float> values(residuals.size(), -1.0f);
  const std::vector<float> scores(residuals.size(), 0.0f);
  internal::renew_leaves(objective, tree, leaves, values, residuals, scores);
  EXPECT_EQ(tree.nodes[2].threshold_or_value, 200.0f);  // no row: keeps its value
  EXPECT_EQ(tree.nodes[0].threshold_or_value, 9.0f);
  for (const float v : values) EXPECT_EQ(v, tree.nodes[1].threshold_or_value);
  return tree.nodes[1].threshold_or_value;
}

TEST(LeafRenewal, WorkedValues) {
  const MAEObjective mae;
  EXPECT_EQ(renew_one_leaf(mae, {1, 2, 3, 10}), 3.0f);
  EXPECT_EQ(renew_one_leaf(mae, {4, 1, 3, 2}), 3.0f);
  EXPECT_EQ(renew_one_leaf(mae, {1, 3}), 3.0f);
  EXPECT_EQ(renew_one_leaf(mae, {-2.5f}), -2.5f);
  EXPECT_EQ(renew_one_leaf(QuantileObjective(0.5f), {1, 3}), 3.0f);
  EXPECT_EQ(renew_one_leaf(QuantileObjective(0.0f), {5, -1, 3}), -1.0f);
  EXPECT_EQ(renew_one_leaf(QuantileObjective(1.0f), {5, -1, 3}), 5.0f);
  EXPECT_EQ(renew_one_leaf(QuantileObjective(0.9f), {10, 0, 9, 1, 8, 2, 7, 3, 6, 4, 5}), 9.0f);
  EXPECT_EQ(renew_one_leaf(HuberObjective(1.0f), {1, 3}), 2.5f);
  EXPECT_EQ(renew_one_leaf(HuberObjective(2.0f), {1, 3}), 2.0f);
  EXPECT_EQ(renew_one_leaf(HuberObjective(5.0f), {1, 3}), 2.0f);
  EXPECT_EQ(renew_one_leaf(HuberObjective(1.0f), {0.25f}), 0.25f);
}

// Residuals are label - score, every row counts once, each leaf from its own
// rows, and an oblivious leaf no row reaches keeps its value.
TEST(LeafRenewal, GroupsRowsByLeaf) {
  const std::vector<float> labels = {5, 1, 7, 2, 9, 3};
  const std::vector<float> scores = {1, 0, 1, 0, 1, 0};  // residuals 4 1 6 2 8 3
  const std::vector<std::uint32_t> leaves = {0, 3, 0, 3, 0, 3};
  ObliviousTree tree({{0, 1.0f, false}, {1, 1.0f, false}}, {10, 20, 30, 40}, {}, {});
  std::vector<float> values(6, 0.0f);
  internal::renew_leaves(MAEObjective(), tree, leaves, values, labels, scores);
  EXPECT_EQ(tree.leaves, (std::vector<float>{6, 20, 30, 2}));
  EXPECT_EQ(values, (std::vector<float>{6, 2, 6, 2, 6, 2}));

  // No rows: nothing changes.
  std::vector<float> none;
  internal::renew_leaves(MAEObjective(), tree, {}, none, {}, {});
  EXPECT_EQ(tree.leaves, (std::vector<float>{6, 20, 30, 2}));
}

// With weights, each leaf takes the weighted statistic of its rows; a leaf
// that only rows of weight 0 reach keeps the grower's value (its rows too),
// as one that no row reaches does.
TEST(LeafRenewal, WeightedRows) {
  const std::vector<float> labels = {5, 1, 7, 2, 9, 3, 40};
  const std::vector<float> scores = {1, 0, 1, 0, 1, 0, 0};  // residuals 4 1 6 2 8 3 40
  const std::vector<float> weights = {1, 0, 5, 1, 1, 2, 0};
  const std::vector<std::uint32_t> leaves = {0, 3, 0, 3, 0, 3, 1};
  ObliviousTree tree({{0, 1.0f, false}, {1, 1.0f, false}}, {10, 20, 30, 40}, {}, {});
  std::vector<float> values = {0, 0, 0, 0, 0, 0, 20};
  internal::renew_leaves(MAEObjective(), tree, leaves, values, labels, scores, weights);
  // Leaf 0: 4, 6 (weight 5), 8: the weighted median 6. Leaf 3: 1 (weight 0),
  // 2, 3 (weight 2): 3. Leaf 1: one row of weight 0, not renewed.
  EXPECT_EQ(tree.leaves, (std::vector<float>{6, 20, 30, 3}));
  EXPECT_EQ(values, (std::vector<float>{6, 3, 6, 3, 6, 3, 20}));

  // Unit weights renew as no weights do.
  ObliviousTree plain({{0, 1.0f, false}, {1, 1.0f, false}}, {10, 20, 30, 40}, {}, {});
  std::vector<float> plain_values(7, 0.0f);
  internal::renew_leaves(HuberObjective(1.5f), plain, leaves, plain_values, labels, scores);
  ObliviousTree unit({{0, 1.0f, false}, {1, 1.0f, false}}, {10, 20, 30, 40}, {}, {});
  std::vector<float> unit_values(7, 0.0f);
  internal::renew_leaves(HuberObjective(1.5f), unit, leaves, unit_values, labels, scores,
                         std::vector<float>(7, 1.0f));
  EXPECT_EQ(plain.leaves, unit.leaves);
  EXPECT_EQ(plain_values, unit_values);

  // Weights shorter than the rows are refused before any change.
  EXPECT_THROW(internal::renew_leaves(MAEObjective(), tree, leaves, values, labels, scores,
                                      std::vector<float>{1, 1}),
               std::invalid_argument);
  EXPECT_EQ(tree.leaves, (std::vector<float>{6, 20, 30, 3}));

  // A leaf counts its rows in the unit of all the training rows, the
  // smallest positive weight 0.25 of leaf 1: leaf 0's rows of weight 0.5 act
  // as the residuals 0, 0, 10, 10, 20, 20, whose 0.25 quantile has rank
  // llround(1.25) = 1. Any scale of the weights gives the same leaves.
  for (const float c : {1.0f, 1024.0f, 3.0f}) {
    SCOPED_TRACE(c);
    ObliviousTree q({{0, 1.0f, false}}, {0, 0}, {}, {});
    std::vector<float> q_values(4, 0.0f);
    internal::renew_leaves(QuantileObjective(0.25f), q, std::vector<std::uint32_t>{0, 0, 0, 1}, q_values,
                           std::vector<float>{20, 0, 10, 7}, std::vector<float>(4, 0.0f),
                           std::vector<float>{0.5f * c, 0.5f * c, 0.5f * c, 0.25f * c});
    EXPECT_EQ(q.leaves, (std::vector<float>{0, 7}));
  }
}

TEST(LeafRenewal, RefusesBadLeavesBeforeChanging) {
  DenseTree tree = stump(1.0f, 2.0f);
  const std::vector<std::uint32_t> leaves = {1, 3};
  std::vector<float> values = {7.0f, 8.0f};
  const std::vector<float> y = {1.0f, 2.0f}, s = {0.0f, 0.0f};
  EXPECT_THROW(internal::renew_leaves(MAEObjective(), tree, leaves, values, y, s), std::out_of_range);
  EXPECT_EQ(tree.nodes[1].threshold_or_value, 1.0f);
  EXPECT_EQ(values, (std::vector<float>{7.0f, 8.0f}));
  const std::vector<float> short_labels = {1.0f};
  EXPECT_THROW(internal::renew_leaves(MAEObjective(), tree, std::vector<std::uint32_t>{1, 2}, values, short_labels, s),
               std::invalid_argument);
}

// Under monotone constraints the bounds are built from the renewed values,
// from the root down: a node's value is the renewal of all its rows, the
// mid-point of a constrained split's two children's values bounds them, and
// each leaf's renewal is clamped into its bounds. The tree: node 0 splits
// feature 0 into nodes 1 and 2; node 1 splits feature 1 into leaves 3 and 4,
// node 2 feature 0 into leaves 5 and 6; leaves 7 and 8 are unreachable (a
// cancelled split's). Residuals: leaf 3 {8, 9, 10}, leaf 4 {0, 1, 2}, leaf
// 5 {2, 3, 4}, leaf 6 {6, 7}; so node 1 {0, 1, 2, 8, 9, 10} and node 2
// {2, 3, 4, 6, 7}.
TEST(LeafRenewal, BoundsArePushedDownFromRenewedValues) {
  DenseTree shape;
  {
    std::vector<DenseTree::Node> nodes(9);
    nodes[0] = {0, 0.5f, 1, 2, false};
    nodes[1] = {1, 0.5f, 3, 4, false};
    nodes[2] = {0, 1.5f, 5, 6, true};
    for (std::size_t l = 3; l < 9; ++l) nodes[l].threshold_or_value = 100.0f + static_cast<float>(l);
    shape = DenseTree(std::move(nodes), {2, 4}, {}, {});
  }
  // The last row (leaf 4, residual -100) is in the weighted cases only.
  const std::vector<std::uint32_t> all_leaves = {3, 4, 5, 6, 3, 4, 5, 6, 3, 4, 5, 4};
  const std::vector<float> all_labels = {8, 0, 2, 6, 9, 1, 3, 7, 10, 2, 4, -100};
  // Weight 0 for leaf 6's rows and the last row: node 2 renews to 3 and
  // leaf 6 has no value (0).
  const std::vector<float> weights = {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0};
  struct Case {
    const char* name;
    float alpha;  // quantile's; mae when negative
    std::vector<std::int32_t> monotone;
    bool weighted;
    std::array<float, 4> leaves;  // 3, 4, 5, 6
  };
  const std::vector<Case> cases = {
      // No constraint: each leaf its own median.
      {"none", -1, {0, 0}, false, {9, 1, 3, 7}},
      // Root: 8 | 4, mid 6; node 2 in [6, inf): 6 | 7, mid 6.5.
      {"rising", -1, {1}, false, {6, 1, 6, 7}},
      // Root: 8 | 4, mid 6, left in [6, inf); node 2 in (-inf, 6]: 3 | 6, mid 4.5.
      {"falling", -1, {-1, 0}, false, {9, 6, 4.5f, 4.5f}},
      // Only node 1 is constrained: 9 | 1, mid 5.
      {"second feature", -1, {0, 1}, false, {5, 5, 3, 7}},
      // Largest residuals: root 10 | 7, mid 8.5; node 2 in [8.5, inf): 8.5 | 8.5.
      {"quantile 1", 1, {1, 0}, false, {8.5f, 2, 8.5f, 8.5f}},
      // Root 8 | 3, mid 5.5; node 2 in [5.5, inf): 5.5 | 5.5 (0 clamped).
      {"weighted", -1, {1, 0}, true, {5.5f, 1, 5.5f, 5.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.weighted ? all_leaves.size() : all_leaves.size() - 1;
    const std::span<const std::uint32_t> leaves(all_leaves.data(), n);
    const std::span<const float> labels(all_labels.data(), n);
    const std::vector<float> scores(n, 0.0f);
    const std::span<const float> w = c.weighted ? std::span<const float>(weights) : std::span<const float>();
    DenseTree tree = shape;
    std::vector<float> values(n, -1.0f);
    if (c.alpha < 0) {
      internal::renew_leaves(MAEObjective(), tree, leaves, values, labels, scores, w, c.monotone);
    } else {
      internal::renew_leaves(QuantileObjective(c.alpha), tree, leaves, values, labels, scores, w, c.monotone);
    }
    EXPECT_EQ((std::array<float, 4>{tree.nodes[3].threshold_or_value, tree.nodes[4].threshold_or_value,
                                    tree.nodes[5].threshold_or_value, tree.nodes[6].threshold_or_value}),
              c.leaves);
    EXPECT_EQ(tree.nodes[7].threshold_or_value, 107.0f);
    EXPECT_EQ(tree.nodes[8].threshold_or_value, 108.0f);
    for (std::size_t v = 0; v < 3; ++v) EXPECT_EQ(tree.nodes[v].threshold_or_value, shape.nodes[v].threshold_or_value);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(values[i], tree.nodes[leaves[i]].threshold_or_value) << i;
  }

  // Children that do not form a tree from node 0, and a constraint with an
  // oblivious tree, are refused before any change.
  const std::vector<float> scores(all_leaves.size() - 1, 0.0f);
  std::vector<float> values(scores.size(), -1.0f);
  const std::span<const std::uint32_t> leaves(all_leaves.data(), scores.size());
  const std::span<const float> labels(all_labels.data(), scores.size());
  const std::vector<std::int32_t> rising = {1};
  for (const std::uint32_t child : {0u, 9u}) {
    DenseTree bad = shape;
    bad.nodes[2].right = child;
    EXPECT_THROW(internal::renew_leaves(MAEObjective(), bad, leaves, values, labels, scores, {}, rising),
                 std::invalid_argument);
    EXPECT_EQ(bad.nodes[3].threshold_or_value, 103.0f);
  }
  ObliviousTree oblivious({{0, 1.0f, false}}, {10, 20}, {}, {});
  std::vector<float> two(2, -1.0f);
  EXPECT_THROW(internal::renew_leaves(MAEObjective(), oblivious, std::vector<std::uint32_t>{0, 1}, two,
                                      std::vector<float>{1, 2}, std::vector<float>{0, 0}, {}, rising),
               std::invalid_argument);
  EXPECT_EQ(oblivious.leaves, (std::vector<float>{10, 20}));
  EXPECT_EQ(values, std::vector<float>(scores.size(), -1.0f));
}

// ---- divergence in the form the model predicts ----

// two_level_tree's shape with leaf values `a`, `b`, `c` (node order): rows of
// the fixture reach each of them.
DenseTree leaves_of(float a, float b, float c) {
  DenseTree tree = two_level_tree();
  tree.nodes[2].threshold_or_value = a;
  tree.nodes[3].threshold_or_value = b;
  tree.nodes[4].threshold_or_value = c;
  return tree;
}

// The guard is fed a model round by round and must refuse exactly the round
// after which predict_raw gives a training row, whose prediction was finite
// and not above the ceiling, one that is not: whether its bound settles it
// or the rows do. Values sit at the edges of the float range and of
// poisson's ceiling.
TEST(PredictionGuard, RefusesExactlyTheRoundsAfterWhichPredictOverflows) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr float kCeiling = k_poisson_max_finite_score;
  const float just_over = std::nextafter(kCeiling, kInf) - 80.0f;  // 80 + it rounds above the ceiling
  const std::vector<std::size_t> first{0};
  struct Case {
    const char* name;
    std::vector<DenseTree> trees;  // the last one is the round checked
    internal::PredictionForm form;
    internal::RoundScaling scaling;
    bool admitted;
    bool by_rows;  // the bound could not settle it
  };
  const internal::PredictionForm plain{0.5f, 0.1f, kMax};
  const internal::PredictionForm poisson{0.0f, 1.0f, kCeiling};
  const Case cases[] = {
      {"small leaves", {leaves_of(1, -2, 3), leaves_of(-4, 5, 0.5f)}, plain, {}, true, false},
      {"sum at the largest float", {leaves_of(kMax / 2, 1, -1), leaves_of(kMax / 2, 1, 1)}, {0, 1, kMax}, {}, true,
       true},
      {"sum half a unit past it", {leaves_of(kMax / 2, 1, 1), leaves_of(std::nextafter(kMax / 2, kInf), 1, 1)},
       {0, 1, kMax}, {}, false, true},
      // The unscaled sum overflows a factor 1 / learning_rate before
      // learning_rate times it would.
      {"unscaled sum overflows", {leaves_of(2e38f, 1, 1), leaves_of(2e38f, 1, 1)}, {0, 0.01f, kMax}, {}, false, true},
      {"product overflows", {leaves_of(1e38f, 1, 1), leaves_of(1e38f, 1, 1)}, {0, 2, kMax}, {}, false, true},
      {"initial score tips it", {leaves_of(kMax, 1, 1)}, {3e38f, 0.5f, kMax}, {}, false, true},
      {"poisson at the ceiling", {leaves_of(80, 0, 0), leaves_of(kCeiling - 80.0f, 1, 1)}, poisson, {}, true, true},
      {"poisson one unit above", {leaves_of(80, 0, 0), leaves_of(just_over, 1, 1)}, poisson, {}, false, true},
      {"poisson well below", {leaves_of(-50, 40, 1), leaves_of(30, 1, 1)}, poisson, {}, true, false},
      // An infinite initial score (logloss labels of one class) and rows
      // already past the float range do not count.
      {"infinite initial score", {leaves_of(kMax, 1, 1), leaves_of(kMax, 1, 1)}, {kInf, 1, kMax}, {}, true, false},
      {"already overflowed", {leaves_of(kMax, 0, 0), leaves_of(kMax, 0, 0), leaves_of(kMax, 1, 1)}, {0, 1, kMax},
       {}, true, true},
      // DART halves the first and the new tree: the model predicts a finite
      // sum that the unscaled trees would overflow.
      {"dart scaling brings it back",
       {leaves_of(kMax / 2, 1, 1), leaves_of(kMax / 2, 1, 1), leaves_of(kMax / 2, 1, 1)},
       {0, 1, kMax},
       {first, 0.5f, 0.5f, {}},
       true,
       true},
      {"dart scaling past the range",
       {leaves_of(kMax / 2, 1, 1), leaves_of(kMax / 2, 1, 1), leaves_of(kMax / 2, 1, 1)},
       {0, 1, kMax},
       {first, 1.5f, 1.0f, {}},
       false,
       true},
  };
  auto fx = test::make_fixture(test::labels_for(false, 40));
  const std::size_t n = fx->rows();
  // What predict gives the rows for the model of `trees`.
  const auto predicted = [&](const std::vector<DenseTree>& trees, const internal::PredictionForm& form) {
    std::vector<float> out(n);
    internal::predict_raw<DenseTree>(trees, form.init_score, form.learning_rate, fx->matrix(), out);
    return out;
  };
  for (const int threads : {1, 8}) {
    test::ThreadsGuard guard_threads(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      internal::PredictionGuard guard;
      std::vector<DenseTree> model;
      // The rounds before the one checked, as plain rounds the guard follows
      // (the model may already predict inf, as a continued one can).
      for (std::size_t t = 0; t + 1 < c.trees.size(); ++t) {
        guard.admits(std::span<const DenseTree>(model), c.trees[t], fx->dataset, c.form);
        model.push_back(c.trees[t]);
      }
      const std::vector<float> before = predicted(model, c.form);
      std::vector<DenseTree> after_model = model;
      DenseTree added = c.trees.back();
      if (!c.scaling.dropped.empty()) {
        for (const std::size_t d : c.scaling.dropped) internal::scale_leaves(after_model[d], c.scaling.dropped_weight);
        internal::scale_leaves(added, c.scaling.new_weight);
      }
      after_model.push_back(added);
      const std::vector<float> after = predicted(after_model, c.form);
      bool turned = false;
      for (std::size_t r = 0; r < n; ++r) turned = turned || internal::turned_past(before[r], after[r], c.form.ceiling);
      EXPECT_EQ(!turned, c.admitted) << "the case does not show what it names";
      EXPECT_EQ(guard.admits(std::span<const DenseTree>(model), c.trees.back(), fx->dataset, c.form, c.scaling),
                c.admitted);
      EXPECT_EQ(guard.checked_rows(), c.by_rows);
    }
  }
}

// +inf goes right of a finite threshold in the guard's binned routing as in
// predict: two stumps whose left leaves together overflow, and a row that
// goes left at the second only; its +inf at the first must not send it left
// there too, as a missing value with default_left would go.
TEST(PredictionGuard, RoutesInfinityAsPredictDoes) {
  constexpr float kMax = std::numeric_limits<float>::max();
  std::vector<float> X = {0.0f, 1.0f, 1.0f, 0.0f, kInf, 0.0f, 1.0f, 1.0f};
  const std::vector<float> labels(4, 0.0f);
  const BinMappers mappers({BinMapper::from_edges({0.5f}), BinMapper::from_edges({0.5f})}, {"a", "b"});
  const FeatureMatrix matrix(X.data(), 4, 2);
  const Dataset ds = Dataset::bin(matrix, labels, mappers, DataConfig{}, nullptr, {});
  const auto stump_on = [&](std::uint32_t feature) {
    std::vector<DenseTree::Node> nodes(3);
    nodes[0] = {feature, 0.5f, 1, 2, true};
    nodes[1].threshold_or_value = kMax * 0.75f;
    nodes[2].threshold_or_value = 0.0f;
    return DenseTree(std::move(nodes), {1, 2}, {}, {});
  };
  const std::vector<DenseTree> model = {stump_on(0)};
  const internal::PredictionForm form{0.0f, 1.0f, kMax};
  std::vector<float> predicted(4);
  internal::predict_raw<DenseTree>(std::vector<DenseTree>{stump_on(0), stump_on(1)}, form.init_score,
                                   form.learning_rate, matrix, predicted);
  for (const float p : predicted) ASSERT_TRUE(std::isfinite(p));
  internal::PredictionGuard guard;
  EXPECT_TRUE(guard.admits(std::span<const DenseTree>(model), stump_on(1), ds, form));
  EXPECT_TRUE(guard.checked_rows());
}

// A random dense tree of `depth` levels over the mappers' cuts (below the
// top band), with leaves from `leaf`.
template <class Leaf>
DenseTree random_tree(std::mt19937& rng, const BinMappers& mappers, std::size_t depth, Leaf&& leaf) {
  std::vector<DenseTree::Node> nodes;
  const auto grow = [&](auto&& self, std::size_t level) -> std::uint32_t {
    const auto at = static_cast<std::uint32_t>(nodes.size());
    nodes.emplace_back();
    if (level == depth) {
      nodes[at].threshold_or_value = leaf(rng);
      return at;
    }
    const auto f = static_cast<std::uint32_t>(rng() % mappers.size());
    const std::vector<float>& cuts = mappers[f].cuts;
    nodes[at].feature_id = f;
    nodes[at].threshold_or_value = cuts[rng() % (cuts.size() - 2)];
    nodes[at].default_left = rng() % 2 == 0;
    const std::uint32_t left = self(self, level + 1);
    const std::uint32_t right = self(self, level + 1);
    nodes[at].left = left;
    nodes[at].right = right;
    return at;
  };
  grow(grow, 0);
  return DenseTree(std::move(nodes), {depth, std::size_t{1} << depth}, {}, {});
}

// Random trainings, plain and DART rounds mixed, fed to the guard round by
// round: it must decide every round as the rows' predictions over all trees
// say (the old model's, from predict, against the new one's), near poisson's
// ceiling and the float range alike, with DART's weights and with others,
// with the dropped outputs given or not. DART rounds whose enclosures settle
// every row form no row's sum again; rows whose enclosures leave them open
// are formed again, and only those.
TEST(PredictionGuard, DecidesEveryRoundAsTheRowsSumsOverAllTrees) {
  constexpr float kMax = std::numeric_limits<float>::max();
  constexpr std::size_t kRows = 300;
  std::mt19937 data_rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> X(kRows * 3);
  for (float& x : X) x = normal(data_rng);
  for (std::size_t r = 0; r < kRows; r += 17) X[r * 3 + r % 3] = test::kNaN;
  for (std::size_t r = 5; r < kRows; r += 41) X[r * 3 + 1] = kInf;
  const BinMappers mappers({BinMapper::from_edges({-1.0f, -0.2f, 0.0f, 0.4f, 1.5f}), BinMapper::from_edges({0.0f}),
                            BinMapper::from_edges({-2.0f, -0.5f, 0.5f, 0.7f, 0.9f, 1.1f, 2.0f})},
                           {"a", "b", "c"});
  const FeatureMatrix matrix(X.data(), kRows, 3);
  const std::vector<float> labels(kRows, 0.0f);
  const Dataset ds = Dataset::bin(matrix, labels, mappers, DataConfig{}, nullptr, {});

  struct Scenario {
    const char* name;
    internal::PredictionForm form;
    float leaf_low, leaf_high;
    float weight_low, weight_high;  // both 0: DART's weights
    int rounds;
    bool sound;  // every round passes, and its enclosures settle it
  };
  const Scenario scenarios[] = {
      {"poisson at the ceiling", {0.5f, 1.0f, k_poisson_max_finite_score}, -12.0f, 16.0f, 0, 0, 40, false},
      {"the float range", {0.0f, 1.0f, kMax}, -kMax / 4, kMax / 3, 0, 0, 40, false},
      {"other weights and rate", {3.0f, 0.1f, kMax}, -3e38f, 3.3e38f, 0.3f, 1.6f, 40, false},
      {"other weights near a low ceiling", {0.0f, 0.5f, 12.0f}, -4.0f, 5.0f, 0.3f, 1.6f, 40, false},
      {"sound", {0.0f, 0.1f, 1.5f}, -0.6f, 0.6f, 0.9f, 1.0f, 100, true},
  };
  for (const int threads : {1, 8}) {
    test::ThreadsGuard guard_threads(threads);
    std::size_t settled = 0, partly = 0, refusals = 0, sound_followed = 0;
    for (const Scenario& sc : scenarios) {
      for (std::uint32_t seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(std::string(sc.name) + ", seed " + std::to_string(seed));
        std::mt19937 rng(seed * 7919 + 11);
        std::uniform_real_distribution<float> leaf(sc.leaf_low, sc.leaf_high);
        std::uniform_real_distribution<float> weight(sc.weight_low, sc.weight_high);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        internal::PredictionGuard guard;
        std::vector<DenseTree> model;
        std::vector<float> before(kRows), after(kRows);
        bool following = false;  // the guard checked the previous round row by row
        for (int round = 0; round < sc.rounds; ++round) {
          const DenseTree added = random_tree(rng, mappers, 1 + rng() % 3, leaf);
          std::vector<std::size_t> dropped;
          if (!model.empty() && unit(rng) < 0.8) {
            for (std::size_t t = 0; t < model.size(); ++t) {
              if (unit(rng) < 0.2) dropped.push_back(t);
            }
          }
          internal::RoundScaling scaling{dropped, 1.0f, 1.0f, {}};
          std::vector<float> outputs;
          if (!dropped.empty()) {
            const internal::DartWeights w = sc.weight_high == 0.0f
                                                ? internal::dart_weights(sc.form.learning_rate, dropped.size())
                                                : internal::DartWeights{weight(rng), weight(rng)};
            scaling.new_weight = w.new_tree;
            scaling.dropped_weight = w.dropped_tree;
            if (rng() % 2 == 0) {
              outputs.assign(kRows, 0.0f);
              for (const std::size_t d : dropped) internal::accumulate_train_contribution(model[d], ds, outputs);
              scaling.dropped_outputs = outputs;
            }
          }
          std::vector<DenseTree> next = model;
          DenseTree scaled = added;
          if (!dropped.empty()) {
            for (const std::size_t d : dropped) internal::scale_leaves(next[d], scaling.dropped_weight);
            internal::scale_leaves(scaled, scaling.new_weight);
          }
          next.push_back(scaled);
          internal::predict_raw<DenseTree>(model, sc.form.init_score, sc.form.learning_rate, matrix, before);
          internal::predict_raw<DenseTree>(next, sc.form.init_score, sc.form.learning_rate, matrix, after);
          bool turned = false;
          for (std::size_t r = 0; r < kRows; ++r) turned = turned || internal::turned_past(before[r], after[r], sc.form.ceiling);
          ASSERT_EQ(guard.admits(std::span<const DenseTree>(model), added, ds, sc.form, scaling), !turned)
              << "round " << round;
          if (sc.sound) {
            ASSERT_FALSE(turned) << "the scenario does not show what it names";
          }
          if (guard.checked_rows() && !dropped.empty()) {
            const std::size_t resummed = guard.rows_resummed();
            if (resummed == 0) ++settled;
            if (resummed > 0 && resummed < kRows) ++partly;
            // Once followed, a sound training's DART rounds cost the new tree only.
            if (sc.sound && following) {
              EXPECT_EQ(resummed, 0u) << "round " << round;
              ++sound_followed;
            }
          }
          following = guard.checked_rows();
          if (turned) {
            ++refusals;
          } else {
            model = std::move(next);
          }
        }
      }
    }
    EXPECT_GT(sound_followed, 100u);
    EXPECT_GT(settled, 200u);
    EXPECT_GT(partly, 50u);
    EXPECT_GT(refusals, 100u);
  }
}

// The guard follows the model it last admitted, by its tree count; a model
// cut back in between is taken up again from its trees.
TEST(PredictionGuard, TakesUpAModelChangedInBetween) {
  constexpr float kMax = std::numeric_limits<float>::max();
  auto fx = test::make_fixture(test::labels_for(false, 40));
  const internal::PredictionForm form{0, 1, kMax};
  const DenseTree half = leaves_of(kMax / 2, 1, 1);
  const DenseTree tiny = leaves_of(1, 1, 1);
  internal::PredictionGuard guard;
  std::vector<DenseTree> model;
  ASSERT_TRUE(guard.admits(std::span<const DenseTree>(model), half, fx->dataset, form));
  model.push_back(half);
  ASSERT_TRUE(guard.admits(std::span<const DenseTree>(model), half, fx->dataset, form));
  model.push_back(half);  // sums at the largest float, held row by row
  EXPECT_FALSE(guard.admits(std::span<const DenseTree>(model), half, fx->dataset, form));
  // Cut back to one tree and grown again to two: the sums of the first two
  // trees, which the refused round would have overflowed, are not reused.
  model.pop_back();
  ASSERT_TRUE(guard.admits(std::span<const DenseTree>(model), tiny, fx->dataset, form));
  model.push_back(tiny);
  EXPECT_TRUE(guard.admits(std::span<const DenseTree>(model), half, fx->dataset, form));
}

}  // namespace
}  // namespace tavrel
