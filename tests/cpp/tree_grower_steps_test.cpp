#include "tree/grower_steps.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.hpp"
#include "data_test_util.hpp"
#include "tree/cpu_engine.hpp"
#include "tree/split_finder.hpp"
#include "tree_test_util.hpp"

namespace {

using tavrel::ConfigError;
using tavrel::SplitInput;
using tavrel::SplitOutput;
using tavrel::TreeConfig;
using tavrel::test::ThreadsGuard;
using namespace tavrel::grower_detail;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Selection sampling written out independently against a copied generator:
// per item one uniform draw in [0, remaining - 1] by rejection on the low
// bit-width bits of one 32-bit output per attempt.
std::vector<std::uint32_t> expected_sample(std::mt19937 rng, std::size_t n, std::size_t k) {
  std::vector<std::uint32_t> out;
  std::size_t need = std::min(k, n), remaining = n;
  for (std::size_t i = 0; need > 0; ++i) {
    const std::uint64_t m = remaining - 1;
    std::uint64_t r = 0;
    if (m > 0) {
      int w = 0;
      while ((m >> w) != 0) ++w;
      const std::uint64_t mask = (std::uint64_t{1} << w) - 1;
      do {
        r = rng() & mask;
      } while (r > m);
    }
    --remaining;
    if (r < need) {
      out.push_back(static_cast<std::uint32_t>(i));
      --need;
    }
  }
  return out;
}

TEST(SampleFeatures, CountsAndExactDraws) {
  struct Case {
    std::size_t n;
    float fraction;
    std::size_t k;
  };
  const Case cases[] = {{10, 0.25f, 3}, {10, 0.01f, 1}, {10, 0.0f, 1}, {10, -0.05f, 1},
                        {1000, 0.5f, 500}, {7, 0.999f, 7}, {2, 0.5f, 1}};
  for (const Case& c : cases) {
    std::mt19937 rng(42);
    const std::mt19937 copy = rng;
    const std::vector<std::uint32_t> got = sample_features(c.n, c.fraction, rng);
    EXPECT_EQ(got.size(), c.k) << c.n << " " << c.fraction;
    EXPECT_EQ(got, expected_sample(copy, c.n, c.k));
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }
}

TEST(SampleFeatures, AllFeaturesWithoutDrawing) {
  for (const auto& [n, fraction] : std::vector<std::pair<std::size_t, float>>{
           {10, 1.0f}, {10, 2.0f}, {1, 0.1f}, {5, std::numeric_limits<float>::infinity()}}) {
    std::mt19937 rng(3);
    const std::mt19937 copy = rng;
    const std::vector<std::uint32_t> got = sample_features(n, fraction, rng);
    ASSERT_EQ(got.size(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(got[i], i);
    EXPECT_EQ(rng, copy);
  }
  std::mt19937 rng(3);
  EXPECT_TRUE(sample_features(0, 0.5f, rng).empty());
}

TEST(SampleFeatures, SeededSequenceAcrossTrees) {
  std::mt19937 a(2), b(2);
  const auto first_a = sample_features(50, 0.3f, a);
  const auto first_b = sample_features(50, 0.3f, b);
  EXPECT_EQ(first_a, first_b);
  EXPECT_NE(sample_features(50, 0.3f, a), first_a);
}

// A generator seeded for a model of no round starts as a new model's; for
// each other round count (the high word too) it draws its own features.
TEST(SampleFeatures, SeededAfterRounds) {
  std::mt19937 rng(5);
  tavrel::random::seed_after_rounds(rng, 2, 0);
  EXPECT_EQ(rng, std::mt19937(2));
  std::set<std::vector<std::uint32_t>> seen{sample_features(50, 0.3f, rng)};
  for (const std::uint64_t rounds : {1ull, 2ull, 3ull, 1ull << 32, (1ull << 32) + 1}) {
    tavrel::random::seed_after_rounds(rng, 2, rounds);
    EXPECT_TRUE(seen.insert(sample_features(50, 0.3f, rng)).second) << rounds;
  }
}

TEST(SampleFeatures, RefusesNaNAndNegativeCounts) {
  std::mt19937 rng(1);
  const std::mt19937 copy = rng;
  try {
    sample_features(10, std::nanf(""), rng);
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "tree.feature_fraction must be a number (got nan)");
  }
  // With a single feature the fraction is still checked.
  EXPECT_THROW(sample_features(1, std::nanf(""), rng), ConfigError);
  try {
    sample_features(10, -0.1f, rng);  // ceil(-1) = -1 features
    ADD_FAILURE();
  } catch (const ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "tree.feature_fraction must be > -1/n_features (got -0.1 with 10 features)");
  }
  EXPECT_THROW(sample_features(10, -std::numeric_limits<float>::infinity(), rng), ConfigError);
  EXPECT_EQ(rng, copy);
}

TEST(InteractionGroups, Parsing) {
  TreeConfig c;
  c.interaction_constraints = {"0,1+2", "", "+", "3"};
  EXPECT_EQ(parse_interaction_groups(c), (InteractionGroups{{0, 1, 2}, {3}}));
  c.interaction_constraints = {"2,1,1"};
  EXPECT_EQ(parse_interaction_groups(c), (InteractionGroups{{1, 1, 2}}));
  // strtoul rules: leading space and sign, trailing junk ignored, minus wraps, 32-bit truncation.
  c.interaction_constraints = {" 7x,,+12", "-1", "4294967301"};
  EXPECT_EQ(parse_interaction_groups(c), (InteractionGroups{{7, 12}, {0xFFFFFFFFu}, {5}}));
  c.interaction_constraints = {};
  EXPECT_TRUE(parse_interaction_groups(c).empty());

  c.interaction_constraints = {"1,a"};
  EXPECT_THROW(parse_interaction_groups(c), std::invalid_argument);
  c.interaction_constraints = {"1, ,2"};
  EXPECT_THROW(parse_interaction_groups(c), std::invalid_argument);
  c.interaction_constraints = {"18446744073709551616"};
  EXPECT_THROW(parse_interaction_groups(c), std::out_of_range);
  c.interaction_constraints = {"18446744073709551615"};
  EXPECT_EQ(parse_interaction_groups(c), (InteractionGroups{{0xFFFFFFFFu}}));
}

std::vector<std::uint32_t> allowed(const SplitInput& in) {
  std::vector<std::uint32_t> out;
  for (std::size_t f = 0; f < in.allowed_features.size(); ++f) {
    if (in.allowed_features[f]) out.push_back(static_cast<std::uint32_t>(f));
  }
  return out;
}

TEST(InteractionState, MasksFollowGroups) {
  const InteractionGroups groups = {{0, 1}, {1, 2}};
  SplitInput l, r;
  propagate_interaction_state(groups, {}, 1, 5, l, r);
  EXPECT_EQ(allowed(l), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(l.path_features, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(r.allowed_features, l.allowed_features);
  EXPECT_EQ(r.path_features, l.path_features);

  SplitInput ll, lr;
  propagate_interaction_state(groups, l.path_features, 0, 5, ll, lr);
  EXPECT_EQ(allowed(ll), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(ll.path_features, (std::vector<std::uint32_t>{0, 1}));
  // Splitting again on a feature already on the path keeps the path.
  SplitInput a, b;
  propagate_interaction_state(groups, ll.path_features, 1, 5, a, b);
  EXPECT_EQ(a.path_features, (std::vector<std::uint32_t>{0, 1}));

  // A feature in no group restricts the children to itself.
  SplitInput x, y;
  propagate_interaction_state(groups, {}, 3, 5, x, y);
  EXPECT_EQ(allowed(x), (std::vector<std::uint32_t>{3}));

  // Without groups nothing changes.
  SplitInput p, q;
  propagate_interaction_state({}, {}, 3, 5, p, q);
  EXPECT_TRUE(p.allowed_features.empty());
  EXPECT_TRUE(p.path_features.empty());
}

TEST(InteractionState, IdsBeyondFeatureCountAreIgnored) {
  const InteractionGroups groups = {{1, 9, 4000000000u}};
  SplitInput l, r;
  propagate_interaction_state(groups, {}, 1, 3, l, r);
  ASSERT_EQ(l.allowed_features.size(), 3u);
  EXPECT_EQ(allowed(l), (std::vector<std::uint32_t>{1}));
}

SplitInput with_totals(float g, float h) {
  SplitInput in;
  in.sum_grad = g;
  in.sum_hess = h;
  in.sum_count = 1;
  return in;
}

TEST(MonotoneBounds, MidPointOfClampedOutputs) {
  TreeConfig c;
  c.lambda_l1 = 0.0f;
  c.lambda_l2 = 1.0f;
  c.monotone_constraints = {0, 1, -1};
  SplitOutput split;
  split.valid = true;
  // Outputs: left -(1)/(1+0) = -1, right -(-6)/(1+1) = 3 -> mid 1.
  {
    SplitInput l = with_totals(1.0f, 0.0f), r = with_totals(-6.0f, 1.0f);
    split.feature = 1;
    propagate_monotone_bounds(-kInf, kInf, split, c, l, r);
    EXPECT_EQ(l.lower_bound, -kInf);
    EXPECT_EQ(l.upper_bound, 1.0);
    EXPECT_EQ(r.lower_bound, 1.0);
    EXPECT_EQ(r.upper_bound, kInf);
  }
  {
    SplitInput l = with_totals(1.0f, 0.0f), r = with_totals(-6.0f, 1.0f);
    split.feature = 2;
    propagate_monotone_bounds(-kInf, 0.5, split, c, l, r);  // right clamps to 0.5 -> mid -0.25
    EXPECT_EQ(l.lower_bound, -0.25);
    EXPECT_EQ(l.upper_bound, 0.5);
    EXPECT_EQ(r.lower_bound, -kInf);
    EXPECT_EQ(r.upper_bound, -0.25);
  }
  for (std::uint32_t f : {0u, 7u}) {  // no constraint, or beyond the list
    SplitInput l = with_totals(1.0f, 0.0f), r = with_totals(-6.0f, 1.0f);
    l.upper_bound = 123.0;
    split.feature = f;
    propagate_monotone_bounds(-2.0, 2.0, split, c, l, r);
    EXPECT_EQ(l.lower_bound, -2.0);
    EXPECT_EQ(l.upper_bound, 2.0);
    EXPECT_EQ(r.lower_bound, -2.0);
    EXPECT_EQ(r.upper_bound, 2.0);
  }
}

// A poisson leaf (G = sum (e - y), H = sum e) rises at most by the exact
// shift of its rows, log(sum y / sum e) = log(1 - G/H); a fall keeps its
// Newton step; the value then goes into the node's monotone bounds, and the
// mid-point between two constrained children is taken from those values.
TEST(PoissonSteps, RisesHeldAtTheExactShift) {
  TreeConfig c;
  c.lambda_l1 = 0.0f;
  c.lambda_l2 = 0.0f;
  c.poisson_steps = true;
  const double log10 = std::log1p(9.0);  // log(10), as the step forms it
  struct Case {
    float g, h, l2;
    double lower, upper;
    float want;
  };
  const Case cases[] = {
      {-9.0f, 1.0f, 0.0f, -kInf, kInf, static_cast<float>(log10)},  // Newton 9
      {-9.0f, 1.0f, 1.0f, -kInf, kInf, static_cast<float>(log10)},  // Newton 4.5
      {-0.1f, 1.0f, 1.0f, -kInf, kInf, static_cast<float>(0.1f / 2.0)},  // Newton 0.05 < log(1.1)
      {0.5f, 1.0f, 0.0f, -kInf, kInf, -0.5f},                       // a fall: Newton
      {5.0f, 0.0f, 1.0f, -kInf, kInf, -5.0f},                       // no hessian: Newton
      {-9.0f, 1.0f, 0.0f, 3.0, kInf, 3.0f},                         // bounds after the cap
      {-9.0f, 1.0f, 0.0f, -kInf, 1.0, 1.0f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.g);
    c.lambda_l2 = k.l2;
    SplitInput in = with_totals(k.g, k.h);
    in.lower_bound = k.lower;
    in.upper_bound = k.upper;
    EXPECT_EQ(node_leaf_value(in, c), k.want);
  }
  c.lambda_l2 = 0.0f;
  EXPECT_TRUE(std::isnan(node_leaf_value(with_totals(-9.0f, std::nanf("")), c)));
  c.poisson_steps = false;
  EXPECT_EQ(node_leaf_value(with_totals(-9.0f, 1.0f), c), 9.0f);

  c.poisson_steps = true;
  c.monotone_constraints = {1};
  SplitOutput split;
  split.valid = true;
  SplitInput l = with_totals(0.5f, 1.0f), r = with_totals(-9.0f, 1.0f);
  propagate_monotone_bounds(-kInf, kInf, split, c, l, r);
  EXPECT_EQ(l.upper_bound, (-0.5 + log10) * 0.5);
  EXPECT_EQ(r.lower_bound, (-0.5 + log10) * 0.5);
}

TEST(FinalizeAsLeaf, ValueRowsAndLeafCount) {
  TreeConfig c;
  c.lambda_l1 = 0.0f;
  c.lambda_l2 = 1.0f;
  std::vector<tavrel::DenseTree::Node> nodes(3);
  nodes[2].feature_id = 0;  // becomes a leaf
  SplitInput in = with_totals(-4.0f, 3.0f);
  in.node_id = 2;
  in.rows = {1, 3, 4};
  std::vector<float> values(6, -7.0f);
  std::vector<std::uint32_t> leaves(6, 99);
  std::size_t n_leaves = 1;
  finalize_as_leaf(nodes, in, c, n_leaves, values, leaves);
  EXPECT_EQ(n_leaves, 2u);
  EXPECT_EQ(nodes[2].feature_id, 0xFFFFFFFFu);
  EXPECT_EQ(nodes[2].threshold_or_value, 1.0f);
  EXPECT_EQ(values, (std::vector<float>{-7, 1, -7, 1, 1, -7}));
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{99, 2, 99, 2, 2, 99}));

  in.lower_bound = 0.0;
  in.upper_bound = 0.5;
  finalize_as_leaf(nodes, in, c, n_leaves, values, leaves);
  EXPECT_EQ(nodes[2].threshold_or_value, 0.5f);
}

TEST(FinalizeAsLeaf, ZeroGradientAndZeroHessianGivesZero) {
  TreeConfig c;
  c.lambda_l2 = 0.0f;
  c.lambda_l1 = 1.0f;
  std::vector<tavrel::DenseTree::Node> nodes(1);
  std::vector<float> values;
  std::vector<std::uint32_t> leaves;
  std::size_t n_leaves = 0;
  // Rows empty and no histograms: totals (0, 0).
  finalize_as_leaf(nodes, SplitInput{}, c, n_leaves, values, leaves);
  EXPECT_EQ(nodes[0].threshold_or_value, 0.0f);
  // |G| within lambda_l1 and H + l2 = 0: also 0.
  finalize_as_leaf(nodes, with_totals(0.5f, 0.0f), c, n_leaves, values, leaves);
  EXPECT_EQ(nodes[0].threshold_or_value, 0.0f);
  // A NaN total stays NaN through the clamp.
  SplitInput nan_in = with_totals(5.0f, std::nanf(""));
  nan_in.lower_bound = 0.0;
  nan_in.upper_bound = 1.0;
  finalize_as_leaf(nodes, nan_in, c, n_leaves, values, leaves);
  EXPECT_TRUE(std::isnan(nodes[0].threshold_or_value));
}

TEST(Unsampled, RowsMissingFromSample) {
  {
    // One thread, so the calls can be recorded in order.
    const ThreadsGuard one(1);
    std::vector<std::uint32_t> seen;
    const std::vector<std::uint32_t> sampled = {0, 2, 4};
    for_each_unsampled(5, sampled, [&](std::uint32_t r) { seen.push_back(r); });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 3}));
    seen.clear();
    const std::vector<std::uint32_t> all = {0, 1, 2};
    for_each_unsampled(3, all, [&](std::uint32_t r) { seen.push_back(r); });
    EXPECT_TRUE(seen.empty());
    for_each_unsampled(3, {}, [&](std::uint32_t r) { seen.push_back(r); });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2}));
  }

  // Parallel: each unsampled row exactly once.
  std::vector<std::uint32_t> sample;
  for (std::uint32_t r = 0; r < 10000; r += 3) sample.push_back(r);
  std::vector<int> hits(10000, 0);
  {
    const ThreadsGuard four(4);
    for_each_unsampled(hits.size(), sample, [&](std::uint32_t r) { hits[r] += 1; });
  }
  for (std::size_t r = 0; r < hits.size(); ++r) EXPECT_EQ(hits[r], r % 3 == 0 ? 0 : 1) << r;
}

TEST(LevelRecords, DefaultsAndMoves) {
  DeferredSplit d;
  EXPECT_EQ(d.children.left.lower_bound, -kInf);
  EXPECT_EQ(d.children.right.upper_bound, kInf);
  EXPECT_FALSE(d.split.valid);
  EXPECT_EQ(d.child_totals[0].grad, 0.0f);
  d.children.parent_histograms.emplace_back(5);
  d.parent.rows = {1, 2};
  std::vector<DeferredSplit> v;
  v.push_back(std::move(d));
  EXPECT_EQ(v[0].children.parent_histograms[0].size(), 5u);
  EXPECT_EQ(v[0].parent.rows.size(), 2u);
  LevelPlan plan;
  plan.splits = std::move(v);
  plan.leaves.push_back((std::uint64_t{3} << 32) | 1u);
  EXPECT_EQ(plan.splits.size(), 1u);
}

// The built child is the smaller, the left one on a tie; finish_split gives
// the other one the parent's histograms minus the built child's.
TEST(BuiltChild, SmallerChildLeftOnATie) {
  struct Case {
    std::uint64_t left, right;
    std::size_t built;
  };
  const Case cases[] = {{3, 5, 0}, {5, 3, 1}, {4, 4, 0}, {0, 0, 0}, {0, 7, 0}, {7, 0, 1}};
  for (const Case& c : cases) EXPECT_EQ(tavrel::built_child(c.left, c.right), c.built) << c.left << " " << c.right;

  const tavrel::test::GrowerFixture f = tavrel::test::eight_rows(std::vector<float>(8, 0.0f));
  for (const Case& c : {Case{2, 2, 0}, Case{3, 1, 1}}) {
    PendingSplit pending;
    pending.parent_histograms.emplace_back(3);
    pending.parent_histograms[0][0] = {5.0f, 4.0f};
    pending.parent_histograms[0][1] = {3.0f, 2.0f};
    pending.left.rows.resize(c.left);
    pending.right.rows.resize(c.right);
    SplitInput& built = c.built == 0 ? pending.left : pending.right;
    SplitInput& derived = c.built == 0 ? pending.right : pending.left;
    built.histograms.emplace_back(3);
    built.histograms[0][0] = {2.0f, 1.0f};
    finish_split(f.dataset, pending);
    ASSERT_EQ(derived.histograms.size(), 1u);
    EXPECT_EQ(derived.histograms[0][0].grad, 3.0f);
    EXPECT_EQ(derived.histograms[0][0].hess, 3.0f);
    EXPECT_EQ(derived.histograms[0][1].grad, 3.0f);
    EXPECT_EQ(built.histograms[0][0].grad, 2.0f);
    EXPECT_EQ(derived.sum_count, c.built == 0 ? c.right : c.left);
  }
}


// Batched steps against their one-at-a-time forms: the stable partition of
// several parents at once (more than one block each, an empty parent, the
// missing bin both ways), and the split search of a whole level.
namespace batched {

using tavrel::Dataset;
using tavrel::HistCell;
using tavrel::HistogramNodeSplitFinder;

struct Parent {
  std::vector<std::uint32_t> rows;
  SplitOutput split;
};

TEST(PartitionRowLists, StableAndSameForEveryThreadCount) {
  const tavrel::test::GrowerFixture f = tavrel::test::random_fixture(70000, 4, 64, 17);
  const Dataset& d = f.dataset;
  std::vector<Parent> parents = {
      {tavrel::test::all_rows(f.n_rows), SplitOutput{0.0, 0, 20, true, true}},
      {tavrel::test::every_kth(f.n_rows, 3, 1), SplitOutput{0.0, 1, 5, false, true}},
      {{}, SplitOutput{0.0, 2, 3, true, true}},
      {tavrel::test::every_kth(f.n_rows, 7, 2), SplitOutput{0.0, 3, 40, false, true}},
      {{5, 9, 700}, SplitOutput{0.0, 2, 30, true, true}},
  };
  for (const int threads : {1, 8}) {
    ThreadsGuard guard(threads);
    std::vector<tavrel::RowList> work(parents.size()), left(parents.size()), right(parents.size());
    std::vector<RowSplitJob> jobs;
    for (std::size_t j = 0; j < work.size(); ++j) {
      work[j].assign(parents[j].rows.begin(), parents[j].rows.end());
      jobs.push_back({&work[j], &parents[j].split, &left[j], &right[j]});
    }
    partition_row_lists(d, jobs);
    for (std::size_t j = 0; j < work.size(); ++j) {
      const SplitOutput& s = parents[j].split;
      const std::uint32_t missing = static_cast<std::uint32_t>(d.n_bins(s.feature)) - 1;
      std::vector<std::uint32_t> want_left, want_right;
      for (const std::uint32_t r : parents[j].rows) {
        const std::uint32_t b = f.bin(s.feature, r);
        const bool goes_left = b == missing ? s.default_left : b <= s.bin;
        (goes_left ? want_left : want_right).push_back(r);
      }
      EXPECT_EQ(std::vector<std::uint32_t>(left[j].begin(), left[j].end()), want_left)
          << "parent " << j << " threads " << threads;
      EXPECT_EQ(std::vector<std::uint32_t>(right[j].begin(), right[j].end()), want_right)
          << "parent " << j << " threads " << threads;
      EXPECT_TRUE(work[j].empty());
    }
  }
}

// Rows dealt at random to leaves (some to none, like rows left out of a
// sample); every dealt row gets its leaf's value and id, the others keep
// what they had. Few leaves over many rows are written range by range,
// many leaves over few rows block by block.
TEST(WriteLeafRows, EveryRowOfEveryLeafAndNoOther) {
  struct Case {
    std::size_t n_rows;
    std::uint32_t n_leaves;
  };
  for (const Case c : {Case{40000, 5}, Case{16384, 1}, Case{300, 60}, Case{1, 1}}) {
    std::mt19937 rng(c.n_rows + c.n_leaves);
    std::vector<std::uint32_t> owner(c.n_rows);
    std::vector<std::vector<std::uint32_t>> rows(c.n_leaves);
    for (std::uint32_t r = 0; r < c.n_rows; ++r) {
      owner[r] = static_cast<std::uint32_t>(rng() % (c.n_leaves + 1));  // n_leaves: no leaf
      if (owner[r] < c.n_leaves) rows[owner[r]].push_back(r);
    }
    std::vector<LeafRows> leaves;
    for (std::uint32_t l = 0; l < c.n_leaves; ++l) leaves.push_back(LeafRows{rows[l], 0.5f + l, 100 + l});
    for (const int threads : {1, 8}) {
      ThreadsGuard guard(threads);
      std::vector<float> values(c.n_rows, -1.0f);
      std::vector<std::uint32_t> ids(c.n_rows, 7);
      write_leaf_rows(leaves, values, ids);
      for (std::uint32_t r = 0; r < c.n_rows; ++r) {
        const bool dealt = owner[r] < c.n_leaves;
        ASSERT_EQ(values[r], dealt ? 0.5f + owner[r] : -1.0f) << "row " << r << " of " << c.n_rows;
        ASSERT_EQ(ids[r], dealt ? 100 + owner[r] : 7u) << "row " << r << " of " << c.n_rows;
      }
    }
  }
}

TEST(FindEach, SameAnswersAsOneNodeAtATime) {
  const tavrel::test::GrowerFixture f = tavrel::test::random_fixture(6000, 5, 32, 23);
  const tavrel::CpuHistogramEngine engine;
  const std::vector<std::uint32_t> features = {0, 1, 3, 4};
  TreeConfig c;
  c.min_data_in_leaf = 40;
  c.monotone_constraints = {0, 1, 0, -1, 0};
  std::vector<SplitInput> level(5);
  for (const std::uint32_t r : tavrel::test::every_kth(f.n_rows, 2, 0)) level[0].rows.push_back(r);
  for (const std::uint32_t r : tavrel::test::every_kth(f.n_rows, 3, 1)) level[1].rows.push_back(r);
  level[1].allowed_features = {1, 0, 0, 1, 1};
  level[2].rows = {1, 2, 3};  // too few rows to split
  for (const std::uint32_t r : tavrel::test::every_kth(f.n_rows, 5, 4)) level[3].rows.push_back(r);
  level[3].lower_bound = -0.01;
  level[3].upper_bound = 0.02;
  // level[4] has no rows and no histograms
  for (std::size_t k = 0; k < 4; ++k) engine.populate(f.dataset, f.grad, f.hess, level[k], features);
  for (const int threads : {1, 8}) {
    ThreadsGuard guard(threads);
    std::vector<SplitOutput> together(level.size());
    HistogramNodeSplitFinder::find_each(level, c, together);
    for (std::size_t k = 0; k < level.size(); ++k) {
      const SplitOutput alone = HistogramNodeSplitFinder::find(level[k], c);
      EXPECT_EQ(together[k].valid, alone.valid) << k;
      EXPECT_EQ(together[k].gain, alone.gain) << k;
      EXPECT_EQ(together[k].feature, alone.feature) << k;
      EXPECT_EQ(together[k].bin, alone.bin) << k;
      EXPECT_EQ(together[k].default_left, alone.default_left) << k;
    }
    EXPECT_TRUE(together[0].valid);
    EXPECT_FALSE(together[2].valid);
    EXPECT_FALSE(together[4].valid);
  }
}

// Routing every row by the row-major copy (features in 2048-wide blocks) or
// by 16-bit columns gives what routing the unsampled rows by columns gives.
TEST(RouteAllRows, SameLeavesAsColumnRouting) {
  using Node = tavrel::DenseTree::Node;
  for (const std::int32_t max_bin : {16, 600}) {
    const tavrel::test::GrowerFixture f = tavrel::test::random_fixture(300, 2100, max_bin, 29);
    ASSERT_EQ(f.dataset.u8_bins, max_bin < 256);
    const std::uint32_t leaf = tavrel::kLeafFeature;
    // Splits on features in both blocks, the block edge included; a leaf at
    // depth 1 next to a subtree.
    const std::vector<Node> nodes = {
        Node{2047, 0.0f, 1, 2, true},  Node{2048, 0.0f, 3, 4, false}, Node{leaf, 7.0f, 0, 0, false},
        Node{5, 0.0f, 5, 6, false},    Node{2099, 0.0f, 7, 8, true},  Node{leaf, 1.0f, 0, 0, false},
        Node{leaf, 2.0f, 0, 0, false}, Node{leaf, 3.0f, 0, 0, false}, Node{leaf, 4.0f, 0, 0, false}};
    std::vector<std::uint16_t> bins = {4, 6, 0, 2, 9, 0, 0, 0, 0};
    if (max_bin > 256) bins = {200, 300, 0, 100, 450, 0, 0, 0, 0};
    for (const int threads : {1, 8}) {
      ThreadsGuard guard(threads);
      std::vector<float> values(f.n_rows, -1.0f), want_values(f.n_rows, -2.0f);
      std::vector<std::uint32_t> leaves(f.n_rows, 99), want_leaves(f.n_rows, 98);
      route_all_rows(f.dataset, nodes, bins, values, leaves);
      route_unsampled(f.dataset, nodes, bins, {}, want_values, want_leaves);
      EXPECT_EQ(values, want_values);
      EXPECT_EQ(leaves, want_leaves);
    }
  }
}

}  // namespace batched

}  // namespace
